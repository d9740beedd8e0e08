// The publishing room of the publisher: a release checked against every rule, then written
// under temporary names inside the server tree and renamed into place, manifest last.
#include "PatchPublisher.h"

#include <stdio.h>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryDir>
#include <QVector>
#include <algorithm>
#include <memory>

#include "BundleFiles.h"
#include "BundleTree.h"
#include "DeltaPatch.h"
#include "PublishSupport.h"
#include "PublisherKeys.h"
#include "UpdateSignature.h"
#include "UpdateUtility.h"
#include "ZipUtility.h"

namespace Vesk {

using namespace Publishing;

namespace {

// Always returns false, so callers can write `return Fail(...)` in one line.
bool Fail(PublishResult& result, PublishStatus status, const QString& message) {
    result.status = status;
    result.error = message;
    return false;
}

// Writes the delta patch beside the full-file one and adds it to the manifest entry. A
// release whose old bundle has no release version, or whose paths a delta cannot carry,
// gets none (`deltaNote` says why); clients then take the full-file patch as before.
template <typename Describe>
bool WriteDelta(const PublishOptions& options, const QString& stagingDir, const QString& deltaName,
                const QVector<TreeEntry>& patchEntries, const QMap<QString, TreeEntry>& oldByPath,
                PublishResult& result, QJsonObject& entry, Describe& describe) {
    QString baseVersion;
    // The base comes from the old bundle's version file, and it must be a release version.
    // Returning true lets the release go on without a delta.
    if (!ReadBundleVersion(options.oldBundle, baseVersion) ||
        !UpdateUtility::IsReleaseVersion(baseVersion.trimmed())) {
        result.deltaNote = "no delta patch: the old bundle has no release version in " + VERSION_FILE;
        return true;
    }
    baseVersion = baseVersion.trimmed();
    QVector<DeltaPatch::Source> sources;
    for (const TreeEntry& e : patchEntries) {
        DeltaPatch::Source s;
        s.path = e.rel;
        s.isDir = e.isDir;
        // A folder that already exists as a folder in the old bundle needs no source. A new
        // folder, or one replacing a file, is added.
        if (e.isDir) {
            if (oldByPath.value(e.rel).isDir) continue;
        } else {
            s.newFile = e.abs;
            s.mode = PublishedMode(e);
            // Only a file over an old file becomes Change with an oldFile to diff against. Any
            // other file keeps the source's default action.
            if (oldByPath.value(e.rel).isFile) {
                s.action = DeltaPatch::Action::Change;
                s.oldFile = oldByPath.value(e.rel).abs;
            }
        }
        sources.append(s);
    }
    // Removals come from result.removed, which CompareBundles fills, so this must run after it.
    for (const QString& rel : result.removed) {
        DeltaPatch::Source s;
        s.path = rel;
        s.action = DeltaPatch::Action::Remove;
        s.oldFile = oldByPath.value(rel).abs;
        sources.append(s);
    }
    // One path that a delta cannot carry drops the whole delta, not just that path.
    for (const DeltaPatch::Source& s : sources) {
        const QString problem = DeltaPatch::PathProblem(s.path);
        if (!problem.isEmpty()) {
            result.deltaNote = "no delta patch: the path " + s.path + " " + problem;
            return true;
        }
    }
    // What the updater refuses to rebuild is not published as a delta.
    const QString tooLarge = DeltaSizeProblem(sources);
    if (!tooLarge.isEmpty()) {
        result.deltaNote = "no delta patch: " + tooLarge;
        return true;
    }
    const QString staged = stagingDir + QLatin1Char('/') + deltaName;
    DeltaPatch::WriteStats stats;
    QString why;
    // Unlike the cases above, a failure to write fails the whole publish.
    if (!DeltaPatch::Write(staged, baseVersion, options.version, sources, stats, why, options.deltaProgress))
        return Fail(result, PUBLISH_IO_FAILED, "cannot write the delta patch " + staged + ": " + why);
    UpdateSignature::FileDigests digests;
    if (!describe(staged, UpdateSignature::ROLE_DELTA, QStringLiteral("deltaPatchMd5"),
                  QStringLiteral("deltaPatchSig"), digests))
        return false;
    entry.insert(QStringLiteral("deltaPatch"), deltaName);
    entry.insert(QStringLiteral("deltaPatchSize"), double(digests.size));
    entry.insert(QStringLiteral("deltaPatchBase"), baseVersion);
    // Names the place after PutInPlace renames the staging folder, not the staged copy.
    result.deltaPath = options.outDir + QLatin1Char('/') + options.version + QLatin1Char('/') + deltaName;
    result.deltaSize = digests.size;
    result.deltaMd5 = digests.md5Hex;
    result.deltaFiles = stats.deltas;
    result.wholeFiles = stats.whole;
    return true;
}

// The newest entry's published file whose signature says who signs the chain: its tree, else
// its patch, installer, delta patch or script.
bool NewestSignature(const PublishOptions& options, const UpdateEntry& e, QString& path, const char*& role,
                     QString& signature) {
    // Checked in this order, and the first file with both a name and a signature is chosen. The
    // patch counts only when diffPatchSize is nonzero, because size 0 means "no patch".
    const struct {
        QString name;
        const char* role;
        QString sig;
    } files[] = {{e.bundleTree, BundleTree::ROLE, e.bundleTreeSig},
                 {e.diffPatchSize ? e.diffPatch : QString(), UpdateSignature::ROLE_PATCH, e.diffPatchSig},
                 {e.installer, UpdateSignature::ROLE_INSTALLER, e.installerSig},
                 {e.deltaPatch, UpdateSignature::ROLE_DELTA, e.deltaPatchSig},
                 {e.configUrl, UpdateSignature::ROLE_SCRIPT, e.configSig}};
    for (const auto& f : files) {
        if (f.name.isEmpty() || f.sig.isEmpty()) continue;
        // The file already published in outDir, not a staged one.
        path = options.outDir + QLatin1Char('/') + e.version + QLatin1Char('/') + f.name;
        role = f.role;
        signature = f.sig;
        return true;
    }
    return false;
}

// A signed chain goes on signed, by the same key, unless a change of key is asked for.
bool CheckSigningChain(const PublishOptions& options, const UpdateEntry& newest, const QByteArray& secretKey,
                       const QByteArray& publicKey, PublishResult& result) {
    QString path;
    const char* role = nullptr;
    QString signature;
    // A newest entry without any signature puts no demand on the key, so this release may be
    // signed or not.
    if (!NewestSignature(options, newest, path, role, signature)) return true;
    if (secretKey.isEmpty())
        return Fail(result, PUBLISH_REFUSED,
                    "the newest entry " + newest.version +
                        " is signed: an unsigned release on top of it would be refused by every client "
                        "holding the key; give --signing-key");
    // A key is still required, but verification against the old signature is skipped.
    if (options.changeSigningKey) return true;
    UpdateSignature::FileDigests digests;
    if (!UpdateSignature::DigestFile(path, digests))
        return Fail(result, PUBLISH_IO_FAILED,
                    "cannot read " + path + " to check who signed it: " + SystemError());
    // The statement is rebuilt from the role, version, file name, size and SHA-256 of the file as
    // it is on disk now. A file changed since it was signed therefore also fails to verify.
    const QByteArray statement = UpdateSignature::Statement(
        QString::fromLatin1(role), newest.version, QFileInfo(path).fileName(), digests.size, digests.sha256);
    QString why;
    // Verifies only when the secret key given now made the newest entry's signature.
    if (!UpdateSignature::Verify(statement, QString::fromLatin1(publicKey.toBase64()), signature, why))
        return Fail(result, PUBLISH_REFUSED,
                    "the signing key differs from the one that signed the newest entry " + newest.version +
                        " (" + path +
                        "): clients holding the old public key would refuse this release; if the key "
                        "changes on purpose, say so with --change-signing-key");
    return true;
}

// --old against the newest release: its published tree when it has one, else its version.
bool OldIsNewestRelease(const PublishOptions& options, const UpdateEntry& newest,
                        const QVector<BundleTree::Node>& oldNodes, QString& problem) {
    if (newest.bundleTree.isEmpty()) {
        QString version;
        if (!ReadBundleVersion(options.oldBundle, version) || version.trimmed() != newest.version) {
            problem = "its version file says \"" + version.trimmed() + "\"";
            return false;
        }
        return true;
    }
    const QString path =
        options.outDir + QLatin1Char('/') + newest.version + QLatin1Char('/') + newest.bundleTree;
    BundleTree published;
    QString why;
    // The MD5 against the manifest is checked first, so a tree changed since it was published is
    // refused before it is parsed.
    if (PatchPublisher::FileMd5(path) != newest.bundleTreeMd5 || !BundleTree::Read(path, published, why)) {
        problem = "its published tree " + path + " cannot be read or does not match the manifest " + why;
        return false;
    }
    QHash<QString, const BundleTree::Node*> have;
    // Each published node is matched and then removed from have. Whatever is left over is a path
    // that --old has and that release did not.
    for (const BundleTree::Node& n : oldNodes) have.insert(n.path, &n);
    for (const BundleTree::Node& want : published.nodes) {
        const BundleTree::Node* n = have.value(want.path, nullptr);
        if (!n) {
            problem = want.path + " is missing";
            return false;
        }
        const QString difference = BundleTree::Difference(*n, want);
        if (!difference.isEmpty()) {
            problem = want.path + " " + difference;
            return false;
        }
        have.remove(want.path);
    }
    if (!have.isEmpty()) {
        QStringList extra = have.keys();
        // Sorted so that the same extra path is reported on every run.
        std::sort(extra.begin(), extra.end());
        problem = extra.first() + " is not part of that release";
        return false;
    }
    return true;
}

// One release being published, as named steps: the rules first (nothing is written before
// all of them hold), then every file under a temporary name in the server tree, then the
// version folder and the manifest into place.
class Publication {
public:
    Publication(const PublishOptions& options, PublishResult& result)
        : m_options(options), m_result(result) {}

    // The order matters. ChooseNames sets m_versionDir and the manifest path that ReadPublished
    // uses. ReadKey must come before the chain check in ReadPublished. ReadPublished sets
    // m_hasNewest for ScanBundles. CompareBundles fills m_travels for ListPatchEntries.
    bool Run() {
        if (!CheckRelease() || !ChooseNames() || !ReadKey() || !ReadPublished() || !ReadUpdateLog() ||
            !ScanBundles() || !CompareBundles())
            return false;
        ListPatchEntries();
        // A dry run stops after every rule has been checked and the lists have been made, before
        // anything is written.
        if (m_options.dryRun) return true;
        // Stage creates the staging folder and starts m_entry. Each following step writes into
        // both, and PutInPlace comes last.
        return Stage() && WritePatch() && WriteTree() && CopyExtras() && PutInPlace();
    }

private:
    bool Fail(PublishStatus status, const QString& message) { return Vesk::Fail(m_result, status, message); }

    // ---- the rules ----------------------------------------------------------------------

    // The version, the bundles, the new bundle's version file, the date and the extra files.
    bool CheckRelease() {
        const PublishOptions& options = m_options;
        if (!UpdateUtility::IsReleaseVersion(options.version))
            return Fail(
                PUBLISH_REFUSED,
                "version \"" + options.version +
                    "\" is not four numeric parts (like 2.1.0.0): the updater compares versions part by "
                    "part and a version with fewer parts counts as older");
        // An installer-only release needs no old bundle: it carries no patch.
        m_installerOnly = options.totalUpdate && !options.installer.isEmpty() && options.oldBundle.isEmpty();
        if (options.oldBundle.isEmpty() && !m_installerOnly)
            return Fail(PUBLISH_USAGE, QStringLiteral("--old is required unless --total-update --installer"));
        for (const QString& bundle : {options.oldBundle, options.newBundle}) {
            if (bundle.isEmpty()) continue;
            const QString problem = FolderProblem(bundle);
            if (!problem.isEmpty())
                return Fail(PUBLISH_IO_FAILED, "cannot read the bundle " + bundle + ": " + problem);
        }
        QString bundleVersion;
        if (!ReadBundleVersion(options.newBundle, bundleVersion))
            return Fail(PUBLISH_REFUSED,
                        "the new bundle has no readable " + options.newBundle + "/" + VERSION_FILE +
                            ": the updater would take it for 1.0.0.3 and offer the update again");
        if (bundleVersion.trimmed() != options.version)
            return Fail(PUBLISH_REFUSED,
                        "version " + options.version + " differs from the new bundle's version \"" +
                            bundleVersion.trimmed() + "\" (" + options.newBundle + "/" + VERSION_FILE +
                            "): clients would be offered the update again after applying it");
        // Defaults to today's date in UTC.
        m_date = options.date.isEmpty()
                     ? QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd"))
                     : options.date;
        // fromString also refuses days that do not exist, such as the 30th of February.
        if (!QDate::fromString(m_date, QStringLiteral("yyyy-MM-dd")).isValid())
            return Fail(PUBLISH_REFUSED, "date \"" + m_date + "\" is not a date of the form yyyy-MM-dd");
        for (const QString& extra : {options.configScript, options.installer, options.updateLogFile}) {
            if (extra.isEmpty()) continue;
            const QString problem = FileProblem(extra);
            if (!problem.isEmpty()) return Fail(PUBLISH_IO_FAILED, "cannot read " + extra + ": " + problem);
        }
        return true;
    }

    // The names of the published files, each one the updater can fetch, store and run.
    bool ChooseNames() {
        const PublishOptions& options = m_options;
        m_versionDir = options.outDir + QLatin1Char('/') + options.version;
        m_result.manifestPath = options.manifestPath.isEmpty()
                                    ? options.outDir + QStringLiteral("/update_info")
                                    : options.manifestPath;
        m_patchName = options.patchName.isEmpty() ? QStringLiteral("patch_%1.zip").arg(options.version)
                                                  : options.patchName;
        m_scriptName =
            options.configScript.isEmpty() ? QString() : QFileInfo(options.configScript).fileName();
        m_installerName = options.installer.isEmpty() ? QString() : QFileInfo(options.installer).fileName();
        // The patch name is checked always, even for an installer-only release. The script and
        // installer names are checked only when given.
        for (int i = 0; i < 3; ++i) {
            const QString& name = i == 0 ? m_patchName : i == 1 ? m_scriptName : m_installerName;
            if (i > 0 && name.isEmpty()) continue;
            const QString problem = FileNameProblem(name);
            if (!problem.isEmpty())
                return Fail(PUBLISH_REFUSED, "the published file name \"" + name + "\" " + problem);
        }
        if (!m_patchName.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive))
            return Fail(PUBLISH_REFUSED, "the patch name \"" + m_patchName + "\" does not end in .zip");
        // --no-delta leaves the delta name empty. That skips both the name clash checks below and
        // WriteDelta later.
        m_deltaName = options.noDelta ? QString() : QStringLiteral("delta_%1.bdelta").arg(options.version);
        // All these files land in the same version folder. For example, an installer named
        // patch_2.1.0.0.zip clashes with the default patch name of 2.1.0.0.
        if (m_scriptName == m_patchName || m_installerName == m_patchName ||
            (!m_scriptName.isEmpty() && m_scriptName == m_installerName) ||
            (!m_deltaName.isEmpty() && (m_scriptName == m_deltaName || m_installerName == m_deltaName)))
            return Fail(PUBLISH_REFUSED, "patch, delta patch, script and installer share the folder " +
                                             m_versionDir + " and need different names");
        return true;
    }

    bool ReadKey() {
        if (m_options.signingKeyFile.isEmpty()) return true;
        // The default status; ReadSigningKey may replace it.
        PublishStatus status = PUBLISH_REFUSED;
        QString error;
        if (!ReadSigningKey(m_options.signingKeyFile, m_secretKey, m_publicKey, status, error))
            return Fail(status, error);
        return true;
    }

    // What is published already: the manifest strictly newest first, this version newer than
    // its newest, signed by the key that signs the chain, and its folder not taken.
    bool ReadPublished() {
        const QString& manifestPath = m_result.manifestPath;
        // The isSymLink test means a dangling link is not taken for a missing manifest.
        if (QFileInfo::exists(manifestPath) || QFileInfo(manifestPath).isSymLink()) {
            PublishStatus status = PUBLISH_REFUSED;
            QString error;
            if (!ReadManifest(manifestPath, m_root, status, error)) return Fail(status, error);
        }
        // With no manifest, m_root stays empty, patches is empty and the new entry becomes the
        // first one.
        m_patches = m_root.value(QStringLiteral("patches")).toArray();
        UpdateInfo published;
        // m_root is turned into compact JSON and parsed again, so UpdateUtility's own parser and
        // order check judge the manifest.
        UpdateUtility::ParseUpdateInfo(QJsonDocument(m_root).toJson(QJsonDocument::Compact), published);
        QString why;
        if (!UpdateUtility::CheckVersionOrder(published, why))
            return Fail(PUBLISH_REFUSED, "the manifest " + manifestPath + " is not strictly newest first (" +
                                             why + "): the updater refuses it; mend it before publishing");
        if (!published.patches.isEmpty()) {
            const QString newest = published.patches.last().version;
            if (UpdateUtility::CompareVersion(m_options.version, newest) != 1)
                return Fail(PUBLISH_REFUSED,
                            "version " + m_options.version + " is not newer than " + newest +
                                ", the newest version in " + manifestPath +
                                ": clients apply entries newest first and would never be offered it, or be "
                                "taken back");
            m_newestEntry = published.patches.last();
            m_hasNewest = true;
        }
        if (m_hasNewest && !CheckSigningChain(m_options, m_newestEntry, m_secretKey, m_publicKey, m_result))
            return false;
        // PutInPlace renames the staging folder onto this name, so anything already there, link or
        // folder, blocks the publish.
        if (QFileInfo::exists(m_versionDir) || QFileInfo(m_versionDir).isSymLink())
            return Fail(PUBLISH_REFUSED, m_versionDir + " already exists but the manifest does not list " +
                                             m_options.version +
                                             " (left by a publish that did not finish?): remove it first");
        return true;
    }

    bool ReadUpdateLog() {
        if (m_options.updateLogFile.isEmpty()) return true;
        QFile file(m_options.updateLogFile);
        if (!file.open(QIODevice::ReadOnly))
            return Fail(PUBLISH_IO_FAILED,
                        "cannot read " + m_options.updateLogFile + ": " + file.errorString());
        m_updateLog = QString::fromUtf8(file.readAll());
        return true;
    }

    // The whole new bundle as its signed tree (what a macOS bundle cannot hold, or the
    // updater cannot apply safely, is refused here), and the old bundle: the newest release.
    bool ScanBundles() {
        const PublishOptions& options = m_options;
        m_tree.version = options.version;
        {
            QString why;
            // Names beginning with "." are collected into result.hidden for the report.
            if (!BundleTree::Scan(options.newBundle, m_tree.nodes, why, &m_result.hidden))
                return Fail(PUBLISH_REFUSED, "the new bundle cannot be published: " + why);
            const QString problem = BundleTree::PublishProblem(m_tree.nodes);
            if (!problem.isEmpty())
                return Fail(PUBLISH_REFUSED, "the new bundle cannot be published: " + problem);
        }
        QVector<TreeEntry> oldTree;
        // Two views of each bundle: Walk's entries give absolute paths to read, and Scan's nodes
        // give kinds and digests. An installer-only release has no old bundle, so m_oldByPath
        // stays empty.
        if (!m_installerOnly) Walk(options.oldBundle, QString(), oldTree, nullptr);
        Walk(options.newBundle, QString(), m_newTree, nullptr);
        for (const TreeEntry& e : oldTree) m_oldByPath.insert(e.rel, e);
        if (!m_installerOnly) {
            QVector<BundleTree::Node> scanned;
            QString why;
            if (!BundleTree::Scan(options.oldBundle, scanned, why))
                return Fail(PUBLISH_REFUSED, "the old bundle cannot be read: " + why);
            for (const BundleTree::Node& n : scanned) m_oldNodes.insert(n.path, n);
            // --old is the bundle of the newest release, so that the patch is made from what
            // clients have: equal to that release's signed tree, or (before trees) of its version.
            if (m_hasNewest) {
                QString problem;
                if (!OldIsNewestRelease(options, m_newestEntry, scanned, problem))
                    return Fail(PUBLISH_REFUSED, "--old " + options.oldBundle + " is not the bundle of " +
                                                     m_newestEntry.version + ", the newest entry of " +
                                                     m_result.manifestPath + ": " + problem);
            }
            // The base is the newest entry's version when the manifest has one. Otherwise it is
            // the old bundle's version file if that holds a release version, and otherwise it
            // stays empty.
            QString oldVersion;
            if (m_hasNewest) {
                m_result.baseVersion = m_newestEntry.version;
            } else if (ReadBundleVersion(options.oldBundle, oldVersion) &&
                       UpdateUtility::IsReleaseVersion(oldVersion.trimmed())) {
                m_result.baseVersion = oldVersion.trimmed();
            }
        }
        m_tree.baseVersion = m_result.baseVersion;
        return true;
    }

    // Contents travel in the patch; removals, modes and links in the tree. The tree's base
    // part names what every path the release changes is in the old bundle.
    bool CompareBundles() {
        PublishResult& result = m_result;
        BundleTree& tree = m_tree;
        QHash<QString, const BundleTree::Node*> newNodes;
        for (const BundleTree::Node& n : tree.nodes) newNodes.insert(n.path, &n);
        for (const BundleTree::Node& n : tree.nodes) {
            const auto old = m_oldNodes.constFind(n.path);
            const bool inOld = old != m_oldNodes.cend();
            if (n.kind == BundleTree::Kind::File) {
                // A file that replaces a folder or a link counts as added and travels whole.
                if (!inOld || old->kind != BundleTree::Kind::File) {
                    result.added.append(n.path);
                    m_travels.insert(n.path);
                } else if (old->sha256 != n.sha256 || old->size != n.size) {
                    result.changed.append(n.path);
                    m_travels.insert(n.path);
                } else if (old->mode != n.mode) {
                    result.modeChanged.append(n.path);
                }
                if (m_travels.contains(n.path)) result.sizes.insert(n.path, n.size);
            } else if (n.kind == BundleTree::Kind::Link &&
                       (!inOld || old->kind != n.kind || old->target != n.target)) {
                result.links.append(n.path);
            }
            // The old state of every path that differs goes into base, so the updater can check
            // that a client has exactly that state.
            if (inOld && !BundleTree::Difference(*old, n).isEmpty()) tree.base.append(*old);
            // A path the release adds must be free on clients (below a folder they have).
            const int slash = n.path.lastIndexOf(QLatin1Char('/'));
            const QString parent = slash < 0 ? QString() : n.path.left(slash);
            // Absent is recorded only at the top level or right below a folder that exists in the
            // old bundle. For a new "a/b/c" where the old bundle has no "a", only "a" gets an
            // Absent node.
            if (!m_installerOnly && !inOld &&
                (parent.isEmpty() || m_oldNodes.value(parent).kind == BundleTree::Kind::Folder)) {
                BundleTree::Node absent;
                absent.path = n.path;
                absent.kind = BundleTree::Kind::Absent;
                tree.base.append(absent);
            }
        }
        // Every old node missing from the new bundle goes into base. Only files are listed in
        // removed; folders and links go away through the tree.
        for (auto it = m_oldNodes.cbegin(); it != m_oldNodes.cend(); ++it) {
            if (newNodes.contains(it.key())) continue;
            tree.base.append(it.value());
            if (it->kind == BundleTree::Kind::File) {
                result.removed.append(it.key());
                result.sizes.insert(it.key(), it->size);
            }
        }
        std::sort(result.removed.begin(), result.removed.end());
        // Sorted by path, so the tree's JSON is the same on every run.
        std::sort(tree.base.begin(), tree.base.end(),
                  [](const BundleTree::Node& a, const BundleTree::Node& b) { return a.path < b.path; });
        return true;
    }

    // What the full-file patch holds: every folder (parents first: updaters without trees
    // create a folder entry only when its parent exists) and the files that travel.
    void ListPatchEntries() {
        // m_newTree comes from Walk, so folders precede their contents and the zip keeps that
        // order.
        for (const TreeEntry& e : m_newTree) {
            // Links never go in the zip. The tree carries them.
            if (e.isLink) continue;
            if (e.isDir) {
                m_patchEntries.append(e);
                continue;
            }
            if (!m_travels.contains(e.rel)) continue;
            // The total of the file bytes to zip; the progress callback reports against it.
            m_bytesToZip += e.size;
            m_patchEntries.append(e);
        }
        bool anyNew = false;
        for (const BundleTree::Node& n : m_tree.nodes) anyNew = anyNew || !m_oldNodes.contains(n.path);
        // A patch is needed when something is new or some old state differs. A mode-only change
        // also puts nodes into base, so it yields a patch of folders alone. An identical bundle
        // yields none.
        m_hasPatch = !m_installerOnly && (anyNew || !m_tree.base.isEmpty());
    }

    // ---- the files: everything under temporary names inside the server tree ------------

    bool Stage() {
        const PublishOptions& options = m_options;
        if (!QDir().mkpath(options.outDir))
            return Fail(PUBLISH_IO_FAILED, "cannot create " + options.outDir + ": " + SystemError());
        // The staging folder lives inside outDir, so the final rename stays on one filesystem.
        // QTemporaryDir fills in the XXXXXX and removes the folder on failure, until PutInPlace
        // turns that off.
        m_staging = std::make_unique<QTemporaryDir>(
            options.outDir + QStringLiteral("/.publish-%1-XXXXXX").arg(options.version));
        if (!m_staging->isValid())
            return Fail(PUBLISH_IO_FAILED,
                        "cannot create a folder in " + options.outDir + ": " + m_staging->errorString());
        // The host serves the folder as it is renamed into place.
        QFile::setPermissions(m_staging->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                     QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                     QFileDevice::ExeOther);
        m_entry.insert(QStringLiteral("version"), options.version);
        m_entry.insert(QStringLiteral("date"), m_date);
        return true;
    }

    // Digests (and signatures) of one published file into the entry; false on a failure.
    bool Describe(const QString& stagedPath, const char* role, const QString& md5Key, const QString& sigKey,
                  UpdateSignature::FileDigests& digests) {
        // The digests are read back from the staged file, so the recorded values match the bytes
        // that will be served.
        if (!UpdateSignature::DigestFile(stagedPath, digests))
            return Fail(PUBLISH_IO_FAILED, "cannot read back " + stagedPath + ": " + SystemError());
        m_entry.insert(md5Key, digests.md5Hex);
        // Without a signing key, only the MD5 is recorded.
        if (m_secretKey.isEmpty()) return true;
        QString signature;
        QString error;
        if (!SignPublished(stagedPath, role, m_options.version, m_secretKey, m_publicKey, digests, signature,
                           error))
            return Fail(PUBLISH_IO_FAILED, error);
        m_entry.insert(sigKey, signature);
        return true;
    }

    // The full-file patch (a zip whose comment names its base and version) and the delta
    // patch beside it; a release that changes nothing gets size 0, "no patch".
    bool WritePatch() {
        const PublishOptions& options = m_options;
        if (!m_hasPatch) {
            // An empty name with size 0 means "no patch". No delta is written either, because the
            // delta is made further down this method.
            m_entry.insert(QStringLiteral("diffPatch"), QString());
            m_entry.insert(QStringLiteral("diffPatchSize"), 0);
            return true;
        }
        const QString stagedPatch = m_staging->path() + QLatin1Char('/') + m_patchName;
        {
            // The writer lives in this scope, so it is gone before the file is read back. Close
            // has already run, so the destructor does nothing more.
            ZipWriter zip(stagedPatch);
            if (!zip.isOpen())
                return Fail(PUBLISH_IO_FAILED, "cannot create " + stagedPatch + ": " + SystemError());
            qint64 done = 0;
            // Reports cumulative bytes out of m_bytesToZip. Two files of 100 KiB give 65536,
            // 102400, 167936 and 204800 out of 204800.
            const std::function<void(qint64)> onBlock = [&](qint64 n) {
                done += n;
                if (options.progress) options.progress(done, m_bytesToZip);
            };
            for (const TreeEntry& e : m_patchEntries) {
                const QFileInfo info(e.abs);
                // Preset because AddDir gives no reason of its own.
                QString why = QStringLiteral("cannot add a folder entry");
                if (!(e.isDir ? zip.AddDir(e.rel, info) : zip.AddFile(e.rel, info, onBlock, why)))
                    return Fail(PUBLISH_IO_FAILED,
                                "cannot add " + e.abs + " to the patch " + stagedPatch + ": " + why);
            }
            if (!zip.Close(ZipUtility::PatchComment(m_result.baseVersion, options.version)))
                return Fail(PUBLISH_IO_FAILED, "cannot finish " + stagedPatch + ": " + SystemError());
        }
        UpdateSignature::FileDigests digests;
        if (!Describe(stagedPatch, UpdateSignature::ROLE_PATCH, QStringLiteral("diffPatchMd5"),
                      QStringLiteral("diffPatchSig"), digests))
            return false;
        m_entry.insert(QStringLiteral("diffPatch"), m_patchName);
        m_entry.insert(QStringLiteral("diffPatchSize"), double(digests.size));
        m_result.patchPath = m_versionDir + QLatin1Char('/') + m_patchName;
        m_result.patchSize = digests.size;
        m_result.patchMd5 = digests.md5Hex;
        // The delta is written only after the full-file patch succeeded, and only when --no-delta
        // was not given.
        if (m_deltaName.isEmpty()) return true;
        // Adapts the member Describe to the callable parameter that WriteDelta takes.
        auto describe = [this](const QString& staged, const char* role, const QString& md5Key,
                               const QString& sigKey, UpdateSignature::FileDigests& d) {
            return Describe(staged, role, md5Key, sigKey, d);
        };
        return WriteDelta(options, m_staging->path(), m_deltaName, m_patchEntries, m_oldByPath, m_result,
                          m_entry, describe);
    }

    // The signed tree of the new bundle, for every release (an installer-only one too).
    bool WriteTree() {
        const QString treeName = QStringLiteral("tree_%1.json").arg(m_options.version);
        const QString staged = m_staging->path() + QLatin1Char('/') + treeName;
        QFile file(staged);
        const QByteArray json = m_tree.ToJson();
        // NewOnly refuses to open a file that already exists in the staging folder.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(json) != json.size() ||
            !file.flush())
            return Fail(PUBLISH_IO_FAILED, "cannot write " + staged + ": " + file.errorString());
        file.close();
        UpdateSignature::FileDigests digests;
        if (!Describe(staged, BundleTree::ROLE, BUNDLE_TREE_MD5_SECTION, BUNDLE_TREE_SIG_SECTION, digests))
            return false;
        m_entry.insert(BUNDLE_TREE_SECTION, treeName);
        m_entry.insert(BUNDLE_TREE_SIZE_SECTION, double(digests.size));
        // The patch base is stated only when a patch exists for it to apply to.
        if (m_hasPatch) m_entry.insert(PATCH_BASE_SECTION, m_result.baseVersion);
        m_result.treePath = m_versionDir + QLatin1Char('/') + treeName;
        return true;
    }

    // The script and the installer, copied beside the patch, and the rest of the entry.
    bool CopyExtras() {
        const PublishOptions& options = m_options;
        const struct {
            QString source;
            QString name;
            const char* role;
            const char* fileKey;
            const char* md5Key;
            const char* sigKey;
            const char* sizeKey;
        } extras[] = {{options.configScript, m_scriptName, UpdateSignature::ROLE_SCRIPT, "configUrl",
                       "configMd5", "configSig", "configSize"},
                      {options.installer, m_installerName, UpdateSignature::ROLE_INSTALLER, "installer",
                       "installerMd5", "installerSig", "installerSize"}};
        for (const auto& extra : extras) {
            if (extra.source.isEmpty()) continue;
            const QString staged = m_staging->path() + QLatin1Char('/') + extra.name;
            QFile source(extra.source);
            // QFile::copy does not overwrite, and the name checks keep the staged names distinct.
            if (!source.copy(staged))
                return Fail(PUBLISH_IO_FAILED,
                            "cannot copy " + extra.source + " to " + staged + ": " + source.errorString());
            UpdateSignature::FileDigests digests;
            if (!Describe(staged, extra.role, QString::fromLatin1(extra.md5Key),
                          QString::fromLatin1(extra.sigKey), digests))
                return false;
            m_entry.insert(QString::fromLatin1(extra.fileKey), extra.name);
            // The updater's byte limit for the download.
            m_entry.insert(QString::fromLatin1(extra.sizeKey), double(digests.size));
        }
        // The root-level installer names the newest installer. A release without one leaves the
        // previous value in place.
        if (!m_installerName.isEmpty()) m_root.insert(QStringLiteral("installer"), m_installerName);
        m_entry.insert(QStringLiteral("forceUpdate"), options.forceUpdate);
        m_entry.insert(QStringLiteral("totalUpdate"), options.totalUpdate);
        m_entry.insert(QStringLiteral("updateLog"), m_updateLog);
        return true;
    }

    // ---- into place: the version folder, then the manifest (the one the clients read) ----
    bool PutInPlace() {
        // Newest first: the new version goes to the top.
        m_patches.prepend(m_entry);
        // Prepending keeps the stored manifest newest first, as ReadPublished's order check
        // expects on the next run.
        m_root.insert(QStringLiteral("latestVer"), m_options.version);
        m_root.insert(QStringLiteral("patches"), m_patches);

        const QString& manifestPath = m_result.manifestPath;
        if (!QDir().mkpath(QFileInfo(manifestPath).absolutePath()))
            return Fail(PUBLISH_IO_FAILED,
                        "cannot create the folder of " + manifestPath + ": " + SystemError());
        // QSaveFile writes to a temporary file and replaces the manifest only on commit, so
        // readers see either the old manifest or the new one.
        QSaveFile manifest(manifestPath);
        if (!manifest.open(QIODevice::WriteOnly))
            return Fail(PUBLISH_IO_FAILED,
                        "cannot write the manifest " + manifestPath + ": " + manifest.errorString());
        const QByteArray manifestBytes = QJsonDocument(m_root).toJson(QJsonDocument::Indented);
        if (manifest.write(manifestBytes) != manifestBytes.size())
            return Fail(PUBLISH_IO_FAILED,
                        "cannot write the manifest " + manifestPath + ": " + manifest.errorString());
        // The folder is renamed before the manifest is committed, so a client that reads the new
        // manifest finds its files already in place.
        if (::rename(QFile::encodeName(m_staging->path()).constData(),
                     QFile::encodeName(m_versionDir).constData()) != 0)
            return Fail(PUBLISH_IO_FAILED,
                        "cannot rename " + m_staging->path() + " to " + m_versionDir + ": " + SystemError());
        // After the rename the staging path no longer exists. Turning off auto-remove keeps the
        // destructor from removing anything by that name.
        m_staging->setAutoRemove(false);
        // If the commit fails, the old manifest stays and the version folder is removed, so the
        // next run is not blocked by the check in ReadPublished.
        if (!manifest.commit()) {
            const QString reason = manifest.errorString();
            QDir(m_versionDir).removeRecursively();
            return Fail(PUBLISH_IO_FAILED, "cannot write the manifest " + manifestPath + ": " + reason);
        }
        return true;
    }

    // Both references come from Publish, which outlives the temporary Publication.
    const PublishOptions& m_options;
    PublishResult& m_result;
    bool m_installerOnly = false;
    QString m_date;
    QString m_versionDir;
    QString m_patchName;
    QString m_scriptName;
    QString m_installerName;
    QString m_deltaName;
    QByteArray m_secretKey;
    QByteArray m_publicKey;
    QJsonObject m_root;
    QJsonArray m_patches;
    UpdateEntry m_newestEntry;
    bool m_hasNewest = false;
    QString m_updateLog;
    BundleTree m_tree;
    QVector<TreeEntry> m_newTree;
    QMap<QString, TreeEntry> m_oldByPath;
    QHash<QString, BundleTree::Node> m_oldNodes;
    // Relative paths of the files whose contents travel in the full-file patch.
    QSet<QString> m_travels;
    QVector<TreeEntry> m_patchEntries;
    qint64 m_bytesToZip = 0;
    bool m_hasPatch = false;
    std::unique_ptr<QTemporaryDir> m_staging;
    // The new manifest entry, built up by Stage, Describe, WritePatch, WriteTree and CopyExtras.
    QJsonObject m_entry;
};

}  // namespace

QString PatchPublisher::FileMd5(const QString& path) {
    UpdateSignature::FileDigests digests;
    // An unreadable file yields an empty string, so it cannot match a recorded non-empty MD5.
    return UpdateSignature::DigestFile(path, digests) ? digests.md5Hex : QString();
}

bool PatchPublisher::Publish(const PublishOptions& options, PublishResult& result) {
    // Reset, so nothing from an earlier call to Publish survives into this one.
    result = PublishResult{};
    return Publication(options, result).Run();
}

}  // namespace Vesk
