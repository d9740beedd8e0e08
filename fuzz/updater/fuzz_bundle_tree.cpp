// Signed bundle trees. The input is a tree listing. A refused one says why; an accepted one
// lists only paths a tree may list, each once and below a folder of the tree, with a known
// kind, bits within 07777, a size and 32-byte SHA-256 for files and a bounded target for links,
// and reads back unchanged from its own JSON. A small accepted tree is then checked as the base
// of a fixed bundle and compared with it (both only read: nothing may change), and applied
// over it with an empty patch: the bundle ends exactly on the tree or exactly as it was, and
// nothing outside it changes, whatever a link in the bundle points at.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "ApplyJournal.h"
#include "BundleFixture.h"
#include "BundleTree.h"
#include "FuzzQtApp.h"

using Vesk::BundleTree;

namespace {

// Trees applied per input at most this long: larger ones only slow the run.
const int kMaxAppliedNodes = 64;

QString g_root;
QString g_bundle;
QString g_patch;
QStringList g_before;

void Fail(const char* what, const QString& detail = QString()) {
    fprintf(stderr, "bundle tree: %s %s\n", what, qPrintable(detail));
    abort();
}

void CheckNode(const BundleTree::Node& n, bool baseEntry) {
    if (!BundleTree::PathProblem(n.path).isEmpty()) Fail("accepted path", n.path);
    if (n.kind == BundleTree::Kind::Absent) {
        if (!baseEntry) Fail("accepted an absent entry in the tree", n.path);
        return;
    }
    if (n.kind != BundleTree::Kind::Link && (n.mode < 0 || n.mode > 07777)) Fail("accepted mode", n.path);
    if (n.kind == BundleTree::Kind::File && (n.size < 0 || n.sha256.size() != 32))
        Fail("accepted a file without size or SHA-256", n.path);
    if (n.kind == BundleTree::Kind::Link &&
        (n.target.isEmpty() || n.target.size() > BundleTree::MAX_TARGET_BYTES || n.target.contains('\0')))
        Fail("accepted link target", n.path);
}

void CheckAccepted(const BundleTree& tree) {
    if (tree.version.isEmpty()) Fail("accepted a tree without a version");
    if (tree.nodes.size() + tree.base.size() > BundleTree::MAX_NODES) Fail("accepted too many paths");
    QHash<QString, BundleTree::Kind> kinds;
    for (const BundleTree::Node& n : tree.nodes) {
        CheckNode(n, false);
        const int slash = n.path.lastIndexOf(QLatin1Char('/'));
        const QString parent = slash < 0 ? QString() : n.path.left(slash);
        if (kinds.contains(n.path)) Fail("accepted a path twice", n.path);
        if (!parent.isEmpty() && kinds.value(parent, BundleTree::Kind::Absent) != BundleTree::Kind::Folder)
            Fail("accepted a path not below a folder of the tree", n.path);
        kinds.insert(n.path, n.kind);
    }
    for (const BundleTree::Node& n : tree.base) CheckNode(n, true);
    // Its own JSON reads back as the same tree.
    const QByteArray json = tree.ToJson();
    BundleTree again;
    QString why;
    if (!BundleTree::Parse(json, again, why)) Fail("refused its own JSON:", why);
    if (again.ToJson() != json) Fail("reads back otherwise from its own JSON");
}

void CheckOutsideAndBundle(bool applied, const BundleTree& tree) {
    QStringList after = BundleFixture::Snapshot(g_root);
    if (!applied) {
        if (after != g_before) Fail("a refused or undone apply changed something");
        return;
    }
    // Outside the bundle nothing changed.
    QStringList outsideBefore;
    QStringList outsideAfter;
    for (const QString& line : g_before)
        if (!line.startsWith(g_bundle + QLatin1Char('/')) && !line.startsWith(g_bundle + QLatin1Char(' ')))
            outsideBefore << line;
    for (const QString& line : after)
        if (!line.startsWith(g_bundle + QLatin1Char('/')) && !line.startsWith(g_bundle + QLatin1Char(' ')))
            outsideAfter << line;
    if (outsideAfter != outsideBefore) Fail("an apply changed something outside the bundle");
    QString path;
    const QString difference = BundleTree::CompareBundle(g_bundle, tree.nodes, path);
    if (!difference.isEmpty()) Fail("an apply that succeeded is not the tree:", path + ' ' + difference);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzQt::StartApp(argc, argv, "fuzz_bundle_tree");
    g_root = FuzzQt::Home() + QStringLiteral("/tree");
    g_bundle = g_root + QStringLiteral("/Brevindal.app");
    g_patch = g_root + QStringLiteral("/patch");
    BundleFixture::Make(g_root);
    QDir().mkpath(g_patch);
    g_before = BundleFixture::Snapshot(g_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray json(reinterpret_cast<const char*>(data), int(size));
    BundleTree tree;
    QString why;
    if (!BundleTree::Parse(json, tree, why)) {
        if (why.isEmpty()) Fail("refused a tree without saying why");
        return 0;
    }
    CheckAccepted(tree);
    if (tree.nodes.size() + tree.base.size() > kMaxAppliedNodes) return 0;

    QString path;
    tree.CheckBase(g_bundle, path, why);
    BundleTree::CompareBundle(g_bundle, tree.nodes, path);
    if (BundleFixture::Snapshot(g_root) != g_before) Fail("reading the bundle changed something");

    Vesk::ApplyFailure failure;
    const bool applied =
        Vesk::ApplyJournal::Apply(g_patch, g_bundle, Vesk::ApplyJournal::PathFor(g_bundle), tree, &failure);
    CheckOutsideAndBundle(applied, tree);
    if (applied || BundleFixture::Snapshot(g_root) != g_before) {
        BundleFixture::Make(g_root);
        QDir().mkpath(g_patch);
    }
    return 0;
}
