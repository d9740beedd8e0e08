// Manifest reading, version comparison, hotfix manifests and the hand-back to the main client.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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

// Every field of a record in one line; empty texts, zero sizes and false flags are left
// out, so a case names only what it expects to be set.
std::string Describe(const UpdateEntry& e) {
    // Collects `key=value` parts in a fixed field order and joins them with spaces. Two entries
    // therefore compare equal exactly when their set fields are equal. A zero size cannot be told
    // from a missing one.
    QStringList parts;
    const auto text = [&parts](const char* key, const QString& value) {
        if (!value.isEmpty()) parts << QString::fromLatin1(key) + "=" + value;
    };
    const auto size = [&parts](const char* key, quint64 value) {
        if (value != 0) parts << QString::fromLatin1(key) + "=" + QString::number(value);
    };
    const auto flag = [&parts](const char* key, bool value) {
        if (value) parts << QString::fromLatin1(key);
    };
    text("version", e.version);
    text("date", e.date);
    text("installer", e.installer);
    text("diffPatch", e.diffPatch);
    size("diffPatchSize", e.diffPatchSize);
    text("totalPatch", e.totalPatch);
    size("totalPatchSize", e.totalPatchSize);
    text("md5File", e.md5File);
    text("configUrl", e.configUrl);
    text("updateLog", e.updateLog);
    flag("forceUpdate", e.forceUpdate);
    flag("totalUpdate", e.totalUpdate);
    text("diffPatchMd5", e.diffPatchMd5);
    text("configMd5", e.configMd5);
    text("installerMd5", e.installerMd5);
    text("diffPatchSig", e.diffPatchSig);
    text("configSig", e.configSig);
    text("installerSig", e.installerSig);
    text("deltaPatch", e.deltaPatch);
    size("deltaPatchSize", e.deltaPatchSize);
    text("deltaPatchMd5", e.deltaPatchMd5);
    text("deltaPatchSig", e.deltaPatchSig);
    text("deltaPatchBase", e.deltaPatchBase);
    size("configSize", e.configSize);
    size("installerSize", e.installerSize);
    // An entry with nothing set prints as "{}".
    return "{" + parts.join(' ').toStdString() + "}";
}

// Prints as "latestVer=X installer=Y [e1,e2]", leaving out empty top-level fields. A record with
// no entries prints as "[]".
std::string Describe(const UpdateInfo& info) {
    std::string out;
    if (!info.latestVer.isEmpty()) out += "latestVer=" + info.latestVer.toStdString() + " ";
    if (!info.installer.isEmpty()) out += "installer=" + info.installer.toStdString() + " ";
    out += "[";
    for (int i = 0; i < info.patches.size(); ++i) out += (i ? "," : "") + Describe(info.patches[i]);
    return out + "]";
}

// Builds a record with the given latestVer and one otherwise empty entry per version. For example,
// Record("kept", {""}) prints as "latestVer=kept [{}]".
UpdateInfo Record(const QString& latestVer, const QStringList& versions) {
    UpdateInfo info;
    info.latestVer = latestVer;
    for (const QString& version : versions) {
        info.patches.append(UpdateEntry{});
        info.patches.last().version = version;
    }
    return info;
}

}  // namespace

// Each case parses one manifest into a record (empty unless given) and compares the whole
// record after it.
TEST(ParseUpdateInfo, EachManifestGivesItsWholeRecord) {
    // `before` is the record handed to the parser and `after` is the Describe text expected once
    // it returns.
    struct Case {
        const char* name;
        UpdateInfo before;
        const char* json;
        bool ok;
        std::string after;
    };
    // The refused cases start from this non-empty record, so a parser that cleared or half-filled
    // it on failure would change the text.
    const UpdateInfo kept = Record("kept", {""});
    // The expected texts agree with each parsed entry being put at the front, in document order.
    // That gives reverse order, ahead of any entries already present. Sizes are 64-bit: 5000000000
    // and 123456789012 survive. Unknown keys are ignored.
    const Case cases[] = {
        // What is not an object is refused and leaves the record alone.
        {"empty input", kept, "", false, "latestVer=kept [{}]"},
        {"not JSON", kept, "not json", false, "latestVer=kept [{}]"},
        {"an array", kept, "[1,2]", false, "latestVer=kept [{}]"},
        {"cut short", kept, "{\"a\":", false, "latestVer=kept [{}]"},
        {"a text", kept, "\"text\"", false, "latestVer=kept [{}]"},

        {"empty object", {}, "{}", true, "[]"},
        {"entries come in reverse document order",
         {},
         R"({"latestVer":"1.0.3","installer":"setup.pkg","patches":[
            {"version":"1.0.3"},{"version":"1.0.2"},{"version":"1.0.1"}]})",
         true,
         "latestVer=1.0.3 installer=setup.pkg [{version=1.0.1},{version=1.0.2},{version=1.0.3}]"},
        {"entries are added to the record, not put in its place", Record("", {"old"}),
         R"({"patches":[{"version":"new"}]})", true, "[{version=new},{version=old}]"},
        {"every field",
         {},
         R"({"patches":[{
            "version":"2.1.0.7","date":"2026-12-01","installer":"Brevindal 2.1.pkg","diffPatch":"diff.zip",
            "diffPatchSize":123456789012,"totalPatch":"total.zip","totalPatchSize":"42","md5File":"sums.txt",
            "configUrl":"post.sh","updateLog":"修复问题","forceUpdate":true,"totalUpdate":false,
            "diffPatchMd5":"0123456789abcdef0123456789abcdef","configMd5":"c0nf","installerMd5":"1n5t",
            "diffPatchSig":"ZGlmZg==","configSig":"Y29uZg==","installerSig":"aW5zdA==",
            "deltaPatch":"delta_2.1.0.7.bdelta","deltaPatchSize":4096,"deltaPatchMd5":"d3l7",
            "deltaPatchSig":"ZGVsdGE=","deltaPatchBase":"2.1.0.6","configSize":311,"installerSize":"5000000000",
            "unknownKey":[1,2]}]})",
         true,
         "[{version=2.1.0.7 date=2026-12-01 installer=Brevindal 2.1.pkg diffPatch=diff.zip "
         "diffPatchSize=123456789012 totalPatch=total.zip totalPatchSize=42 md5File=sums.txt "
         "configUrl=post.sh updateLog=修复问题 forceUpdate diffPatchMd5=0123456789abcdef0123456789abcdef "
         "configMd5=c0nf installerMd5=1n5t diffPatchSig=ZGlmZg== configSig=Y29uZg== installerSig=aW5zdA== "
         "deltaPatch=delta_2.1.0.7.bdelta deltaPatchSize=4096 deltaPatchMd5=d3l7 deltaPatchSig=ZGVsdGE= "
         "deltaPatchBase=2.1.0.6 configSize=311 installerSize=5000000000}]"},

        // Lenient conversions of single fields.
        {"missing size and flag", {}, R"({"patches":[{"version":"1.0"}]})", true, "[{version=1.0}]"},
        {"number as text, 1 as true",
         {},
         R"({"patches":[{"version":5,"forceUpdate":1}]})",
         true,
         "[{version=5 forceUpdate}]"},
        {"boolean as text, 0 as false",
         {},
         R"({"patches":[{"version":true,"forceUpdate":0}]})",
         true,
         "[{version=true}]"},
        {"null as no text, digit string as size",
         {},
         R"({"patches":[{"version":null,"diffPatchSize":"77"}]})",
         true,
         "[{diffPatchSize=77}]"},
        {"array as no text, bad digits as no size",
         {},
         R"({"patches":[{"version":[1],"diffPatchSize":"7x"}]})",
         true,
         "[{}]"},
        {"object as no text, negative size as none",
         {},
         R"({"patches":[{"version":{},"diffPatchSize":-3}]})",
         true,
         "[{}]"},
        {"boolean size as none, text flag",
         {},
         R"({"patches":[{"diffPatchSize":true,"forceUpdate":"true"}]})",
         true,
         "[{forceUpdate}]"},
        {"size in exponent form, text flag false",
         {},
         R"({"patches":[{"diffPatchSize":1.9e3,"forceUpdate":"false"}]})",
         true,
         "[{diffPatchSize=1900}]"},
        {"a non-object element is an empty entry", {}, R"({"patches":[5]})", true, "[{}]"},
        {"a non-object element keeps its place",
         {},
         R"({"patches":[{"version":"3"},5,{"version":"1","totalUpdate":true}]})",
         true,
         "[{version=1 totalUpdate},{},{version=3}]"},

        {"patches that is an object", {}, R"({"patches":{"version":"1"}})", true, "[]"},
        {"patches that is a text", {}, R"({"patches":"1.0"})", true, "[]"},
        {"top-level number and boolean as text",
         {},
         R"({"latestVer":12,"installer":false})",
         true,
         "latestVer=12 installer=false []"},
    };
    // Each case copies its own `before`, so one case's output never feeds the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateInfo info = c.before;
        // Both the result and the record are checked, so a refused parse that still wrote fields
        // would fail.
        EXPECT_EQ(UpdateUtility::ParseUpdateInfo(QByteArray(c.json), info), c.ok);
        EXPECT_EQ(Describe(info), c.after);
    }
}

// Updaters in the field read an entry by the keys they know: the delta keys change nothing of
// what they read, so they go on with the full-file patch. (The entry is one publish_patch
// writes; the reader is the parser as it was before the delta keys, which read the same keys
// as today's minus those five.)
TEST(ParseUpdateInfo, DeltaKeysLeaveEverythingElseOfTheEntryAsItWas) {
    // An entry carrying all five delta keys next to the full-file patch keys.
    const QByteArray withDelta = R"({"latestVer":"2.1.0.0","patches":[{
        "version":"2.1.0.0","date":"2026-12-16","diffPatch":"patch_2.1.0.0.zip","diffPatchSize":2701533,
        "diffPatchMd5":"662b56589f6c3510107cc39078cd0fbd","diffPatchSig":"c2ln","forceUpdate":false,
        "totalUpdate":false,"updateLog":"","deltaPatch":"delta_2.1.0.0.bdelta","deltaPatchSize":1731,
        "deltaPatchMd5":"2aca5b4f557ea5c821299b3068a8ec16","deltaPatchSig":"ZGVsdGE=","deltaPatchBase":"2.0.0.0"}]})";
    // Builds the same document with the five delta keys removed, so the two parses differ only by
    // those keys.
    QJsonObject root = QJsonDocument::fromJson(withDelta).object();
    QJsonArray patches = root.value("patches").toArray();
    QJsonObject entry = patches.at(0).toObject();
    // take() returns an undefined value when the key is absent. The assertion therefore proves
    // each constant names a key in the text; otherwise the comparison below would pass without
    // removing anything.
    for (const QString& key :
         {Vesk::DELTA_PATCH_SECTION, Vesk::DELTA_PATCH_SIZE_SECTION, Vesk::DELTA_PATCH_MD5_SECTION,
          Vesk::DELTA_PATCH_SIG_SECTION, Vesk::DELTA_PATCH_BASE_SECTION})
        ASSERT_EQ(entry.take(key).isUndefined(), false) << key.toStdString();
    // QJsonObject and QJsonArray are values, so the edited entry and array must be written back
    // into their parents before serialising.
    patches.replace(0, entry);
    root.insert("patches", patches);

    UpdateInfo with;
    UpdateInfo without;
    ASSERT_TRUE(UpdateUtility::ParseUpdateInfo(withDelta, with));
    ASSERT_TRUE(UpdateUtility::ParseUpdateInfo(QJsonDocument(root).toJson(), without));
    UpdateEntry known = with.patches.at(0);
    EXPECT_EQ(known.deltaPatch, "delta_2.1.0.0.bdelta");
    EXPECT_EQ(known.deltaPatchBase, "2.0.0.0");
    // With the delta fields cleared by hand, the entry parsed with delta keys must equal the one
    // parsed without them.
    known.deltaPatch.clear();
    known.deltaPatchSize = 0;
    known.deltaPatchMd5.clear();
    known.deltaPatchSig.clear();
    known.deltaPatchBase.clear();
    EXPECT_EQ(Describe(known), Describe(without.patches.at(0)));
    // Pins the text itself, so a parser that lost the same field from both parses still fails. The
    // empty updateLog and the false flags print as nothing.
    EXPECT_EQ(Describe(without.patches.at(0)),
              "{version=2.1.0.0 date=2026-12-16 diffPatch=patch_2.1.0.0.zip diffPatchSize=2701533 "
              "diffPatchMd5=662b56589f6c3510107cc39078cd0fbd diffPatchSig=c2ln}");
    QString why;
    // The delta keys do not disturb the order check of a single-entry record.
    EXPECT_TRUE(UpdateUtility::CheckVersionOrder(with, why)) << why.toStdString();
}

TEST(CompareVersion, Table) {
    struct Case {
        const char* lhs;
        const char* rhs;
        int expected;
    };
    // "1.+2" reads its second part as 2, which is greater than 1. The empty string is one empty
    // part and so equals "0".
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
    // Each pair is checked in the given direction only; the table holds its own reversed pairs
    // where needed.
    for (const Case& c : cases) {
        EXPECT_EQ(UpdateUtility::CompareVersion(c.lhs, c.rhs), c.expected) << c.lhs << " vs " << c.rhs;
    }
}

// file_info entries keep their document order.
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

// An empty file_info is refused, but the three top-level texts are already filled by then. Callers
// cannot assume the record is untouched after a refusal.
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
        // Unlike the update manifest, texts here must be JSON strings: a number gives an empty
        // text. A non-object element still becomes an empty file entry, and the parse succeeds.
        Vesk::HotfixInfo info;
        EXPECT_TRUE(UpdateUtility::ParseHotfixInfo(
            R"({"target_version":2,"file_info":[{"file_name":7,"file_md5":"x"},3]})", info));
        EXPECT_TRUE(info.targetVersion.isEmpty());
        ASSERT_EQ(info.fileInfo.size(), 2);
        EXPECT_TRUE(info.fileInfo[0].fileName.isEmpty());
        EXPECT_EQ(info.fileInfo[0].fileMd5, "x");
        EXPECT_TRUE(info.fileInfo[1].fileName.isEmpty());
    }
    // Refused: empty or truncated input, no file_info, a file_info that is an object, and a
    // top-level array.
    for (const char* bad : {"", "{", R"({"target_version":"1"})", R"({"file_info":{}})", "[1]"}) {
        Vesk::HotfixInfo info;
        EXPECT_FALSE(UpdateUtility::ParseHotfixInfo(QByteArray(bad), info)) << bad;
    }
}

// The base addresses must end with '/', since file names are appended to them.
TEST(DeploymentSettings, BaseAddressesEndWithTheirPaths) {
    EXPECT_TRUE(Vesk::UPDATE_BASE_URL_MAC.endsWith("client/brevindal-mac/"));
    EXPECT_TRUE(Vesk::UPDATE_BASE_URL_WINDOWS.endsWith("client/brevindal-pc/"));
    EXPECT_TRUE(Vesk::HOTFIX_UPDATE_BASE_URL_WINDOWS_TEST.endsWith("client/brevindal-pc/hotfix/"));
    EXPECT_TRUE(Vesk::HOTFIX_UPDATE_BASE_URL_WINDOWS_TEST.startsWith("https://"));
}

namespace {

// One StartDetached call, kept as program, arguments and working directory.
struct StartRecord {
    QString program;
    QStringList args;
    QString workDir;
};

// Replaces process launching: StartDetached only records the call and reports success, and
// OpenWithSystem always fails.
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
    // Gives each test its own value in the scope variable before any single-instance object is
    // made. The recorder is installed so StartMainProc's launch is captured instead of run.
    void SetUp() override {
        qputenv("BREVINDAL_INSTANCE_SCOPE", QByteArray::fromStdString(testsupport::unique_name("startmain")));
        Vesk::Platform::SetInstance(&recorder);
    }
    // The recorder is a member that outlives TearDown, but the global pointer is cleared first so
    // nothing calls it later. Destroying the single-instance object lets the next test start with
    // no client registered.
    void TearDown() override {
        Vesk::Platform::SetInstance(nullptr);
        Vesk::SingleApplication::DestroySingleApp();
    }
    RecordingPlatform recorder;
};

}  // namespace

// The program path is the given directory followed by "brevindal", so the directory must end with
// '/'. The client is told "noCheckUpdate=1" and starts in that directory.
TEST_F(StartMainProcTest, StartsTheClientWhenItDoesNotRun) {
    ASSERT_FALSE(Vesk::AppChannel::IsAppRunning(Vesk::MAIN_APP_IDENTIFIER));
    UpdateUtility::StartMainProc("/Applications/Brevindal.app/Contents/MacOS/");
    ASSERT_EQ(recorder.starts.size(), 1);
    EXPECT_EQ(recorder.starts[0].program, "/Applications/Brevindal.app/Contents/MacOS/brevindal");
    EXPECT_EQ(recorder.starts[0].args, QStringList{"noCheckUpdate=1"});
    EXPECT_EQ(recorder.starts[0].workDir, "/Applications/Brevindal.app/Contents/MacOS/");
}

// Registers the client identifier in this process, so StartMainProc finds a client running.
TEST_F(StartMainProcTest, RaisesARunningClientInsteadOfStartingAnother) {
    Vesk::SingleApplication* client = Vesk::SingleApplication::CreateSingleApp(Vesk::MAIN_APP_IDENTIFIER);
    ASSERT_NE(client, nullptr);
    // isRunning() being false means this object is the first holder of the identifier, the one
    // that receives messages.
    ASSERT_FALSE(client->isRunning());
    QStringList received;
    QObject::connect(client, &Vesk::SingleApplication::messageAvailable,
                     [&received](const QString& message) { received.append(message); });

    UpdateUtility::StartMainProc("/opt/brevindal/");

    // The message arrives asynchronously, so events are pumped in 50 ms slices for up to 20
    // seconds.
    const QDeadlineTimer deadline(20000);
    while (received.isEmpty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(received, QStringList{"app_show"});
    // Showing the running client replaces launching a second one.
    EXPECT_TRUE(recorder.starts.isEmpty());
}
