// Single instance and command channel, with real processes (single_app_probe) for
// everything that crosses process boundaries.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSharedMemory>
#include <QSignalSpy>

#include "MessageLog.h"
#include "QtPrinters.h"
#include "SingleApplication.h"
#include "TestSupport.h"

using Vesk::AppChannel;
using Vesk::SingleApplication;

namespace {

// Tests SingleApplication, the in-process guard that holds an instance key and receives commands,
// and AppChannel, the static calls that build the key, check whether someone holds it, send one
// command, or watch the holder. Probe runs the single_app_probe helper with an identifier and an
// optional message and gathers its output into whole lines. Tests then wait for lines such as
// "first", "second", "sent 1" or "message app_show". The fixture gives each test its own scope
// through the environment and its own identifier, and destroys any guard afterwards. WAIT_MS
// bounds every wait.
constexpr int WAIT_MS = 30000;

// One running single_app_probe and what it has printed.
class Probe {
public:
    // Only a null message is left out: an empty but non-null QString is still passed as a second
    // argument.
    explicit Probe(const QString& identifier, const QString& message = QString(),
                   const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        QStringList args{identifier};
        if (!message.isNull()) args << message;
        process_.setProcessEnvironment(env);
        process_.start(QStringLiteral(SINGLE_APP_PROBE), args);
    }
    ~Probe() {
        // Closing its input ends a first instance normally, which frees its key.
        process_.closeWriteChannel();
        // A probe that does not end when its input is closed is killed, so the destructor cannot
        // wait longer than twice WAIT_MS.
        if (!process_.waitForFinished(WAIT_MS)) {
            process_.kill();
            process_.waitForFinished(WAIT_MS);
        }
    }

    // Lines are matched whole, and output not yet ended by a newline is not a line.
    bool waitForLine(const QString& line) {
        return waitUntil([&] { return lines_.contains(line); });
    }
    // Any stderr byte counts, which is how a test learns the receiver has logged about a sender.
    bool waitForStderr() {
        return waitUntil([&] { return !stderr_.isEmpty(); });
    }
    // Exit code once the probe has ended normally, -1 on crash or time-out.
    int waitForExit() {
        // Reads the remaining output after the process ends, so lines printed just before exit are
        // in lines().
        if (!process_.waitForFinished(WAIT_MS)) return -1;
        collect();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    // SIGKILL gives the probe no chance to clean up, so its socket file and shared segment are
    // left behind.
    void killHard() {
        ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
        process_.waitForFinished(WAIT_MS);
    }
    bool running() const { return process_.state() == QProcess::Running; }
    QStringList errorLines() {
        collect();
        return QString::fromUtf8(stderr_).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QStringList lines() {
        collect();
        return lines_;
    }

private:
    // Polls in steps of up to 100 ms: collect output, test the condition, then give up once
    // WAIT_MS has passed or the process is gone. The condition is checked after collecting, so
    // output written just before the process ended still counts.
    template <typename Done>
    bool waitUntil(Done done) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            collect();
            if (done()) return true;
            if (timer.elapsed() > WAIT_MS || process_.state() == QProcess::NotRunning) return false;
            process_.waitForReadyRead(100);
        }
    }
    // Output arrives in arbitrary chunks, so bytes wait in pending_ until a newline completes a
    // line. For example, "fir" and then "st\nsec" yield "first" and leave "sec" pending. stderr is
    // kept unsplit.
    void collect() {
        pending_ += process_.readAllStandardOutput();
        stderr_ += process_.readAllStandardError();
        int end;
        while ((end = pending_.indexOf('\n')) >= 0) {
            lines_ << QString::fromUtf8(pending_.left(end));
            pending_.remove(0, end + 1);
        }
    }

    QProcess process_;
    QByteArray pending_;
    QByteArray stderr_;
    QStringList lines_;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    // The scope goes into this process's environment, which probes started later inherit, so keys
    // from other tests cannot clash.
    void SetUp() override {
        scope_ = QString::fromStdString(testsupport::unique_name("scope"));
        qputenv("BREVINDAL_INSTANCE_SCOPE", scope_.toUtf8());
        id_ = QString::fromStdString(testsupport::unique_name("probe"));
    }
    void TearDown() override {
        // Destroys any guard the test left, releasing its key before the scope is unset.
        SingleApplication::DestroySingleApp();
        qunsetenv("BREVINDAL_INSTANCE_SCOPE");
    }

    QString scope_;
    QString id_;
};

// The key is the name, "_" and the scope, and an empty or unset scope leaves the name as it is.
TEST_F(SingleInstanceTest, InstanceKeyCarriesTheScopeWhenSet) {
    EXPECT_EQ(AppChannel::InstanceKey(QStringLiteral("brevindal")), QStringLiteral("brevindal_") + scope_);
    qputenv("BREVINDAL_INSTANCE_SCOPE", "");
    EXPECT_EQ(AppChannel::InstanceKey(QStringLiteral("brevindal")), QStringLiteral("brevindal"));
    qunsetenv("BREVINDAL_INSTANCE_SCOPE");
    EXPECT_EQ(AppChannel::InstanceKey(QStringLiteral("brevindal")), QStringLiteral("brevindal"));
}

// The second probe finds the key held, forwards its message, prints "sent 1" and exits with 0.
TEST_F(SingleInstanceTest, SecondStartIsDetectedAndSendsAppShow) {
    Probe first(id_);
    ASSERT_TRUE(first.waitForLine("first"));
    EXPECT_TRUE(AppChannel::IsAppRunning(id_));

    Probe second(id_, Vesk::APP_SHOW_MSG);
    ASSERT_TRUE(second.waitForLine("second"));
    ASSERT_TRUE(second.waitForLine("sent 1"));
    EXPECT_EQ(second.waitForExit(), 0);

    ASSERT_TRUE(first.waitForLine("message app_show"));
    // The second instance detaching leaves the first one holding the key.
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(AppChannel::IsAppRunning(id_));
}

// The exit command ends the first instance's event loop with 0 only after its message line is
// printed, which fixes the order of the four lines.
TEST_F(SingleInstanceTest, AppExitEndsTheEventLoopWithZeroAfterTheSignal) {
    Probe first(id_);
    ASSERT_TRUE(first.waitForLine("first"));
    ASSERT_TRUE(AppChannel::SendAppMsg(id_, Vesk::APP_SHOW_MSG));
    ASSERT_TRUE(first.waitForLine("message app_show"));
    ASSERT_TRUE(AppChannel::SendAppMsg(id_, Vesk::APP_EXIT_MSG));
    EXPECT_EQ(first.waitForExit(), 0);
    EXPECT_EQ(first.lines(), (QStringList{"first", "message app_show", "message app_exit", "exit 0"}));

    // A normal exit frees the key for the next start.
    EXPECT_FALSE(AppChannel::IsAppRunning(id_));
    // A new probe becoming first shows the key was really released, not just reported free.
    Probe next(id_);
    EXPECT_TRUE(next.waitForLine("first"));
}

// A connection that never writes is given up with one stderr line, and commands sent later still
// arrive.
TEST_F(SingleInstanceTest, SenderThatWritesNothingIsDroppedWithOneLogLine) {
    Probe first(id_);
    ASSERT_TRUE(first.waitForLine("first"));
    {
        QLocalSocket silent;
        silent.connectToServer(AppChannel::InstanceKey(id_), QIODevice::WriteOnly);
        ASSERT_TRUE(silent.waitForConnected(WAIT_MS));
        // Held open until the receiver has given up on it.
        ASSERT_TRUE(first.waitForStderr());
    }
    ASSERT_TRUE(AppChannel::SendAppMsg(id_, Vesk::APP_SHOW_MSG));
    ASSERT_TRUE(first.waitForLine("message app_show"));
    EXPECT_EQ(first.lines(), (QStringList{"first", "message app_show"}));
    // Exactly one stderr line, for the silent sender; the command that followed logged nothing.
    EXPECT_EQ(first.errorLines().size(), 1) << first.errorLines().join('\n').toStdString();
}

// A sender that connects and writes nothing does not hold the event loop: a command sent after
// it is delivered while the silent connection is still waited for (its time-out lengthened here
// far beyond the wait for the command), and the silent one is dropped later with one line.
TEST_F(SingleInstanceTest, SilentSenderDoesNotHoldTheCommandsBehindIt) {
    // At twice WAIT_MS, the silent connection cannot time out before the wait for the command
    // ends, so delivery shows the command was not queued behind it.
    SingleApplication::SetReceiveTimeoutMs(2 * WAIT_MS);
    // The guard lives in this process, so it only handles connections while spy.wait or
    // processEvents runs the event loop.
    SingleApplication* guard = SingleApplication::CreateSingleApp(id_);
    ASSERT_FALSE(guard->isRunning());
    QSignalSpy spy(guard, &SingleApplication::messageAvailable);
    MessageLog log;
    QLocalSocket silent;
    silent.connectToServer(AppChannel::InstanceKey(id_), QIODevice::WriteOnly);
    ASSERT_TRUE(silent.waitForConnected(WAIT_MS));
    QLocalSocket sender;
    sender.connectToServer(AppChannel::InstanceKey(id_), QIODevice::WriteOnly);
    ASSERT_TRUE(sender.waitForConnected(WAIT_MS));
    sender.write(Vesk::APP_SHOW_MSG.toUtf8());
    ASSERT_TRUE(sender.waitForBytesWritten(WAIT_MS));

    ASSERT_TRUE(spy.wait(WAIT_MS));
    EXPECT_EQ(spy.at(0).at(0).toString(), Vesk::APP_SHOW_MSG);
    EXPECT_TRUE(log.texts().isEmpty()) << log.texts().join('\n').toStdString();
    // The silent connection was neither answered nor dropped while the command was handled.
    EXPECT_EQ(silent.state(), QLocalSocket::ConnectedState);

    // With the usual short time-out the next silent sender is dropped with one critical line.
    SingleApplication::SetReceiveTimeoutMs(50);
    QLocalSocket late;
    late.connectToServer(AppChannel::InstanceKey(id_), QIODevice::WriteOnly);
    ASSERT_TRUE(late.waitForConnected(WAIT_MS));
    QElapsedTimer waited;
    waited.start();
    // Runs the event loop so the guard can notice the time-out, and waits briefly on the socket so
    // the disconnect is seen. Both stop at WAIT_MS.
    while (late.state() != QLocalSocket::UnconnectedState && waited.elapsed() < WAIT_MS) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (late.state() != QLocalSocket::UnconnectedState) late.waitForDisconnected(20);
    }
    EXPECT_EQ(late.state(), QLocalSocket::UnconnectedState);
    // Exactly one message, at critical level, and the signal count stays at one: dropping a sender
    // emits no messageAvailable.
    ASSERT_EQ(log.messages().size(), 1u) << log.texts().join('\n').toStdString();
    EXPECT_EQ(log.messages()[0].type, QtCriticalMsg);
    EXPECT_EQ(spy.count(), 1);
    // The time-out is set through a static call, not per guard, so it is set back to a short value
    // for the tests that follow.
    SingleApplication::SetReceiveTimeoutMs(1000);
}

// With nobody holding the key, both calls quietly return false and log nothing.
TEST_F(SingleInstanceTest, KeyNobodyHoldsIsNotRunningAndNothingIsLogged) {
    MessageLog log;
    EXPECT_FALSE(AppChannel::IsAppRunning(id_));
    EXPECT_FALSE(AppChannel::SendAppMsg(id_, Vesk::APP_SHOW_MSG));
    EXPECT_TRUE(log.messages().empty()) << log.texts().join('\n').toStdString();
}

// A SIGKILLed holder leaves its socket file behind, yet the next start must still become first and
// serve commands.
TEST_F(SingleInstanceTest, StartAfterFirstInstanceWasKilledIsFirstAndReceivesCommands) {
    {
        Probe crashed(id_);
        ASSERT_TRUE(crashed.waitForLine("first"));
        crashed.killHard();
    }
    // The crash leaves the server's socket file behind.
    EXPECT_TRUE(QFileInfo::exists(QDir::tempPath() + QLatin1Char('/') + AppChannel::InstanceKey(id_)));

    Probe next(id_);
    ASSERT_TRUE(next.waitForLine("first"));
    ASSERT_TRUE(AppChannel::SendAppMsg(id_, Vesk::APP_SHOW_MSG));
    EXPECT_TRUE(next.waitForLine("message app_show"));

    // A probe from outside does not mistake a crashed holder for a running one.
    next.killHard();
    // After this kill, outside checks report not running and sending fails instead of reaching a
    // dead socket.
    EXPECT_FALSE(AppChannel::IsAppRunning(id_));
    EXPECT_FALSE(AppChannel::SendAppMsg(id_, Vesk::APP_SHOW_MSG));
    // Removes the leftover socket file so it does not outlive the test.
    QLocalServer::removeServer(AppChannel::InstanceKey(id_));
}

// The same identifier under different scopes gives different keys, so both probes become first.
TEST_F(SingleInstanceTest, ScopesKeepInstancesApart) {
    QProcessEnvironment other = QProcessEnvironment::systemEnvironment();
    other.insert(QStringLiteral("BREVINDAL_INSTANCE_SCOPE"), scope_ + QStringLiteral("_other"));
    Probe here(id_);
    Probe there(id_, QString(), other);
    EXPECT_TRUE(here.waitForLine("first"));
    EXPECT_TRUE(there.waitForLine("first"));
}

TEST_F(SingleInstanceTest, CommandChannelIsOpenToTheSameUserOnly) {
    // With a permissive umask a plain listen would leave the socket writable by everyone.
    const mode_t previousMask = umask(0);
    // The umask is restored right after, so only the guard's own listen runs with 0.
    SingleApplication* guard = SingleApplication::CreateSingleApp(id_);
    umask(previousMask);
    ASSERT_NE(guard, nullptr);
    ASSERT_FALSE(guard->isRunning());
    const QFileInfo socket(QDir::tempPath() + "/" + AppChannel::InstanceKey(id_));
    ASSERT_TRUE(socket.exists());
    // Neither group nor others may write the socket, even though it was created with umask 0.
    EXPECT_FALSE(socket.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther));
    EXPECT_TRUE(AppChannel::SendAppMsg(id_, Vesk::APP_SHOW_MSG));
    SingleApplication::DestroySingleApp();
}

// A second CreateSingleApp returns the existing guard and ignores the new identifier, so nobody
// holds that one.
TEST_F(SingleInstanceTest, CreateTwiceReturnsTheFirstGuard) {
    SingleApplication* guard = SingleApplication::CreateSingleApp(id_);
    ASSERT_NE(guard, nullptr);
    EXPECT_EQ(SingleApplication::CreateSingleApp(id_ + QStringLiteral("_other")), guard);
    EXPECT_EQ(SingleApplication::GetSingleApp(), guard);
    EXPECT_FALSE(guard->isRunning());
    EXPECT_FALSE(AppChannel::IsAppRunning(id_ + QStringLiteral("_other")));
    {
        MessageLog log;
        // This guard is the holder, so there is no other instance to send to: sendMessage returns
        // false and logs nothing.
        EXPECT_FALSE(guard->sendMessage(Vesk::APP_SHOW_MSG));
        EXPECT_TRUE(log.messages().empty());
    }
    SingleApplication::DestroySingleApp();
    EXPECT_EQ(SingleApplication::GetSingleApp(), nullptr);
    EXPECT_FALSE(AppChannel::IsAppRunning(id_));
    // A second destroy with no guard left is allowed.
    SingleApplication::DestroySingleApp();
}

// A guard in this process holds the key just as a probe would: a started probe sees it, reports
// "second" and exits with 0.
TEST_F(SingleInstanceTest, InProcessGuardIsSeenByAnotherStart) {
    SingleApplication* guard = SingleApplication::CreateSingleApp(id_);
    ASSERT_FALSE(guard->isRunning());
    EXPECT_TRUE(AppChannel::IsAppRunning(id_));
    Probe second(id_);
    EXPECT_TRUE(second.waitForLine("second"));
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_TRUE(AppChannel::IsAppRunning(id_));
}

// The probe that only reads answers as the full one: nobody, a live holder (in this process or
// another), a holder that ended, and one killed whose segment is still there.
TEST_F(SingleInstanceTest, ReadingProbeAnswersAsTheFullProbe) {
    // The native key of the segment named by the instance key is used below as a file path, to see
    // the segment outlive a killed holder.
    const QString segmentFile = QSharedMemory(AppChannel::InstanceKey(id_)).nativeKey();
    EXPECT_FALSE(AppChannel::IsAppAttached(id_));
    {
        Probe holder(id_);
        ASSERT_TRUE(holder.waitForLine("first"));
        EXPECT_TRUE(AppChannel::IsAppAttached(id_));
        EXPECT_TRUE(AppChannel::IsAppRunning(id_));
    }
    EXPECT_FALSE(AppChannel::IsAppAttached(id_));
    EXPECT_FALSE(AppChannel::IsAppRunning(id_));
    {
        Probe crashed(id_);
        ASSERT_TRUE(crashed.waitForLine("first"));
        EXPECT_TRUE(AppChannel::IsAppAttached(id_));
        crashed.killHard();
    }
    // The killed holder's segment is left, with nobody attached.
    ASSERT_TRUE(QFileInfo::exists(segmentFile));
    // The leftover segment has nobody attached, so it reads as not attached, and the check leaves
    // the file in place.
    EXPECT_FALSE(AppChannel::IsAppAttached(id_));
    EXPECT_TRUE(QFileInfo::exists(segmentFile));
    EXPECT_FALSE(AppChannel::IsAppRunning(id_));
    QLocalServer::removeServer(AppChannel::InstanceKey(id_));

    // A guard created over the leftover segment still becomes first and shows as attached until it
    // is destroyed.
    SingleApplication* guard = SingleApplication::CreateSingleApp(id_);
    ASSERT_FALSE(guard->isRunning());
    EXPECT_TRUE(AppChannel::IsAppAttached(id_));
    SingleApplication::DestroySingleApp();
    EXPECT_FALSE(AppChannel::IsAppAttached(id_));
}

// The watch of a holder's process: none without a holder; readable once the holder has ended,
// normally or killed, not before.
TEST_F(SingleInstanceTest, WatchOfTheHolderBecomesReadableWhenItEnds) {
    // No holder gives -1. Otherwise the test gets a descriptor that it closes itself.
    EXPECT_EQ(AppChannel::WatchApp(id_), -1);
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "ended normally");
        int fd = -1;
        {
            Probe holder(id_);
            ASSERT_TRUE(holder.waitForLine("first"));
            fd = AppChannel::WatchApp(id_);
            ASSERT_GE(fd, 0);
            // A zero time-out: the descriptor must not be readable while the holder still runs.
            pollfd running{fd, POLLIN, 0};
            EXPECT_EQ(::poll(&running, 1, 0), 0);
            if (killed) holder.killHard();
        }
        pollfd ended{fd, POLLIN, 0};
        // Readable within WAIT_MS after the holder ended, whether through closed input in the
        // Probe destructor or through SIGKILL.
        EXPECT_EQ(::poll(&ended, 1, WAIT_MS), 1);
        ::close(fd);
        // Removes the killed holder's socket file so the next iteration starts clean.
        QLocalServer::removeServer(AppChannel::InstanceKey(id_));
    }
}

// Bytes are decoded as UTF-8 up to the first NUL: an invalid byte becomes U+FFFD, valid multi-byte
// text arrives unchanged, and "ok\0tail" (7 bytes) arrives as "ok".
TEST_F(SingleInstanceTest, ReceivedBytesAreDecodedUpToTheFirstNul) {
    struct Case {
        QByteArray sent;
        QString received;
    };
    // Lengths are given explicitly where a literal holds a NUL, since the pointer-only constructor
    // would stop at it.
    const Case cases[] = {
        {QByteArray("app_show"), QStringLiteral("app_show")},
        {QByteArray("ab\xff", 3), QStringLiteral("ab") + QChar(0xFFFD)},
        {QByteArray("ok\0tail", 7), QStringLiteral("ok")},
        {QByteArray("\xe6\x9b\xb4\xe6\x96\xb0"), QString::fromUtf8("\xe6\x9b\xb4\xe6\x96\xb0")},
    };
    SingleApplication* guard = SingleApplication::CreateSingleApp(id_);
    ASSERT_FALSE(guard->isRunning());
    QSignalSpy spy(guard, &SingleApplication::messageAvailable);
    for (const Case& c : cases) {
        // Each case uses a new connection and expects exactly one signal, carrying that case's
        // text.
        spy.clear();
        QLocalSocket socket;
        socket.connectToServer(AppChannel::InstanceKey(id_), QIODevice::WriteOnly);
        ASSERT_TRUE(socket.waitForConnected(WAIT_MS));
        socket.write(c.sent);
        ASSERT_TRUE(socket.waitForBytesWritten(WAIT_MS));
        ASSERT_TRUE(spy.wait(WAIT_MS)) << c.sent.toHex().constData();
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toString(), c.received) << c.sent.toHex().constData();
        socket.disconnectFromServer();
    }
}

}  // namespace
