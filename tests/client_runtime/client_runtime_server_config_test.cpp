// Server environment selection: presets, the "config" file grammar and the INI store.
// Deployment hosts come from the BREVINDAL_* variables this test is registered with.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <thread>

#include "AvailableServerConfig.h"
#include "QtPrinters.h"
#include "ServerConfig.h"
#include "TestSupport.h"

using Vesk::AvailableServerConfig;
using Vesk::ServerConfig;

namespace {

// Checks how ServerConfig picks a server environment: from SetEnv, from a "config" file in the
// application data folder, or production (PD) when there is no file, and what every getter then
// returns. Each preset is written as a View, and ExpectView compares all getters against it. When
// a View's course base is empty, ExpectView reads the course base from AvailableServerConfig's
// current entry, so PD follows the availability list on every call. The fixture fixes the data
// folder and deletes "config" and "configIni" around each case. The last test reruns these cases
// in a child with a temporary HOME and checks that the files seeded there survive.
const QString PD_LIST_FIRST = QStringLiteral("https://api.t.brevindal.example:9667/");
// The PD availability list holds these two hosts with the first one listed twice, as
// UsableServiceHostsOnlyForListedHosts shows.
const QString PD_LIST_SECOND = QStringLiteral("http://192.0.2.77:9668/");
// VIP, draw-guess and tug-of-war bases each come in a PD and an RD form, and a preset may mix
// them: DEV expects the RD VIP form but the PD draw form.
const QString VIP_PD = QStringLiteral("http://www.t.brevindal.example/price-service");
const QString VIP_RD = QStringLiteral("http://www.rd.t.brevindal.example/price-service");
const QString DRAW_PD = QStringLiteral("http://game.t.brevindal.example/index.html?");
const QString DRAW_RD = QStringLiteral("http://game.rd.t.brevindal.example/index.html?");
const QString TUG_PD = QStringLiteral("http://game.t.brevindal.example/");
const QString TUG_RD = QStringLiteral("http://game.rd.t.brevindal.example/");

// The five keys that give explicit addresses. With ENV=PD or an unknown ENV they replace PD's
// addresses, while a known non-PD preset wins over them. When one line of the five is spoiled by a
// second '=', the other four are not applied either: that case expects plain PD_VIEW.
const char FIVE_HOSTS[] =
    "HTTP_COURSE_SERVICE_HOST=https://course.local.brevindal.example:1/\n"
    "WS_COURSE_SERVICE_HOST=ws.local.brevindal.example:2/\n"
    "HTTP_ROOM_SERVICE_HOST=http://room.local.brevindal.example:3/\n"
    "NETDISK_SERVICE_NAME=local_disk\n"
    "NETDISK_SERVICE_UPLOAD_ENV=local\n";

// Everything a reader of ServerConfig can see. An empty course base stands for
// "the current entry of the availability list".
struct View {
    ServerConfig::ServerEnv env;
    QString envStr;
    QString course;
    QString ws;
    QString room;
    QString serviceName;
    QString uploadEnv;
    QString vip;
    QString draw;
    QString tug;
};

const View DEV_VIEW{ServerConfig::DEV,
                    "DEV",
                    "https://10.9.8.7:13667/",
                    "10.9.8.7:3669/",
                    "http://10.9.8.7:5601/",
                    "dorvane_netdisk02",
                    "test",
                    VIP_RD,
                    DRAW_PD,
                    TUG_PD};
const View TEST_VIEW{ServerConfig::TEST,
                     "TEST",
                     "https://10.9.8.7:9667/",
                     "10.9.8.7:9669/",
                     "http://10.9.8.7:8601/",
                     "dorvane_netdisk",
                     "test",
                     VIP_RD,
                     DRAW_PD,
                     TUG_PD};
const View RD_VIEW{ServerConfig::RD,
                   "RD",
                   "https://rd.t.brevindal.example:9667/",
                   "rd.t.brevindal.example:9669/",
                   "http://rd.t.brevindal.example:8600/",
                   "dorvane_netdisk",
                   "rd",
                   VIP_RD,
                   DRAW_RD,
                   TUG_RD};
// PD has no fixed course base, so its five REST interfaces follow the availability list, while its
// websocket and room hosts are fixed.
const View PD_VIEW{ServerConfig::PD,
                   "PD",
                   "",
                   "api.t.brevindal.example:9669/",
                   "http://api.t.brevindal.example:8600/",
                   "quenti_netdisk_pd",
                   "pd",
                   VIP_PD,
                   DRAW_PD,
                   TUG_PD};
// Unlike the other presets, the websocket host has no trailing slash, and the room host is RD's.
const View ALIYUN_VIEW{ServerConfig::ALIYUNTEST,
                       "ALIYUNTEST",
                       "https://cloudtest.t.brevindal.example:9667/",
                       "cloudtest.t.brevindal.example:9670",
                       "http://rd.t.brevindal.example:8600/",
                       "dorvane_netdisk_aliyun_test",
                       "rd",
                       VIP_RD,
                       DRAW_PD,
                       TUG_PD};
// PD environment with the five explicit addresses of FIVE_HOSTS.
const View LOCAL_VIEW{ServerConfig::PD,
                      "PD",
                      "https://course.local.brevindal.example:1/",
                      "ws.local.brevindal.example:2/",
                      "http://room.local.brevindal.example:3/",
                      "local_disk",
                      "local",
                      VIP_PD,
                      DRAW_PD,
                      TUG_PD};

// The five REST interfaces are the course base plus a fixed path, and GetLogUploadEnv and
// GetSensityWordUrl are expected to be the same in every environment. The base is taken from the
// list at call time, so a caller that rotates the list must compare after rotating.
void ExpectView(const ServerConfig& cfg, const View& v, const std::string& context) {
    SCOPED_TRACE(context);
    const QString base =
        v.course.isEmpty() ? AvailableServerConfig::Get()->currentAvailableCourseService() : v.course;
    EXPECT_EQ(cfg.GetEnv(), v.env);
    EXPECT_EQ(cfg.GetEnvStr(), v.envStr);
    EXPECT_EQ(cfg.GetBackEndServiceHost(), base);
    EXPECT_EQ(cfg.GetCourseServiceInterface(), base + "api/v1/course/");
    EXPECT_EQ(cfg.GetUserServiceInterface(), base + "api/v1/user/");
    EXPECT_EQ(cfg.GetNetdiskServiceInterface(), base + "api/v1/netdisk/");
    EXPECT_EQ(cfg.GetStatisticServiceInterface(), base + "api/v1/statics/new_event");
    EXPECT_EQ(cfg.GetScoreServiceInterface(), base + "api/v1/score/");
    EXPECT_EQ(cfg.GetWSCourseServiceHost(), v.ws);
    EXPECT_EQ(cfg.GetRoomServiceHost(), v.room);
    EXPECT_EQ(cfg.GetNetDiskServiceName(), v.serviceName);
    EXPECT_EQ(cfg.GetNetDiskUploadEnv(), v.uploadEnv);
    EXPECT_EQ(cfg.GetLogUploadEnv(), QStringLiteral("pd"));
    EXPECT_EQ(cfg.GetSensityWordUrl(),
              QStringLiteral("https://cdn.t.brevindal.example/client/sensi_words.txt"));
    EXPECT_EQ(cfg.GetVipUrl(), v.vip);
    EXPECT_EQ(cfg.GetDrawGuessHostBase(), v.draw);
    EXPECT_EQ(cfg.GetTugOfWarHostBase(), v.tug);
}

class ServerConfigTest : public ::testing::Test {
protected:
    // The application name fixes AppDataLocation, where the config file is read and configIni is
    // kept. Both files are removed so no case sees another case's file.
    void SetUp() override {
        QCoreApplication::setApplicationName(QStringLiteral("Brevindal"));
        dir_ = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // With an empty location the paths below would become "/config" and "/configIni" at the
        // filesystem root.
        ASSERT_FALSE(dir_.isEmpty());
        ASSERT_TRUE(QDir().mkpath(dir_));
        QFile::remove(dir_ + "/config");
        QFile::remove(dir_ + "/configIni");
    }
    void TearDown() override {
        QFile::remove(dir_ + "/config");
        QFile::remove(dir_ + "/configIni");
    }
    // Truncates so each call replaces the whole file. Cases write it before constructing the
    // ServerConfig they check.
    void WriteConfig(const QByteArray& content) {
        QFile file(dir_ + "/config");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
    }

    QString dir_;
};

// No file means PD, whose course base is the list's first entry.
TEST_F(ServerConfigTest, WithoutConfigFileProductionIsUsed) {
    ServerConfig cfg;
    ExpectView(cfg, PD_VIEW, "no file");
    EXPECT_EQ(cfg.GetBackEndServiceHost(), PD_LIST_FIRST);
    ExpectView(*ServerConfig::GetInstance(), PD_VIEW, "instance");
}

// One configuration for the whole process: an environment chosen through one call is seen
// through every later one, on any thread.
TEST_F(ServerConfigTest, GetInstanceIsOneObjectForTheWholeProcess) {
    ServerConfig* first = ServerConfig::GetInstance();
    ASSERT_NE(first, nullptr);
    // The process-wide object is copied so its environment can be restored at the end, because
    // other cases read it through GetInstance and expect PD.
    const ServerConfig saved = *first;
    first->SetEnv(ServerConfig::DEV);
    ExpectView(*ServerConfig::GetInstance(), DEV_VIEW, "next call");
    ServerConfig* fromThread = nullptr;
    // Starts at PD so the check below fails if the thread body never ran.
    ServerConfig::ServerEnv envOnThread = ServerConfig::PD;
    // join makes the main thread wait until the thread has written both captured variables, so
    // reading them afterwards needs no lock.
    std::thread([&] {
        fromThread = ServerConfig::GetInstance();
        envOnThread = fromThread->GetEnv();
    }).join();
    EXPECT_EQ(fromThread, first);
    EXPECT_EQ(envOnThread, ServerConfig::DEV);
    *first = saved;
}

// Marking the current entry unavailable moves the list to the next entry, and an existing
// ServerConfig picks that up on its next call without being rebuilt.
TEST_F(ServerConfigTest, CourseBaseFollowsTheAvailabilityListAtEachCall) {
    ServerConfig cfg;
    AvailableServerConfig* list = AvailableServerConfig::Get();
    ASSERT_EQ(list->currentAvailableCourseService(), PD_LIST_FIRST);
    list->setCurrentUnavailable(PD_LIST_FIRST);
    EXPECT_EQ(cfg.GetBackEndServiceHost(), PD_LIST_SECOND);
    EXPECT_EQ(cfg.GetUserServiceInterface(), PD_LIST_SECOND + "api/v1/user/");
    // Two more rotations restore the starting order for the other tests.
    list->setCurrentUnavailable(PD_LIST_SECOND);
    list->setCurrentUnavailable(PD_LIST_FIRST);
    // Rotation does not remove entries: the full list still has the first host twice.
    EXPECT_EQ(list->allAvailableCourseService(), (QStringList{PD_LIST_FIRST, PD_LIST_SECOND, PD_LIST_FIRST}));
}

// Every preset is checked twice: set directly with no file present, and chosen through a
// lower-case ENV line in the file.
TEST_F(ServerConfigTest, EachPresetFromSetEnvAndFromTheConfigFile) {
    struct Case {
        const char* fileValue;
        View view;
    };
    const Case cases[] = {
        {"dev", DEV_VIEW}, {"test", TEST_VIEW}, {"rd", RD_VIEW}, {"pd", PD_VIEW}, {"aliyuntest", ALIYUN_VIEW},
    };
    for (const Case& c : cases) {
        {
            // Removed so the previous iteration's file cannot affect the SetEnv check.
            QFile::remove(dir_ + "/config");
            ServerConfig cfg;
            cfg.SetEnv(c.view.env);
            ExpectView(cfg, c.view, std::string("SetEnv ") + c.fileValue);
        }
        WriteConfig(QByteArray("ENV=") + c.fileValue + "\n");
        ServerConfig fromFile;
        ExpectView(fromFile, c.view, std::string("config ENV=") + c.fileValue);
    }
}

// Taken together, the cases show these rules. Spaces around '=' and after the value are stripped,
// and so are CR line ends. The later ENV wins. Lines starting with "//", and lines with no '=' or
// with two, are skipped. A NUL at a line start stops reading. A last line without a newline is
// still read.
TEST_F(ServerConfigTest, ConfigFileGrammar) {
    struct Case {
        const char* name;
        QByteArray content;
        View view;
    };
    const Case cases[] = {
        {"spaces around = and after the value", "ENV = test \n", TEST_VIEW},
        {"CR LF endings", "// local setup\r\nENV=rd\r\n", RD_VIEW},
        {"later entry replaces earlier", "ENV=dev\nENV=rd\n", RD_VIEW},
        {"ENV preset beats the five hosts", QByteArray("ENV=rd\n") + FIVE_HOSTS, RD_VIEW},
        {"upper-case PD with the five hosts", QByteArray("ENV=PD\n") + FIVE_HOSTS, LOCAL_VIEW},
        {"upper-case PD alone", "ENV=PD\n", PD_VIEW},
        {"unknown ENV with the five hosts", QByteArray(FIVE_HOSTS) + "ENV=staging\n", LOCAL_VIEW},
        {"line with two = is ignored", "ENV=test\nENV=dev=1\n", TEST_VIEW},
        {"host line with two = is ignored",
         QByteArray(FIVE_HOSTS)
             .replace("https://course.local.brevindal.example:1/",
                      "https://course.local.brevindal.example:1/?a=b"),
         PD_VIEW},
        {"comment line is ignored even with =", "//ENV=dev\n", PD_VIEW},
        {"line without = is ignored", "ENV\nrd\n", PD_VIEW},
        {"NUL at a line start ends the file", QByteArray("ENV=rd\n") + '\0' + "ENV=dev\nENV=dev\n", RD_VIEW},
        {"last line without terminator", "ENV=aliyuntest", ALIYUN_VIEW},
        {"empty file", "", PD_VIEW},
    };
    for (const Case& c : cases) {
        // Each case overwrites the whole file and builds a fresh ServerConfig, so one case's
        // settings cannot reach the next.
        WriteConfig(c.content);
        ServerConfig cfg;
        ExpectView(cfg, c.view, c.name);
    }
}

// An empty value is kept as empty and does not fall back to the preset, and the other keys of the
// five are still applied, as the websocket host shows.
TEST_F(ServerConfigTest, EmptyHostValuesAreTakenAsGiven) {
    WriteConfig(QByteArray(FIVE_HOSTS).replace("local_disk", "") + "NETDISK_SERVICE_UPLOAD_ENV=\n");
    ServerConfig cfg;
    EXPECT_EQ(cfg.GetNetDiskServiceName(), QString());
    EXPECT_EQ(cfg.GetNetDiskUploadEnv(), QString());
    EXPECT_EQ(cfg.GetWSCourseServiceHost(), QStringLiteral("ws.local.brevindal.example:2/"));
}

// The PD preset sets no course base, so after DEV the base DEV stored stays and PD stops following
// the availability list, while every other field takes PD's value.
TEST_F(ServerConfigTest, SetEnvNeverClearsAMember) {
    ServerConfig cfg;
    cfg.SetEnv(ServerConfig::DEV);
    cfg.SetEnv(ServerConfig::PD);
    View pdAfterDev = PD_VIEW;
    pdAfterDev.course = DEV_VIEW.course;
    ExpectView(cfg, pdAfterDev, "PD after DEV");
}

// CONFIG, and numbers outside the named presets, change only GetEnv and GetEnvStr, which gives "?"
// for the unnamed ones. The VIP URL takes its RD form, as for every non-PD preset, and the other
// getters keep what the constructor gave.
TEST_F(ServerConfigTest, ValuesWithoutPresetOnlyChangeTheEnvironment) {
    struct Case {
        int value;
        const char* text;
    };
    const Case cases[] = {{ServerConfig::CONFIG, "CONFIG"}, {0, "?"}, {7, "?"}, {-1, "?"}};
    for (const Case& c : cases) {
        ServerConfig cfg;
        cfg.SetEnv(static_cast<ServerConfig::ServerEnv>(c.value));
        View view = PD_VIEW;
        view.env = static_cast<ServerConfig::ServerEnv>(c.value);
        view.envStr = c.text;
        view.vip = VIP_RD;
        ExpectView(cfg, view, c.text);
    }
}

// The whole availability list, duplicates included, comes back when the host is one of its
// entries. Any other host, and an empty string, gives an empty list.
TEST_F(ServerConfigTest, UsableServiceHostsOnlyForListedHosts) {
    ServerConfig cfg;
    const QStringList all{PD_LIST_FIRST, PD_LIST_SECOND, PD_LIST_FIRST};
    EXPECT_EQ(cfg.GetUsableServiceHost(PD_LIST_FIRST), all);
    EXPECT_EQ(cfg.GetUsableServiceHost(PD_LIST_SECOND), all);
    EXPECT_TRUE(cfg.GetUsableServiceHost(QStringLiteral("https://rd.t.brevindal.example:9667/")).isEmpty());
    EXPECT_TRUE(cfg.GetUsableServiceHost(QString()).isEmpty());
}

// Values are saved in configIni in the data folder and read back as whole-string integers:
// negative numbers parse, while letters, trailing letters and keys never saved give 0. The writer
// goes out of scope first and a separate object reads the values back.
TEST_F(ServerConfigTest, IniStoreReadsBackIntegers) {
    struct Case {
        const char* key;
        const char* saved;
        int read;
    };
    const Case cases[] = {
        {"volume", "42", 42}, {"offset", "-7", -7}, {"name", "abc", 0}, {"mixed", "12ab", 0}};
    {
        ServerConfig writer;
        for (const Case& c : cases) writer.SaveIniConfig(c.key, c.saved);
    }
    EXPECT_TRUE(QFile::exists(dir_ + "/configIni"));
    ServerConfig reader;
    for (const Case& c : cases) EXPECT_EQ(reader.GetIniConfig(c.key), c.read) << c.key;
    EXPECT_EQ(reader.GetIniConfig(QStringLiteral("never_saved")), 0);
    // Saving again replaces the earlier value of the same key.
    reader.SaveIniConfig(QStringLiteral("volume"), QStringLiteral("5"));
    EXPECT_EQ(reader.GetIniConfig(QStringLiteral("volume")), 5);
}

// The fixture above removes and writes the data folder's "config" and "configIni". Run by
// hand, in a shell whose HOME is a real installation's, it must leave that installation's
// files alone: this binary runs its own ServerConfigTest cases with such a HOME.
TEST(UserFilesTest, ServerConfigTestsLeaveTheFilesOfTheirHomeAlone) {
    testsupport::TempDir home;
    const QString data = QString::fromStdString(home.path()) + "/.local/share/Brevindal";
    ASSERT_TRUE(QDir().mkpath(data));
    const QByteArray config = "ENV=rd\n// the user's own choice\n";
    const QByteArray settings = "[General]\nvolume=17\n";
    ASSERT_TRUE(testsupport::write_file((data + "/config").toStdString(), config.toStdString()));
    ASSERT_TRUE(testsupport::write_file((data + "/configIni").toStdString(), settings.toStdString()));

    // With the XDG variables removed, HOME alone decides the data folder, so the child's folder is
    // the seeded .local/share one.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.path()));
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) env.remove(name);
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // /proc/self/exe is this test binary, and the filter limits the child to the fixture's cases.
    child.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--gtest_filter=ServerConfigTest.*")});
    ASSERT_TRUE(child.waitForStarted(30000));
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    // The cases really ran (and passed) in the child: a child that never got to them would
    // leave the files alone too.
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << output.constData();
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    EXPECT_TRUE(output.contains("[       OK ] ServerConfigTest.EachPresetFromSetEnvAndFromTheConfigFile"))
        << output.constData();
    EXPECT_TRUE(output.contains("[       OK ] ServerConfigTest.IniStoreReadsBackIntegers"))
        << output.constData();

    // Both seeded files are compared byte for byte with what was written before the child ran.
    EXPECT_EQ(testsupport::read_file((data + "/config").toStdString()), config.toStdString());
    EXPECT_EQ(testsupport::read_file((data + "/configIni").toStdString()), settings.toStdString());
}

}  // namespace
