// The updater's command line: help and refused options come before the application object
// (no display needed), the single-instance key and the client start; the key=value
// arguments the main client passes keep their meaning; a manifest it cannot read is named
// with the reason.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <filesystem>
#include <string>
#include <vector>

#include "AppChannel.h"
#include "AppConstants.h"
#include "CommandCheck.h"
#include "TestSupport.h"

namespace {

std::string MacosDir() {
    return testsupport::env("BREVINDAL_BUNDLE_DIR") + "/Contents/MacOS/";
}

// A bundle of its own with the updater and the stand-in client beside it.
struct TestBundle {
    testsupport::TempDir dir;
    std::string appDir;
    std::string updater;
    TestBundle() {
        appDir = dir.file("Brevindal.app/Contents/MacOS/");
        std::filesystem::create_directories(appDir);
        std::filesystem::create_directories(dir.file("Brevindal.app/Contents/Resources"));
        std::filesystem::copy_file(MacosDir() + "brevindal_updater", appDir + "brevindal_updater");
        std::filesystem::copy_file(MacosDir() + "brevindal", appDir + "brevindal");
        updater = appDir + "brevindal_updater";
    }
};

struct command_case {
    const char* name;
    std::vector<std::string> args;
    bool display;  // false: no display at all, so a window or application object would fail
    int exit_code;
    std::string out_has;  // empty: standard output must be empty
    std::string err_has;  // empty: not looked at
    bool starts_client;
};

TEST(UpdaterCommandLine, AnswersHelpRefusesUnknownOptionsAndKeepsTheKeyValueArguments) {
    const command_case cases[] = {
        {"--help", {"--help"}, false, 0, "usage: brevindal_updater", "", false},
        {"-h beside the job's arguments",
         {"appDir=/x/", "updateInfoPath=/y", "-h"},
         false,
         0,
         "usage: brevindal_updater",
         "",
         false},
        {"unknown option",
         {"--frobnicate"},
         false,
         2,
         "",
         "brevindal_updater: unknown option: --frobnicate\nusage:",
         false},
        {"unknown option beside the job's arguments",
         {"appDir=/x/&&updateInfoPath=/y", "--verbose"},
         false,
         2,
         "",
         "unknown option: --verbose",
         false},
        // As before: without appDir and updateInfoPath the client beside it is started, and a
        // bare word (even one beginning with a single "-") is a key that changes nothing.
        {"no arguments", {}, true, 0, "", "", true},
        {"bare -v and no appDir", {"-v", "updateInfoPath=/y"}, true, 0, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestBundle bundle;
        const std::string record = bundle.dir.file("starts.jsonl");
        std::vector<std::string> argv{bundle.updater};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<std::string> env{"XDG_DATA_HOME=" + bundle.dir.file("data"),
                                     "BREVINDAL_STANDIN_ARGS_FILE=" + record,
                                     "BREVINDAL_INSTANCE_SCOPE=" + testsupport::unique_name("updater_cli")};
        if (c.display) {
            env.push_back("QT_QPA_PLATFORM=offscreen");
        } else {
            env.push_back("QT_QPA_PLATFORM=xcb");
            env.push_back("DISPLAY=");
            env.push_back("WAYLAND_DISPLAY=");
        }
        const auto r = testsupport::run_command(argv, env);
        ASSERT_FALSE(r.timed_out);
        testsupport::expect_status_and_output(r, c.exit_code, c.out_has);
        if (!c.err_has.empty()) EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        // The stand-in records its start before anything else; it is started detached, so
        // give it a generous while to appear.
        if (c.starts_client) {
            QElapsedTimer waited;
            waited.start();
            while (!testsupport::file_exists(record) && waited.elapsed() < 30000) QThread::msleep(20);
            EXPECT_TRUE(testsupport::file_exists(record));
        } else {
            EXPECT_FALSE(testsupport::file_exists(record));
            EXPECT_FALSE(testsupport::file_exists(bundle.dir.file("data")));
        }
        // A started client runs until told otherwise; end it through its own channel.
        if (testsupport::file_exists(record)) {
            qputenv("BREVINDAL_INSTANCE_SCOPE",
                    QByteArray::fromStdString(env[2].substr(env[2].find('=') + 1)));
            QElapsedTimer waited;
            waited.start();
            while (Vesk::AppChannel::IsAppRunning(Vesk::MAIN_APP_IDENTIFIER) && waited.elapsed() < 30000) {
                Vesk::AppChannel::SendAppMsg(Vesk::MAIN_APP_IDENTIFIER, Vesk::APP_EXIT_MSG);
                QThread::msleep(50);
            }
            EXPECT_FALSE(Vesk::AppChannel::IsAppRunning(Vesk::MAIN_APP_IDENTIFIER));
            qunsetenv("BREVINDAL_INSTANCE_SCOPE");
        }
    }
}

TEST(UpdaterCommandLine, AManifestItCannotReadIsNamedWithTheReason) {
    TestBundle bundle;
    const QString scope = QString::fromStdString(testsupport::unique_name("updater_cli_manifest"));
    const QString missing = QString::fromStdString(bundle.dir.file("no-such-folder/update_info"));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("BREVINDAL_INSTANCE_SCOPE", scope);
    env.insert("XDG_DATA_HOME", QString::fromStdString(bundle.dir.file("data")));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QString::fromStdString(bundle.updater),
            {"appDir=" + QString::fromStdString(bundle.appDir), "updateInfoPath=" + missing});
    ASSERT_TRUE(p.waitForStarted(30000));
    QByteArray output;
    QElapsedTimer waited;
    waited.start();
    // The check runs shortly after the window shows; the page then offers a new check.
    while (!output.contains("No such file or directory") && p.state() == QProcess::Running &&
           waited.elapsed() < 60000) {
        p.waitForReadyRead(200);
        output += p.readAll();
    }
    EXPECT_TRUE(output.contains("cannot be read")) << output.toStdString();
    EXPECT_TRUE(output.contains(missing.toUtf8())) << output.toStdString();
    EXPECT_TRUE(output.contains("No such file or directory")) << output.toStdString();
    qputenv("BREVINDAL_INSTANCE_SCOPE", scope.toUtf8());
    Vesk::AppChannel::SendAppMsg(Vesk::UPDATER_IDENTIFIER, Vesk::APP_EXIT_MSG);
    qunsetenv("BREVINDAL_INSTANCE_SCOPE");
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(10000);
        ADD_FAILURE() << "the updater did not end on app_exit";
    }
}

}  // namespace
