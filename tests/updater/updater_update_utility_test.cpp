// Manifest reading, version comparison, hotfix manifests and the hand-back to the main client.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringList>

#include "AppChannel.h"
#include "Platform.h"
#include "SingleApplication.h"
#include "TestSupport.h"
#include "UpdateUtility.h"

using Vesk::UpdateEntry;
using Vesk::UpdateInfo;
using Vesk::UpdateUtility;

namespace {

UpdateInfo Parse(const char* json, bool expectOk = true) {
    UpdateInfo info;
    EXPECT_EQ(UpdateUtility::ParseUpdateInfo(QByteArray(json), info), expectOk) << json;
    return info;
}

}  // namespace

TEST(ParseUpdateInfo, RejectsWhatIsNotAnObjectAndKeepsTheRecord) {
    for (const char* bad : {"", "not json", "[1,2]", "{\"a\":", "\"text\""}) {
        UpdateInfo info;
        info.latestVer = "kept";
        info.patches.append(UpdateEntry{});
        EXPECT_FALSE(UpdateUtility::ParseUpdateInfo(QByteArray(bad), info)) << bad;
        EXPECT_EQ(info.latestVer, "kept") << bad;
        EXPECT_EQ(info.patches.size(), 1) << bad;
    }
}

TEST(ParseUpdateInfo, EmptyObjectHasNoEntries) {
    const UpdateInfo info = Parse("{}");
    EXPECT_TRUE(info.latestVer.isEmpty());
    EXPECT_TRUE(info.installer.isEmpty());
    EXPECT_TRUE(info.patches.isEmpty());
}

TEST(ParseUpdateInfo, EntriesComeInReverseDocumentOrder) {
    const UpdateInfo info = Parse(
        R"({"latestVer":"1.0.3","installer":"setup.pkg","patches":[
            {"version":"1.0.3"},{"version":"1.0.2"},{"version":"1.0.1"}]})");
    EXPECT_EQ(info.latestVer, "1.0.3");
    EXPECT_EQ(info.installer, "setup.pkg");
    ASSERT_EQ(info.patches.size(), 3);
    EXPECT_EQ(info.patches[0].version, "1.0.1");
    EXPECT_EQ(info.patches[1].version, "1.0.2");
    EXPECT_EQ(info.patches[2].version, "1.0.3");
}

TEST(ParseUpdateInfo, AddsToTheRecordInsteadOfClearingIt) {
    UpdateInfo info;
    info.patches.append(UpdateEntry{});
    info.patches.last().version = "old";
    ASSERT_TRUE(UpdateUtility::ParseUpdateInfo(R"({"patches":[{"version":"new"}]})", info));
    ASSERT_EQ(info.patches.size(), 2);
    EXPECT_EQ(info.patches[0].version, "new");
    EXPECT_EQ(info.patches[1].version, "old");
}

TEST(ParseUpdateInfo, ReadsEveryField) {
    const UpdateInfo info = Parse(R"({"patches":[{
        "version":"2.1.0.7","date":"2026-12-01","installer":"Brevindal 2.1.pkg","diffPatch":"diff.zip",
        "diffPatchSize":123456789012,"totalPatch":"total.zip","totalPatchSize":"42","md5File":"sums.txt",
        "configUrl":"post.sh","updateLog":"修复问题","forceUpdate":true,"totalUpdate":false,
        "diffPatchMd5":"0123456789abcdef0123456789abcdef","configMd5":"c0nf","installerMd5":"1n5t",
        "unknownKey":[1,2]}]})");
    ASSERT_EQ(info.patches.size(), 1);
    const UpdateEntry& e = info.patches[0];
    EXPECT_EQ(e.version, "2.1.0.7");
    EXPECT_EQ(e.date, "2026-12-01");
    EXPECT_EQ(e.installer, "Brevindal 2.1.pkg");
    EXPECT_EQ(e.diffPatch, "diff.zip");
    EXPECT_EQ(e.diffPatchSize, 123456789012ULL);
    EXPECT_EQ(e.totalPatch, "total.zip");
    EXPECT_EQ(e.totalPatchSize, 42ULL);
    EXPECT_EQ(e.md5File, "sums.txt");
    EXPECT_EQ(e.configUrl, "post.sh");
    EXPECT_EQ(e.updateLog, QString::fromUtf8("修复问题"));
    EXPECT_TRUE(e.forceUpdate);
    EXPECT_FALSE(e.totalUpdate);
    EXPECT_EQ(e.diffPatchMd5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(e.configMd5, "c0nf");
    EXPECT_EQ(e.installerMd5, "1n5t");
}

TEST(ParseUpdateInfo, LenientConversions) {
    struct Case {
        const char* entry;
        QString version;
        quint64 size;
        bool force;
    };
    const Case cases[] = {
        {R"({"version":"1.0"})", "1.0", 0, false},                        // missing size and flag
        {R"({"version":5,"forceUpdate":1})", "5", 0, true},               // number as text, 1 as true
        {R"({"version":true,"forceUpdate":0})", "true", 0, false},        // boolean as text
        {R"({"version":null,"diffPatchSize":"77"})", "", 77, false},      // digit string as size
        {R"({"version":[1],"diffPatchSize":"7x"})", "", 0, false},        // array, bad digits
        {R"({"version":{},"diffPatchSize":-3})", "", 0, false},           // object, negative size
        {R"({"diffPatchSize":true,"forceUpdate":"true"})", "", 0, true},  // bool size, text flag
        {R"({"diffPatchSize":1.9e3,"forceUpdate":"false"})", "", 1900, false},
        {"5", "", 0, false},  // a non-object element is an empty entry
    };
    for (const Case& c : cases) {
        const QByteArray json = QByteArray("{\"patches\":[") + c.entry + "]}";
        UpdateInfo info;
        ASSERT_TRUE(UpdateUtility::ParseUpdateInfo(json, info)) << c.entry;
        ASSERT_EQ(info.patches.size(), 1) << c.entry;
        EXPECT_EQ(info.patches[0].version, c.version) << c.entry;
        EXPECT_EQ(info.patches[0].diffPatchSize, c.size) << c.entry;
        EXPECT_EQ(info.patches[0].forceUpdate, c.force) << c.entry;
    }
}

TEST(ParseUpdateInfo, NonObjectElementKeepsItsPlace) {
    const UpdateInfo info = Parse(R"({"patches":[{"version":"3"},5,{"version":"1","totalUpdate":true}]})");
    ASSERT_EQ(info.patches.size(), 3);
    EXPECT_EQ(info.patches[0].version, "1");
    EXPECT_TRUE(info.patches[0].totalUpdate);
    const UpdateEntry& empty = info.patches[1];
    EXPECT_TRUE(empty.version.isEmpty() && empty.diffPatch.isEmpty() && empty.configUrl.isEmpty());
    EXPECT_EQ(empty.diffPatchSize, 0u);
    EXPECT_FALSE(empty.forceUpdate || empty.totalUpdate);
    EXPECT_EQ(info.patches[2].version, "3");
}

TEST(ParseUpdateInfo, PatchesThatIsNotAnArray) {
    EXPECT_TRUE(Parse(R"({"patches":{"version":"1"}})").patches.isEmpty());
    EXPECT_TRUE(Parse(R"({"patches":"1.0"})").patches.isEmpty());
    EXPECT_EQ(Parse(R"({"latestVer":12,"installer":false})").latestVer, "12");
}

TEST(CompareVersion, Table) {
    struct Case {
        const char* lhs;
        const char* rhs;
        int expected;
    };
    const Case cases[] = {
        {"1.0.0.4", "1.0.0.3", 1},   {"1.0.0.3", "1.0.0.4", -1},
        {"1.0.10", "1.0.9", 1},      {"2.0", "1.0.0.3", -1},  // fewer parts loses before any value counts
        {"1.0.0.0", "2.0", 1},       {"1.0.a", "1.0.0", 0},   // not a number reads as 0
        {"1.0.0.3\n", "1.0.0.3", 0},                          // white space around a part is ignored
        {" 1. 2", "1.2", 0},         {"", "0", 0},
        {"1..2", "1.0.2", 0},         // empty parts are kept and read as 0
        {"1.0.", "1.0", 1},           // a trailing dot adds an empty part
        {"1.99999999999", "1.0", 0},  // does not fit 32 bits: 0
        {"1.-1", "1.0", -1},         {"1.+2", "1.1", 1},
        {"1.2.3", "1.2.3", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UpdateUtility::CompareVersion(c.lhs, c.rhs), c.expected) << c.lhs << " vs " << c.rhs;
    }
}

TEST(ParseHotfixInfo, ReadsFilesInOrder) {
    Vesk::HotfixInfo info;
    ASSERT_TRUE(UpdateUtility::ParseHotfixInfo(R"({"target_version":"2.0","package_url":"http://h/p.zip",
        "package_md5":"abc","file_info":[{"file_name":"a","file_md5":"1"},{"file_name":"b","file_md5":"2"}]})",
                                               info));
    EXPECT_EQ(info.targetVersion, "2.0");
    EXPECT_EQ(info.packageUrl, "http://h/p.zip");
    EXPECT_EQ(info.packageMd5, "abc");
    ASSERT_EQ(info.fileInfo.size(), 2);
    EXPECT_EQ(info.fileInfo[0].fileName, "a");
    EXPECT_EQ(info.fileInfo[1].fileMd5, "2");
}

TEST(ParseHotfixInfo, StrictTextsAndMissingFiles) {
    {
        Vesk::HotfixInfo info;
        EXPECT_FALSE(UpdateUtility::ParseHotfixInfo(
            R"({"target_version":"2.0","package_url":"u","package_md5":"m","file_info":[]})", info));
        EXPECT_EQ(info.targetVersion, "2.0");
        EXPECT_EQ(info.packageUrl, "u");
        EXPECT_EQ(info.packageMd5, "m");
    }
    {
        Vesk::HotfixInfo info;
        EXPECT_TRUE(UpdateUtility::ParseHotfixInfo(
            R"({"target_version":2,"file_info":[{"file_name":7,"file_md5":"x"},3]})", info));
        EXPECT_TRUE(info.targetVersion.isEmpty());
        ASSERT_EQ(info.fileInfo.size(), 2);
        EXPECT_TRUE(info.fileInfo[0].fileName.isEmpty());
        EXPECT_EQ(info.fileInfo[0].fileMd5, "x");
        EXPECT_TRUE(info.fileInfo[1].fileName.isEmpty());
    }
    for (const char* bad : {"", "{", R"({"target_version":"1"})", R"({"file_info":{}})", "[1]"}) {
        Vesk::HotfixInfo info;
        EXPECT_FALSE(UpdateUtility::ParseHotfixInfo(QByteArray(bad), info)) << bad;
    }
}

TEST(DeploymentSettings, BaseAddressesEndWithTheirPaths) {
    EXPECT_TRUE(Vesk::UPDATE_BASE_URL_MAC.endsWith("client/brevindal-mac/"));
    EXPECT_TRUE(Vesk::UPDATE_BASE_URL_WINDOWS.endsWith("client/brevindal-pc/"));
    EXPECT_TRUE(Vesk::HOTFIX_UPDATE_BASE_URL_WINDOWS_TEST.endsWith("client/brevindal-pc/hotfix/"));
    EXPECT_TRUE(Vesk::HOTFIX_UPDATE_BASE_URL_WINDOWS_TEST.startsWith("https://"));
}

namespace {

struct StartRecord {
    QString program;
    QStringList args;
    QString workDir;
};

class RecordingPlatform : public Vesk::Platform {
public:
    bool StartDetached(const QString& program, const QStringList& args, const QString& workDir) override {
        starts.append(StartRecord{program, args, workDir});
        return true;
    }
    bool OpenWithSystem(const QString&) override { return false; }
    QList<StartRecord> starts;
};

class StartMainProcTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("BREVINDAL_INSTANCE_SCOPE", QByteArray::fromStdString(testsupport::unique_name("startmain")));
        Vesk::Platform::SetInstance(&recorder);
    }
    void TearDown() override {
        Vesk::Platform::SetInstance(nullptr);
        Vesk::SingleApplication::DestroySingleApp();
    }
    RecordingPlatform recorder;
};

}  // namespace

TEST_F(StartMainProcTest, StartsTheClientWhenItDoesNotRun) {
    ASSERT_FALSE(Vesk::AppChannel::IsAppRunning(Vesk::MAIN_APP_IDENTIFIER));
    UpdateUtility::StartMainProc("/Applications/Brevindal.app/Contents/MacOS/");
    ASSERT_EQ(recorder.starts.size(), 1);
    EXPECT_EQ(recorder.starts[0].program, "/Applications/Brevindal.app/Contents/MacOS/brevindal");
    EXPECT_EQ(recorder.starts[0].args, QStringList{"noCheckUpdate=1"});
    EXPECT_EQ(recorder.starts[0].workDir, "/Applications/Brevindal.app/Contents/MacOS/");
}

TEST_F(StartMainProcTest, RaisesARunningClientInsteadOfStartingAnother) {
    Vesk::SingleApplication* client = Vesk::SingleApplication::CreateSingleApp(Vesk::MAIN_APP_IDENTIFIER);
    ASSERT_NE(client, nullptr);
    ASSERT_FALSE(client->isRunning());
    QStringList received;
    QObject::connect(client, &Vesk::SingleApplication::messageAvailable,
                     [&received](const QString& message) { received.append(message); });

    UpdateUtility::StartMainProc("/opt/brevindal/");

    const QDeadlineTimer deadline(20000);
    while (received.isEmpty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(received, QStringList{"app_show"});
    EXPECT_TRUE(recorder.starts.isEmpty());
}
