// The platform layer: detached starts and handing a file to the system opener.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include "Platform.h"
#include "TreeHelpers.h"

using treetest::ReadFile;
using treetest::WriteFile;

namespace {

// Puts a stand-in for the system opener first on PATH; it records its arguments once
// it is done and exits with the given status.
class FakeOpener {
public:
    explicit FakeOpener(int status) : m_oldPath(qgetenv("PATH")) {
        const QString script = m_dir.path() + "/" + Vesk::Platform::OpenCommand();
        WriteFile(script, QStringLiteral("#!/bin/sh\nsleep 0.3\nprintf '%s|' \"$@\" > \"%1\"\nexit %2\n")
                              .arg(argsFile())
                              .arg(status)
                              .toUtf8());
        QFile::setPermissions(script, QFile::permissions(script) | QFileDevice::ExeOwner);
        qputenv("PATH", m_dir.path().toUtf8() + ":" + m_oldPath);
    }
    ~FakeOpener() { qputenv("PATH", m_oldPath); }
    QString argsFile() const { return m_dir.path() + "/args"; }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};

}  // namespace

TEST(Platform, OpenWithSystemPassesThePathAndWaits) {
    FakeOpener opener(0);
    EXPECT_TRUE(Vesk::Platform::Get()->OpenWithSystem("/tmp/Brevindal Setup 3.0.pkg"));
    // Written by the opener just before it exits: present only if we waited.
    EXPECT_EQ(ReadFile(opener.argsFile()), "/tmp/Brevindal Setup 3.0.pkg|");
}

TEST(Platform, OpenWithSystemReportsAFailingOpener) {
    FakeOpener opener(3);
    EXPECT_FALSE(Vesk::Platform::Get()->OpenWithSystem("/tmp/x.pkg"));
}

TEST(Platform, StartDetachedRunsInTheWorkingFolder) {
    QTemporaryDir dir;
    const QString out = dir.path() + "/out";
    ASSERT_TRUE(Vesk::Platform::Get()->StartDetached("/bin/sh", {"-c", "pwd > out.tmp && mv out.tmp out"},
                                                     dir.path()));
    const QDeadlineTimer deadline(20000);
    while (!QFile::exists(out) && !deadline.hasExpired()) QThread::msleep(20);
    EXPECT_EQ(ReadFile(out).trimmed(), QDir(dir.path()).canonicalPath().toUtf8());
    EXPECT_FALSE(Vesk::Platform::Get()->StartDetached(dir.path() + "/no-such-program", {}, dir.path()));
}

TEST(Platform, SetInstanceReplacesAndRestores) {
    Vesk::Platform* system = Vesk::Platform::Get();
    Vesk::Platform other;
    Vesk::Platform::SetInstance(&other);
    EXPECT_EQ(Vesk::Platform::Get(), &other);
    Vesk::Platform::SetInstance(nullptr);
    EXPECT_EQ(Vesk::Platform::Get(), system);
}
