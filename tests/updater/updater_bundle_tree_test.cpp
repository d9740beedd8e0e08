// The signed tree of a release as the updater reads it: what a listing may hold, and the
// check that a bundle is the base a patch was made from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <functional>

#include "BundleTree.h"
#include "TreeHelpers.h"

using Vesk::BundleTree;

namespace {

// 64 hex digits, which a parsed tree holds as 32 raw bytes, as the first test checks.
const QString SHA(64, QLatin1Char('a'));

// A file entry with every field a valid listing needs: an octal mode string, a whole non-negative
// size and a 64-digit sha256.
QJsonObject File(const QString& path, const QString& mode = "0644") {
    return QJsonObject{{"path", path}, {"type", "file"}, {"mode", mode}, {"size", 3}, {"sha256", SHA}};
}
QJsonObject Folder(const QString& path) {
    return QJsonObject{{"path", path}, {"type", "folder"}, {"mode", "0755"}};
}
// Link entries carry a target and no mode; a relative target such as "a.txt" is accepted.
QJsonObject Link(const QString& path, const QString& target) {
    return QJsonObject{{"path", path}, {"type", "link"}, {"target", target}};
}

// A valid tree: Contents, Contents/Resources, Contents/Resources/a.txt and a link to it.
QJsonObject Valid() {
    // The base list names only the path the release changes against its base: b.txt is "absent"
    // there, so the release adds it.
    return QJsonObject{{"format", 1},
                       {"version", "2.0.0.0"},
                       {"baseVersion", "1.0.0.0"},
                       {"entries", QJsonArray{Folder("Contents"), Folder("Contents/Resources"),
                                              File("Contents/Resources/a.txt"),
                                              Link("Contents/Resources/b.txt", "a.txt")}},
                       {"base", QJsonArray{QJsonObject{{"path", "Contents/Resources/b.txt"}, {"type", "absent"}}}}};
}

// QJsonObject::value returns a copy, so the grown array is inserted back; each refusal case
// differs from Valid() by one entry.
QJsonObject WithEntry(const QJsonObject& entry) {
    QJsonObject tree = Valid();
    QJsonArray entries = tree.value("entries").toArray();
    entries.append(entry);
    tree.insert("entries", entries);
    return tree;
}

QByteArray Json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

}  // namespace

TEST(BundleTreeParse, AValidTreeReadsBackFromItsOwnJson) {
    BundleTree tree;
    QString why;
    ASSERT_TRUE(BundleTree::Parse(Json(Valid()), tree, why)) << why.toStdString();
    EXPECT_EQ(tree.version, "2.0.0.0");
    EXPECT_EQ(tree.baseVersion, "1.0.0.0");
    // Four nodes in listing order: the two folders, the file and the link.
    ASSERT_EQ(tree.nodes.size(), 4);
    EXPECT_EQ(tree.nodes.at(2).sha256.size(), 32);
    EXPECT_EQ(tree.nodes.at(3).target, QByteArray("a.txt"));
    ASSERT_EQ(tree.base.size(), 1);
    EXPECT_EQ(tree.base.at(0).kind, BundleTree::Kind::Absent);
    // Round trip: ToJson of a parsed tree parses again and writes the same bytes, so nothing is
    // lost or reordered between the two forms.
    BundleTree again;
    ASSERT_TRUE(BundleTree::Parse(tree.ToJson(), again, why)) << why.toStdString();
    EXPECT_EQ(again.ToJson(), tree.ToJson());
}

// Every listing the updater must not act on is refused as a whole, saying why.
TEST(BundleTreeParse, EachRuleRefusesTheWholeTree) {
    // One byte over the 255-byte name limit.
    const QString longName(256, QLatin1Char('n'));
    // Grown by parts of 201 bytes each until it passes MAX_PATH_BYTES, so no single name breaks
    // the 255 rule and only the path length is at fault.
    QString longPath = "Contents";
    while (longPath.size() <= BundleTree::MAX_PATH_BYTES) longPath += "/" + QString(200, QLatin1Char('p'));
    // Each case holds a listing and a piece of the reason Parse must give; several path rules
    // share one message, so dot and empty parts expect the same text as a climbing path.
    const struct {
        const char* name;
        QByteArray json;
        const char* why;
    } cases[] = {
        {"absolute_path", Json(WithEntry(File("/etc/passwd"))), "is absolute"},
        {"climbing_path", Json(WithEntry(File("Contents/../../outside"))), "\"..\" part"},
        {"dot_part", Json(WithEntry(File("Contents/./a"))), "\"..\" part"},
        {"empty_part", Json(WithEntry(File("Contents//a"))), "\"..\" part"},
        {"empty_path", Json(WithEntry(File(""))), "is empty"},
        {"hidden_name", Json(WithEntry(File("Contents/.journal"))), "hidden name"},
        {"backslash", Json(WithEntry(File("Contents/a\\..\\b"))), "control character"},
        {"control_character", Json(WithEntry(File("Contents/a\nb"))), "control character"},
        {"name_over_255_bytes", Json(WithEntry(File("Contents/" + longName))), "longer than 255"},
        {"path_over_1024_bytes", Json(WithEntry(File(longPath))), "longer than 1024"},
        {"listed_twice", Json(WithEntry(File("Contents/Resources/a.txt"))), "listed twice"},
        {"below_a_link", Json(WithEntry(File("Contents/Resources/b.txt/c"))), "not below a folder"},
        {"below_a_file", Json(WithEntry(File("Contents/Resources/a.txt/c"))), "not below a folder"},
        {"parent_not_listed", Json(WithEntry(File("Other/c"))), "not below a folder"},
        {"unknown_type", Json(WithEntry(QJsonObject{{"path", "Contents/x"}, {"type", "fifo"}, {"mode", "0644"}})),
         "no known type"},
        {"absent_among_the_entries", Json(WithEntry(QJsonObject{{"path", "Contents/x"}, {"type", "absent"}})),
         "no known type"},
        {"mode_not_octal", Json(WithEntry(File("Contents/x", "0999"))), "no valid mode"},
        {"mode_over_07777", Json(WithEntry(File("Contents/x", "017777"))), "no valid mode"},
        {"file_without_sha256", Json(WithEntry(QJsonObject{{"path", "Contents/x"}, {"type", "file"}, {"mode", "0644"},
                                                           {"size", 1}})),
         "valid size or sha256"},
        {"sha256_too_short", Json(WithEntry(QJsonObject{{"path", "Contents/x"}, {"type", "file"}, {"mode", "0644"},
                                                        {"size", 1}, {"sha256", "abcd"}})),
         "valid size or sha256"},
        {"negative_size", Json(WithEntry(QJsonObject{{"path", "Contents/x"}, {"type", "file"}, {"mode", "0644"},
                                                     {"size", -1}, {"sha256", SHA}})),
         "valid size or sha256"},
        {"fractional_size", Json(WithEntry(QJsonObject{{"path", "Contents/x"}, {"type", "file"}, {"mode", "0644"},
                                                       {"size", 1.5}, {"sha256", SHA}})),
         "valid size or sha256"},
        {"link_without_target", Json(WithEntry(QJsonObject{{"path", "Contents/x"}, {"type", "link"}})),
         "no valid link target"},
        {"link_target_over_1024_bytes", Json(WithEntry(Link("Contents/x", QString(1025, QLatin1Char('t'))))),
         "no valid link target"},
        {"base_entry_climbs",
         [] {
             // Paths in the base list must meet the same rules as the entries.
             QJsonObject t = Valid();
             t.insert("base", QJsonArray{QJsonObject{{"path", "../x"}, {"type", "absent"}}});
             return Json(t);
         }(),
         "\"..\" part"},
        {"other_format",
         [] {
             QJsonObject t = Valid();
             t.insert("format", 2);
             return Json(t);
         }(),
         "unknown format"},
        {"no_version",
         [] {
             QJsonObject t = Valid();
             t.remove("version");
             return Json(t);
         }(),
         "no version"},
        {"not_json", QByteArray("{\"format\": 1, \"entries\": ["), "not a JSON object"},
        {"larger_than_its_limit", QByteArray(int(BundleTree::MAX_JSON_BYTES) + 1, ' '), "larger than its limit"},
    };
    // The oversized case is all spaces and must be refused for its size, not as bad JSON, so the
    // size limit is checked before reading.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BundleTree tree;
        // A sentinel: on refusal, Parse must leave the output tree as it was.
        tree.version = "untouched";
        QString why;
        EXPECT_FALSE(BundleTree::Parse(c.json, tree, why));
        EXPECT_TRUE(why.contains(QString::fromUtf8(c.why))) << why.toStdString();
        EXPECT_EQ(tree.version, "untouched") << "a refused tree is not half read";
    }
}

// A bundle is the base of a release only when every path the release touches is as its base
// had it, every path it adds is free, and nothing is there that neither release has.
TEST(BundleTreeCheckBase, EveryPathTheReleaseTouchesMustBeAsItsBaseHadIt) {
    // Removed, with everything under it, when the test ends.
    QTemporaryDir tmp;
    const QString bundle = tmp.path() + "/Brevindal.app";
    // Rebuilds the same bundle before each case, removing it first so the previous case's change
    // is gone. An ASSERT failing inside this lambda only returns from the lambda.
    auto make = [&] {
        QDir(bundle).removeRecursively();
        ASSERT_TRUE(treetest::WriteFile(bundle + "/Contents/Resources/a.txt", "old"));
        ASSERT_TRUE(treetest::WriteFile(bundle + "/Contents/Resources/same.txt", "same"));
        // A hidden name the tree never manages; the_base passes with it present, so CheckBase
        // passes over it.
        ASSERT_TRUE(treetest::WriteFile(bundle + "/Contents/Resources/.hidden", "never managed"));
    };
    make();
    // The release (scanned from the base with a.txt changed and n.txt added) and its base part.
    BundleTree tree;
    QString why;
    // The release's entries are the bundle as it is, so every scanned path is one the release
    // lists.
    ASSERT_TRUE(BundleTree::Scan(bundle, tree.nodes, why)) << why.toStdString();
    BundleTree::Node oldA;
    // a.txt as it now is, by kind, mode and content, is the base state for the path the release
    // touches; the nodes keep it unchanged, which the check does not depend on.
    ASSERT_TRUE(BundleTree::Describe(bundle, "Contents/Resources/a.txt", oldA));
    tree.base = {oldA};
    // An absent base entry means the release adds this path, so the path must be free in the
    // bundle.
    BundleTree::Node added;
    added.path = "Contents/Resources/n.txt";
    added.kind = BundleTree::Kind::Absent;
    tree.base.append(added);
    // The added path's node reuses a.txt's description under the new path.
    BundleTree::Node newN = oldA;
    newN.path = added.path;
    tree.nodes.append(newN);

    // change alters the freshly built bundle; path is where CheckBase must report the fault, and
    // why is a piece of its reason.
    const struct {
        const char* name;
        std::function<void()> change;
        const char* path;  // empty: the bundle is the base
        const char* why;
    } cases[] = {
        {"the_base", [] {}, "", ""},
        {"changed_file_differs", [&] { ASSERT_TRUE(treetest::WriteFile(bundle + "/Contents/Resources/a.txt", "new")); },
         "Contents/Resources/a.txt", "not the release the patch was made from"},
        {"changed_file_mode_differs",
         [&] { ASSERT_EQ(::chmod(QFile::encodeName(bundle + "/Contents/Resources/a.txt").constData(), 0600), 0); },
         "Contents/Resources/a.txt", "not the release the patch was made from"},
        {"changed_file_missing", [&] { ASSERT_TRUE(QFile::remove(bundle + "/Contents/Resources/a.txt")); },
         "Contents/Resources/a.txt", "missing"},
        {"added_path_taken", [&] { ASSERT_TRUE(treetest::WriteFile(bundle + "/Contents/Resources/n.txt", "x")); },
         "Contents/Resources/n.txt", "not in the release the patch was made from"},
        {"added_path_taken_by_a_dangling_link",
         [&] { ASSERT_TRUE(QFile::link("nowhere", bundle + "/Contents/Resources/n.txt")); },
         "Contents/Resources/n.txt", "not in the release the patch was made from"},
        {"stray_file", [&] { ASSERT_TRUE(treetest::WriteFile(bundle + "/Contents/stray.txt", "x")); },
         "Contents/stray.txt", "neither in the release nor"},
        {"stray_folder", [&] { ASSERT_TRUE(QDir().mkpath(bundle + "/Contents/Stray")); }, "Contents/Stray",
         "neither in the release nor"},
        {"hidden_names_apart", [&] { ASSERT_TRUE(treetest::WriteFile(bundle + "/Contents/.DS_Store", "x")); }, "",
         ""},
        // A path the release leaves alone is as the release lists it, or the bundle is no base:
        // the apply could only end on a bundle that is not the release.
        {"untouched_file_edited",
         [&] { ASSERT_TRUE(treetest::WriteFile(bundle + "/Contents/Resources/same.txt", "edited")); },
         "Contents/Resources/same.txt", "not the release the patch was made from"},
        {"untouched_file_missing", [&] { ASSERT_TRUE(QFile::remove(bundle + "/Contents/Resources/same.txt")); },
         "Contents/Resources/same.txt", "missing"},
        {"untouched_file_now_a_link",
         [&] {
             // Same name, now a link to a.txt: a change of kind at an untouched path.
             ASSERT_TRUE(QFile::remove(bundle + "/Contents/Resources/same.txt"));
             ASSERT_TRUE(QFile::link("a.txt", bundle + "/Contents/Resources/same.txt"));
         },
         "Contents/Resources/same.txt", "not the release the patch was made from"},
        // The apply sets every mode the tree lists.
        {"untouched_file_mode_apart",
         [&] { ASSERT_EQ(::chmod(QFile::encodeName(bundle + "/Contents/Resources/same.txt").constData(), 0600), 0); },
         "", ""},
    };
    // Each case starts from the rebuilt bundle; CheckBase reports through path and reason.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        c.change();
        QString path;
        QString reason;
        // A dangling link at the added path counts as taken, so CheckBase looks at the link
        // itself, not what it points to. Modes are compared on base-listed paths such as a.txt,
        // but not on untouched ones such as same.txt.
        const bool base = tree.CheckBase(bundle, path, reason);
        EXPECT_EQ(base, QString(c.path).isEmpty()) << path.toStdString() << " " << reason.toStdString();
        EXPECT_EQ(path, QString(c.path));
        // An empty why is contained in any reason, so the base cases only check that path stays
        // empty.
        EXPECT_TRUE(reason.contains(QString(c.why))) << reason.toStdString();
    }
}
