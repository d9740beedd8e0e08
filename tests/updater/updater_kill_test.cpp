// brevindal_updater killed (SIGKILL) at random moments of an apply whose release removes
// files and a folder, renames a file, changes modes of files and a folder, turns a file into a
// link, changes and removes links, adds a framework and upgrades another: after the next start
// every bundle is wholly the old release or wholly the new one, path by path (kind, exact
// permission bits, size, SHA-256, link target), hidden names included.
//
// Each round draws its moment from a seeded generator (BREVINDAL_KILL_SEED to repeat a run; the
// seed is in every failure message), in one of four ways: the updater stops itself just before
// its k-th change to the bundle (BREVINDAL_TEST_PAUSE_AT_CHANGE, development and test builds)
// and is killed there; it is killed once its journal holds j bytes, wherever it is then; it
// is killed at change k and the recovery of the next start is killed at its change r; or it is
// killed at a change k after the journal's commit (only backups left to remove). No sleep
// decides anything: the test waits on the stopped process, the journal's size and the
// updater's log. BREVINDAL_KILL_ROUNDS sets the rounds per patch format (default 8).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "ApplyJournal.h"
#include "BundleTree.h"
#include "FileService.h"
#include "FileUtility.h"
#include "ReleaseStep.h"
#include "TestSupport.h"
#include "UpdaterTestSupport.h"
#include "ZipUtility.h"

using updatertest::Bundle;
using updatertest::WaitFor;

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Every path below `root`, hidden names included, links not followed: kind, exact permission
// bits, size and SHA-256 of files, target of links.
using Listing = std::map<std::string, std::string>;

void ListInto(const QString& root, const QString& rel, Listing& out) {
    const QString dir = rel.isEmpty() ? root : root + "/" + rel;
    for (const QString& name :
         QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString child = rel.isEmpty() ? name : rel + "/" + name;
        const QByteArray path = QFile::encodeName(root + "/" + child);
        struct stat st {};
        std::string& entry = out[child.toStdString()];
        if (::lstat(path.constData(), &st) != 0) {
            entry = "unreadable";
            continue;
        }
        const std::string mode = QByteArray::number(int(st.st_mode & 07777), 8).toStdString();
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(path.constData(), target, sizeof target);
            entry = "link -> " + std::string(target, n > 0 ? size_t(n) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            entry = "folder " + mode;
            ListInto(root, child, out);
        } else if (S_ISREG(st.st_mode)) {
            QFile f(QString::fromUtf8(path));
            QCryptographicHash sha(QCryptographicHash::Sha256);
            if (f.open(QIODevice::ReadOnly)) sha.addData(&f);
            entry = "file " + mode + " " + std::to_string(st.st_size) + " " + sha.result().toHex().toStdString();
        } else {
            entry = "other " + mode;
        }
    }
}

Listing Exact(const QString& root) {
    Listing out;
    ListInto(root, QString(), out);
    return out;
}

// The first few paths where `have` and `want` differ, for a failure message.
std::string Differences(const Listing& have, const Listing& want) {
    std::string text;
    int shown = 0;
    auto add = [&](const std::string& path, const std::string& h, const std::string& w) {
        if (++shown <= 6) text += "\n  " + path + ": has [" + h + "], wants [" + w + "]";
    };
    for (const auto& e : have) {
        const auto it = want.find(e.first);
        if (it == want.end()) add(e.first, e.second, "nothing");
        else if (it->second != e.second) add(e.first, e.second, it->second);
    }
    for (const auto& e : want)
        if (!have.count(e.first)) add(e.first, "nothing", e.second);
    return text;
}

// True when `pid` is stopped by a signal (it paused itself before a change).
bool Stopped(qint64 pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close > 0 && line.size() > close + 2 && (line.at(close + 2) == 'T' || line.at(close + 2) == 't');
}

bool SetMode(const QString& path, int mode) {
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// Release 1.0.0.0 and release 2.0.0.0 of the bundle. Most lesson files change (so the apply
// takes several journal batches), a third stay; the rest covers every kind of change a tree
// carries.
void MakeReleases(const QString& releases, int lessons) {
    const Bundle o = Bundle::Create(releases + "/v1", "1.0.0.0");
    auto put = [](const Bundle& b, const QString& rel, const QByteArray& content, int mode = 0644) {
        ASSERT_TRUE(b.WriteFile(rel, content)) << rel.toStdString();
        ASSERT_TRUE(SetMode(b.root + "/" + rel, mode)) << rel.toStdString();
    };
    put(o, "Contents/MacOS/brevindal", "client 1", 0755);
    put(o, "Contents/MacOS/helper", "helper", 0755);
    for (int i = 0; i < lessons; ++i)
        put(o, QString("Contents/Resources/lessons/d%1/f%2.txt").arg(i % 12).arg(i), "old " + QByteArray::number(i));
    put(o, "Contents/Resources/same.txt", "same in both");
    put(o, "Contents/Resources/private.txt", "private");
    put(o, "Contents/Resources/gone.txt", "removed in 2");
    put(o, "Contents/Resources/old_folder/a.txt", "removed with its folder");
    put(o, "Contents/Resources/old_folder/sub/b.txt", "removed with its folder too");
    put(o, "Contents/Resources/old_name.txt", "renamed in 2");
    put(o, "Contents/Resources/alias.txt", "a file that becomes a link");
    put(o, "Contents/Resources/locked/inside.txt", "in a folder whose mode changes");
    ASSERT_TRUE(QFile::link("lessons/d1", o.root + "/Contents/Resources/current"));
    ASSERT_TRUE(QFile::link("same.txt", o.root + "/Contents/Resources/old_link"));
    const QString bar = "Contents/Frameworks/Bar.framework/";
    put(o, bar + "Versions/A/Bar", "bar 1", 0755);
    put(o, bar + "Versions/A/Resources/Info.plist", "bar plist 1");
    ASSERT_TRUE(QFile::link("A", o.root + "/" + bar + "Versions/Current"));
    ASSERT_TRUE(QFile::link("Versions/Current/Bar", o.root + "/" + bar + "Bar"));
    ASSERT_TRUE(QFile::link("Versions/Current/Resources", o.root + "/" + bar + "Resources"));

    ASSERT_EQ(QProcess::execute("cp", {"-a", releases + "/v1", releases + "/v2"}), 0);
    const Bundle n = Bundle::Create(releases + "/v2", "2.0.0.0");
    const QString r = n.root + "/Contents/Resources/";
    put(n, "Contents/MacOS/brevindal", "client 2", 0755);
    ASSERT_TRUE(SetMode(n.root + "/Contents/MacOS/helper", 0700));
    for (int i = 0; i < lessons; ++i) {
        if (i % 3 == 2) continue;
        put(n, QString("Contents/Resources/lessons/d%1/f%2.txt").arg(i % 12).arg(i),
            QByteArray(1500, 'n') + QByteArray::number(i));
    }
    ASSERT_TRUE(SetMode(r + "private.txt", 0600));
    ASSERT_TRUE(QFile::remove(r + "gone.txt"));
    ASSERT_TRUE(QDir(r + "old_folder").removeRecursively());
    ASSERT_TRUE(QDir().mkpath(r + "renamed"));
    ASSERT_TRUE(QFile::rename(r + "old_name.txt", r + "renamed/new_name.txt"));
    ASSERT_TRUE(QFile::remove(r + "alias.txt"));
    ASSERT_TRUE(QFile::link("same.txt", r + "alias.txt"));
    ASSERT_TRUE(SetMode(r + "locked", 0750));
    ASSERT_TRUE(QFile::remove(r + "current"));
    ASSERT_TRUE(QFile::link("lessons/d2", r + "current"));
    ASSERT_TRUE(QFile::remove(r + "old_link"));
    // Bar goes from Versions/A to Versions/B; Foo is new.
    ASSERT_TRUE(QDir(n.root + "/" + bar + "Versions/A").removeRecursively());
    put(n, bar + "Versions/B/Bar", "bar 2", 0755);
    put(n, bar + "Versions/B/Resources/Info.plist", "bar plist 2");
    ASSERT_TRUE(QFile::remove(n.root + "/" + bar + "Versions/Current"));
    ASSERT_TRUE(QFile::link("B", n.root + "/" + bar + "Versions/Current"));
    const QString foo = "Contents/Frameworks/Foo.framework/";
    put(n, foo + "Versions/A/Foo", "foo library", 0755);
    put(n, foo + "Versions/A/Resources/Info.plist", "foo plist");
    ASSERT_TRUE(QFile::link("A", n.root + "/" + foo + "Versions/Current"));
    ASSERT_TRUE(QFile::link("Versions/Current/Foo", n.root + "/" + foo + "Foo"));
    ASSERT_TRUE(QFile::link("Versions/Current/Resources", n.root + "/" + foo + "Resources"));
}

enum class Way { PausedAtChange, JournalBytes, RecoveryKilledToo, PausedAfterCommit };

const char* WayName(Way way) {
    switch (way) {
        case Way::PausedAtChange: return "killed before change k";
        case Way::JournalBytes: return "killed once the journal holds j bytes";
        case Way::RecoveryKilledToo: return "killed before change k, its recovery before change r";
        case Way::PausedAfterCommit: return "killed before change k, after the journal's commit";
    }
    return "?";
}

class UpdaterKilled : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        qputenv("BREVINDAL_INSTANCE_SCOPE", testsupport::unique_name("updkill").c_str());
        root = Q(tmp.path());
        bundle = root + "/Brevindal.app";
        journal = Vesk::FileUtility::JournalPath(bundle);
    }
    void TearDown() override {
        Vesk::ApplyJournal::SetStopAfterChangesForTest(-1);
        for (auto& p : children) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    static QString UpdaterExe() {
        return Q(testsupport::env("BREVINDAL_BUNDLE_DIR")) + "/Contents/MacOS/brevindal_updater";
    }

    QProcess& Start(const QStringList& args, const QProcessEnvironment& env) {
        children.push_back(std::make_unique<QProcess>());
        QProcess& p = *children.back();
        p.setProcessChannelMode(QProcess::SeparateChannels);
        p.setProcessEnvironment(env);
        p.start(UpdaterExe(), args);
        p.waitForStarted(30000);
        return p;
    }

    void Reset(const QString& from) {
        QDir(bundle).removeRecursively();
        ASSERT_EQ(QProcess::execute("cp", {"-a", from, bundle}), 0);
    }

    qint64 JournalBytes() const { return QFileInfo(journal).size(); }

    // The updater started on the bundle with an update it cannot read: its start settles any
    // interrupted update (before the window's first check, which then logs the manifest).
    // With `pauseAt` it stops itself before that change of the recovery and is killed there.
    // True when it was killed paused.
    bool RecoveringStart(const QProcessEnvironment& base, long pauseAt) {
        QProcessEnvironment env = base;
        if (pauseAt > 0) env.insert("BREVINDAL_TEST_PAUSE_AT_CHANGE", QString::number(pauseAt));
        QProcess& p = Start({"appDir=" + bundle + "/Contents/MacOS/", "updateInfoPath=" + root + "/no_manifest"}, env);
        QByteArray err;
        bool paused = false;
        EXPECT_TRUE(WaitFor(
            [&] {
                err += p.readAllStandardError();
                paused = Stopped(p.processId());
                return paused || err.contains("cannot be read") || err.contains("could not be restored") ||
                       p.state() == QProcess::NotRunning;
            },
            120000))
            << err.toStdString();
        EXPECT_FALSE(err.contains("could not be restored")) << err.toStdString();
        p.kill();
        EXPECT_TRUE(p.waitForFinished(30000));
        return paused;
    }

    testsupport::TempDir tmp;
    QString root, bundle, journal;
    std::vector<std::unique_ptr<QProcess>> children;
};

TEST_P(UpdaterKilled, AtRandomMomentsOfAnApplyEndsWhollyOldOrWhollyNewAfterTheNextStart) {
    const bool delta = GetParam();
    MakeReleases(root + "/releases", 240);
    if (HasFatalFailure()) return;
    const QString oldRelease = root + "/releases/v1/Brevindal.app";
    const QString newRelease = root + "/releases/v2/Brevindal.app";
    const Listing oldListing = Exact(oldRelease);
    const Listing newListing = Exact(newRelease);
    ASSERT_NE(oldListing, newListing);

    const QString serverDir = root + "/server";
    QProcess pub;
    pub.start(Q(testsupport::env("BREVINDAL_BUILD_DIR")) + "/tools/publish_patch/publish_patch",
              QStringList{"--old", oldRelease, "--new", newRelease, "--version", "2.0.0.0", "--out", serverDir,
                          "--force-update"} +
                  (delta ? QStringList{} : QStringList{"--no-delta"}));
    ASSERT_TRUE(pub.waitForFinished(120000));
    ASSERT_EQ(pub.exitCode(), 0) << pub.readAllStandardError().toStdString();
    ASSERT_EQ(QFileInfo::exists(serverDir + "/2.0.0.0/delta_2.0.0.0.bdelta"), delta);

    // How many changes the apply makes, and how long its journal grows, from the same apply
    // in this process; also a check that it ends exactly on the new release.
    long changes = 0;
    long commitAt = 0;  // changes made when the journal commits
    qint64 journalEnd = 0;
    {
        Vesk::BundleTree tree;
        QString why;
        ASSERT_TRUE(Vesk::BundleTree::Read(serverDir + "/2.0.0.0/tree_2.0.0.0.json", tree, why)) << why.toStdString();
        ASSERT_TRUE(QDir().mkpath(root + "/calibration"));
        const QString zip = root + "/calibration/patch.zip";
        ASSERT_TRUE(QFile::copy(serverDir + "/2.0.0.0/patch_2.0.0.0.zip", zip));
        QString unpacked;
        ASSERT_TRUE(Vesk::ZipUtility::ZipUncompress(zip, unpacked));
        Reset(oldRelease);
        Vesk::ApplyFailure failure;
        const long before = Vesk::ApplyJournal::ChangesMadeForTest();
        ASSERT_TRUE(Vesk::ReleaseStep::Apply(unpacked, bundle, tree, failure)) << failure.path.toStdString();
        changes = Vesk::ApplyJournal::ChangesMadeForTest() - before;
        ASSERT_EQ(Exact(bundle), newListing) << Differences(Exact(bundle), newListing);
        // Stopped before its last change (a backup removed after the commit): the whole journal.
        // The apply moved the unpacked files into the bundle: unpacked afresh.
        Reset(oldRelease);
        ASSERT_TRUE(Vesk::ZipUtility::ZipUncompress(zip, unpacked));
        Vesk::ApplyJournal::SetStopAfterChangesForTest(int(changes - 1));
        EXPECT_FALSE(Vesk::ReleaseStep::Apply(unpacked, bundle, tree, failure));
        Vesk::ApplyJournal::SetStopAfterChangesForTest(-1);
        journalEnd = JournalBytes();
        QFile whole(journal);
        ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
        const QByteArray records = whole.readAll();
        ASSERT_TRUE(records.endsWith("\nC\n"));
        // After the commit each backup (a replaced or removed path) is removed: one change each.
        commitAt = changes - records.count("\nB ") - records.count("\nR ");
        ASSERT_TRUE(Vesk::FileUtility::RecoverUpdate(bundle, journal));
        ASSERT_EQ(Exact(bundle), newListing) << Differences(Exact(bundle), newListing);
    }
    ASSERT_GT(changes, 600);
    ASSERT_GT(journalEnd, 0);
    ASSERT_GT(commitAt, changes / 2);
    ASSERT_LT(commitAt, changes);

    testsupport::FileServiceOptions options;
    options.static_dir = serverDir.toStdString();
    testsupport::FileService service(options);
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("BREVINDAL_UPDATE_BASE_URL_MAC", Q(service.base_url()) + "/");
    const QStringList updateArgs{"appDir=" + bundle + "/Contents/MacOS/", "updateInfoPath=" + serverDir + "/update_info"};

    const QByteArray seedText = qgetenv("BREVINDAL_KILL_SEED");
    const unsigned long long seed = seedText.isEmpty() ? std::random_device{}() : seedText.toULongLong();
    const int rounds = qEnvironmentVariableIsSet("BREVINDAL_KILL_ROUNDS")
                           ? qEnvironmentVariableIntValue("BREVINDAL_KILL_ROUNDS")
                           : 8;
    std::mt19937_64 random(seed);
    std::map<std::string, int> ends;
    int finishedFirst = 0;
    bool reapplied = false;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        // The ways take turns from a place the seed chooses, so that short runs cover all.
        const Way way = Way((round + seed) % 4);
        const long k = std::uniform_int_distribution<long>(way == Way::PausedAfterCommit ? commitAt + 1 : 1,
                                                           changes)(random);
        const qint64 j = std::uniform_int_distribution<qint64>(1, journalEnd)(random);
        SCOPED_TRACE("BREVINDAL_KILL_SEED=" + std::to_string(seed) + " round " + std::to_string(round) + ": " +
                     WayName(way) + " (k " + std::to_string(k) + " of " + std::to_string(changes) + ", j " +
                     std::to_string(j) + " of " + std::to_string(journalEnd) + " bytes)");
        Reset(oldRelease);

        QProcessEnvironment first = env;
        if (way != Way::JournalBytes) first.insert("BREVINDAL_TEST_PAUSE_AT_CHANGE", QString::number(k));
        QProcess& p = Start(updateArgs, first);
        QByteArray err;
        bool paused = false;
        ASSERT_TRUE(WaitFor(
            [&] {
                err += p.readAllStandardError();
                paused = way != Way::JournalBytes && Stopped(p.processId());
                return paused || (way == Way::JournalBytes && JournalBytes() >= j) || err.contains("updateResult") ||
                       p.state() == QProcess::NotRunning;
            },
            180000))
            << err.toStdString();
        EXPECT_FALSE(err.contains("updateResult failed")) << err.toStdString();
        p.kill();
        ASSERT_TRUE(p.waitForFinished(30000));
        if (way != Way::JournalBytes) {
            EXPECT_TRUE(paused) << "the updater never reached change " << k << err.toStdString();
        }
        if (err.contains("updateResult succ.")) ++finishedFirst;

        if (way == Way::RecoveryKilledToo && QFileInfo::exists(journal)) {
            const long r = std::uniform_int_distribution<long>(1, k)(random);
            SCOPED_TRACE("recovery killed before its change " + std::to_string(r));
            RecoveringStart(env, r);
        }
        RecoveringStart(env, 0);

        const Listing now = Exact(bundle);
        const std::string end = now == oldListing ? "old" : now == newListing ? "new" : "mixed";
        ++ends[end];
        EXPECT_NE(end, "mixed") << "differs from the old release:" << Differences(now, oldListing)
                                << "\ndiffers from the new release:" << Differences(now, newListing);

        // Once, from a bundle left old: the next update applies whole.
        if (end == "old" && !reapplied) {
            reapplied = true;
            QProcess& again = Start(updateArgs, env);
            QByteArray log;
            ASSERT_TRUE(WaitFor(
                [&] {
                    log += again.readAllStandardError();
                    return log.contains("updateResult") || again.state() == QProcess::NotRunning;
                },
                180000))
                << log.toStdString();
            EXPECT_TRUE(log.contains("updateResult succ.")) << log.toStdString();
            again.kill();
            again.waitForFinished(30000);
            EXPECT_EQ(Exact(bundle), newListing) << Differences(Exact(bundle), newListing);
        }
    }
    std::printf("[ kills    ] %s, seed %llu, %ld changes (commit after %ld), journal %lld bytes: %d rounds, %d "
                "ended old, %d new, %d mixed; %d finished before the kill\n",
                delta ? "delta patch" : "full-file patch", seed, changes, commitAt, static_cast<long long>(journalEnd),
                rounds, ends["old"], ends["new"], ends["mixed"], finishedFirst);
}

INSTANTIATE_TEST_SUITE_P(FullAndDelta, UpdaterKilled, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("DeltaPatch") : std::string("FullFilePatch");
                         });

}  // namespace
