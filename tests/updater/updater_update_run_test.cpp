// The update run without a window or a server: its table of transitions (and the README's
// diagram of it), the bundle paths it derives, and the check and decision on local manifests.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "../client_runtime/MessageLog.h"
#include "Locale.h"
#include "TestSupport.h"
#include "UpdateRun.h"

using Vesk::UpdateRun;
using State = UpdateRun::State;

// Resources of the static core library must be registered by name, outside any namespace.
static void InitLocaleResources() {
    Q_INIT_RESOURCE(updater_locale);
}

namespace {

void Prepare() {
    static bool done = false;
    if (done) return;
    done = true;
    InitLocaleResources();
    Vesk::Locale::GetInstance()->Init(QStringLiteral(":/Updater/Resources/Locales/zh-CN.txt"));
    // The run ends its process when it starts the client: never expected here.
    UpdateRun::SetExitHookForTest([] {
        std::fprintf(stderr, "the update run ended the test process\n");
        std::fflush(nullptr);
        std::_Exit(1);
    });
}

QVector<State> AllStates() {
    QVector<State> states;
    const QMetaEnum meta = QMetaEnum::fromType<State>();
    for (int i = 0; i < meta.keyCount(); ++i) states << static_cast<State>(meta.value(i));
    return states;
}

QString Edge(State from, State to) {
    return UpdateRun::StateName(from) + QStringLiteral(" --> ") + UpdateRun::StateName(to);
}

// ---- the table of transitions ------------------------------------------------------

TEST(UpdateRunTable, EveryStateIsReachedFromIdleAndOnlyTheEndsHaveNoWayOut) {
    const auto& table = UpdateRun::Transitions();
    QSet<QString> edges;
    for (const auto& t : table) {
        EXPECT_FALSE(edges.contains(Edge(t.from, t.to))) << "listed twice: " << Edge(t.from, t.to).toStdString();
        edges.insert(Edge(t.from, t.to));
        EXPECT_TRUE(t.why && *t.why) << Edge(t.from, t.to).toStdString();
    }
    std::set<State> reached{State::Idle};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& t : table) {
            if (reached.count(t.from) && !reached.count(t.to)) {
                reached.insert(t.to);
                grew = true;
            }
        }
    }
    const std::set<State> ends{State::InstallerOpened, State::ClientStarted, State::Closed};
    for (const State s : AllStates()) {
        SCOPED_TRACE(UpdateRun::StateName(s).toStdString());
        EXPECT_TRUE(reached.count(s));
        bool wayOut = false;
        for (const auto& t : table) wayOut = wayOut || t.from == s;
        EXPECT_EQ(wayOut, !ends.count(s));
    }
}

// The README's picture of a run is the table: every state and edge of the class is drawn,
// and nothing is drawn that the class does not do.
TEST(UpdateRunTable, ReadmeDiagramHasExactlyTheTablesEdges) {
    QFile readme(QString::fromStdString(testsupport::env("BREVINDAL_SOURCE_DIR")) + "/README.md");
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly | QIODevice::Text)) << readme.fileName().toStdString();
    const QStringList lines = QString::fromUtf8(readme.readAll()).split('\n');
    int at = lines.indexOf(QStringLiteral("## One update run, as states"));
    ASSERT_GE(at, 0) << "no section \"One update run, as states\"";
    while (at < lines.size() && lines.at(at).trimmed() != QLatin1String("```mermaid")) ++at;
    ASSERT_LT(at, lines.size()) << "no mermaid block in the section";
    QSet<QString> drawn;
    const QRegularExpression edge(QStringLiteral("^\\s*(\\[\\*\\]|\\w+)\\s*-->\\s*(\\[\\*\\]|\\w+)\\s*(:.*)?$"));
    for (++at; at < lines.size() && lines.at(at).trimmed() != QLatin1String("```"); ++at) {
        const auto m = edge.match(lines.at(at));
        if (!m.hasMatch() || m.captured(1) == "[*]" || m.captured(2) == "[*]") continue;
        drawn.insert(m.captured(1) + " --> " + m.captured(2));
    }
    QSet<QString> listed;
    for (const auto& t : UpdateRun::Transitions()) listed.insert(Edge(t.from, t.to));
    QStringList missing = (listed - drawn).values();
    QStringList extra = (drawn - listed).values();
    missing.sort();
    extra.sort();
    EXPECT_TRUE(missing.isEmpty()) << "not in the README's diagram:\n" << missing.join('\n').toStdString();
    EXPECT_TRUE(extra.isEmpty()) << "in the diagram, not in the run:\n" << extra.join('\n').toStdString();
}

// ---- one run on local files ----------------------------------------------------------

class UpdateRunLocal : public ::testing::Test {
protected:
    void SetUp() override {
        Prepare();
        root = QString::fromStdString(tmp.path());
        appDir = root + "/Brevindal.app/Contents/MacOS/";
        QDir().mkpath(appDir);
        QDir().mkpath(root + "/Brevindal.app/Contents/Resources");
        manifest = root + "/update_info.json";
    }
    void WriteVersion(const char* version) {
        QFile f(root + "/Brevindal.app/Contents/Resources/version");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(version);
    }
    // Entries newest first, each {version, forceUpdate}; nothing to fetch in any.
    void WriteManifest(const QList<QPair<QString, bool>>& entries) {
        QJsonArray patches;
        for (const auto& e : entries)
            patches.append(QJsonObject{{"version", e.first}, {"diffPatchSize", 0}, {"forceUpdate", e.second}});
        QFile f(manifest);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(QJsonObject{{"latestVer", entries.isEmpty() ? QString() : entries.first().first},
                                          {"patches", patches}})
                    .toJson());
    }
    UpdateRun& Open(const QString& dir = QString()) {
        run = std::make_unique<UpdateRun>(dir.isEmpty() ? appDir : dir, manifest);
        QObject::connect(run.get(), &UpdateRun::sig_stateChanged,
                         [this](State from, State to) { taken << Edge(from, to); });
        return *run;
    }

    testsupport::TempDir tmp;
    QString root, appDir, manifest;
    std::unique_ptr<UpdateRun> run;
    QStringList taken;
};

TEST_F(UpdateRunLocal, QuotedAppDirWorksLikeBarePath) {
    WriteVersion("1.0.0.0");
    UpdateRun& r = Open("\"" + appDir + "\"");
    EXPECT_EQ(r.InstallPath(), appDir);
    EXPECT_EQ(r.LocalVersion(), QStringLiteral("1.0.0.0"));
    EXPECT_EQ(r.GetState(), State::Idle);
    EXPECT_EQ(r.VersionFile(), appDir + "../Resources/version");
    EXPECT_TRUE(r.PatchDir().endsWith("/update/update_patch/"));
    EXPECT_TRUE(QDir(r.PatchDir()).exists());
}

// appDir with or without its trailing separator names the same bundle.
TEST_F(UpdateRunLocal, AppDirWithoutTrailingSlashWorksLikeWithOne) {
    WriteVersion("1.0.0.0");
    QString bare = appDir;
    while (bare.endsWith('/')) bare.chop(1);
    for (const QString& dir : {bare, "\"" + bare + "\""}) {
        SCOPED_TRACE(dir.toStdString());
        UpdateRun& r = Open(dir);
        EXPECT_EQ(r.InstallPath(), appDir);
        EXPECT_EQ(r.VersionFile(), appDir + "../Resources/version");
        EXPECT_EQ(r.LocalVersion(), QStringLiteral("1.0.0.0"));
    }
}

// A manifest that cannot be used is a check failure whose log line says why.
TEST_F(UpdateRunLocal, UnusableManifestIsLoggedWithTheReason) {
    const struct {
        const char* name;
        const char* content;  // null: no file
        const char* reason;
    } cases[] = {
        {"missing", nullptr, "cannot be read"},
        {"not JSON", "{\"patches\": [1, 2,", "at offset 18"},
        {"root not an object", "[1, 2, 3]", "not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(manifest);
        if (c.content) {
            QFile f(manifest);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.content);
        }
        UpdateRun& r = Open();
        MessageLog log;
        r.Check();
        EXPECT_EQ(r.GetState(), State::CheckFailed);
        bool found = false;
        for (const LoggedMessage& m : log.messages()) {
            found =
                found || (m.type == QtCriticalMsg && m.text.contains(manifest) && m.text.contains(c.reason));
        }
        EXPECT_TRUE(found) << log.texts().join('\n').toStdString();
    }
}

// The decision on local manifests. Entries are in document order; every entry without a
// patch or script is skipped, so a run that begins ends in Succeeded without any download.
struct DecisionCase {
    const char* name;
    const char* localVersion;  // null: no version file
    QList<QPair<QString, bool>> entries;
    int curIndex;
    State outcome;
};

void PrintTo(const DecisionCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateRunDecision : public UpdateRunLocal, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(UpdateRunDecision, PicksFirstNewerEntryAndOffersOrBegins) {
    const DecisionCase& c = GetParam();
    if (c.localVersion) WriteVersion(c.localVersion);
    WriteManifest(c.entries);
    UpdateRun& r = Open();
    r.Check();
    EXPECT_EQ(r.CurrentIndex(), c.curIndex);
    EXPECT_EQ(r.GetState(), c.outcome) << taken.join(", ").toStdString();
    EXPECT_EQ(r.IsChoiceOffered(), c.outcome == State::Offered);
    for (const QString& e : taken) {
        const QStringList ends = e.split(" --> ");
        bool listed = false;
        for (const auto& t : UpdateRun::Transitions())
            listed = listed || (UpdateRun::StateName(t.from) == ends.first() && UpdateRun::StateName(t.to) == ends.last());
        EXPECT_TRUE(listed) << e.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRunDecision,
    ::testing::Values(
        // document order newest first: the list is 1, 2, 3 and the chain starts at 2
        DecisionCase{"three_entries_local_1",
                     "1.0.0.0",
                     {{"3.0.0.0", false}, {"2.0.0.0", false}, {"1.0.0.0", false}},
                     1,
                     State::Offered},
        // fewer parts is older: every four-part entry is newer than 1.0
        DecisionCase{"two_part_local",
                     "1.0",
                     {{"3.0.0.0", false}, {"2.0.0.0", false}, {"1.0.0.0", false}},
                     0,
                     State::Offered},
        DecisionCase{"no_version_file_is_1_0_0_3",
                     nullptr,
                     {{"1.0.0.4", false}, {"1.0.0.2", false}},
                     1,
                     State::Offered},
        DecisionCase{"version_with_line_feed",
                     "1.0.0.0\n",
                     {{"1.0.0.1", false}, {"1.0.0.0", false}},
                     1,
                     State::Offered},
        // begins at index 1 and, nothing being downloadable, walks past the last entry
        DecisionCase{"forced_later_entry_begins",
                     "1.0.0.0",
                     {{"3.0.0.0", true}, {"2.0.0.0", false}, {"1.0.0.0", false}},
                     3,
                     State::Succeeded},
        // entries before the chain's first one are not looked at
        DecisionCase{"forced_older_entry_ignored",
                     "2.0.0.0",
                     {{"3.0.0.0", false}, {"1.0.0.0", true}},
                     1,
                     State::Offered}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

// Choices the run is not in a state to take change nothing.
TEST_F(UpdateRunLocal, ChoicesOutOfTheirStateChangeNothing) {
    WriteVersion("1.0.0.0");
    UpdateRun& r = Open();
    r.Accept();
    r.Decline();
    r.ConfirmResult();
    EXPECT_EQ(r.GetState(), State::Idle);
    EXPECT_TRUE(taken.isEmpty()) << taken.join(", ").toStdString();
    r.Close();
    EXPECT_EQ(r.GetState(), State::Closed);
    r.Check();
    EXPECT_EQ(r.GetState(), State::Closed);
    EXPECT_EQ(taken, QStringList{"Idle --> Closed"});
}

}  // namespace
