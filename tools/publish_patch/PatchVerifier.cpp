// The publisher's verification of a published tree before upload: files, sizes, digests,
// signatures, the version order, the chain the signed trees prove, and a replay of the chain
// with the updater's own patch code on a copy of the old bundle.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <QVector>

#include "ApplyJournal.h"
#include "BundleFiles.h"
#include "BundleTree.h"
#include "DeltaPatch.h"
#include "FileUtility.h"
#include "PatchPublisher.h"
#include "PublishSupport.h"
#include "PublisherKeys.h"
#include "UpdateSignature.h"
#include "UpdateUtility.h"
#include "ZipUtility.h"

namespace Vesk {

using namespace Publishing;

namespace {

// What --verify compares: kind, permission bits, content digest or link target.
struct Node {
    // Written by Snapshot and compared as text by CompareWithNew, which looks for "link", "folder"
    // and "file"; any other value is compared by kind alone.
    QString kind;  // "file", "dir", "link", "other"
    // Permission bits as Walk reports them; CompareWithNew compares them only for folders and
    // files, never for links.
    int mode = 0;
    // SHA-256 of the content, set only for files whose digest could be computed; otherwise it
    // stays empty.
    QByteArray digest;
    QByteArray linkTarget;
};

// Maps each bundle-relative path to a Node. The QMap keeps paths sorted, so the problems
// CompareWithNew reports come out in path order. `hidden` is handed to Walk, and CompareWithNew
// reads it back as the names the updater never copies.
QMap<QString, Node> Snapshot(const QString& root, QStringList* hidden) {
    QVector<TreeEntry> entries;
    Walk(root, QString(), entries, hidden);
    QMap<QString, Node> nodes;
    for (const TreeEntry& e : entries) {
        Node n;
        // isLink is tested first, so an entry flagged as a link is reported as a link whatever its
        // other flags say.
        n.kind = e.isLink   ? QStringLiteral("link")
                 : e.isDir  ? QStringLiteral("folder")
                 : e.isFile ? QStringLiteral("file")
                            : QStringLiteral("other");
        n.mode = e.mode;
        n.linkTarget = e.linkTarget;
        if (e.isFile) {
            UpdateSignature::FileDigests digests;
            // When DigestFile fails the digest stays empty and the node still enters the map.
            if (UpdateSignature::DigestFile(e.abs, digests)) n.digest = digests.sha256;
        }
        nodes.insert(e.rel, n);
    }
    return nodes;
}

// Copies a bundle with its links (as links) and permission bits.
bool CopyBundle(const QString& from, const QString& to, QString& error) {
    // No hidden list is asked for here, so Walk's entries alone decide what is copied.
    QVector<TreeEntry> entries;
    Walk(from, QString(), entries, nullptr);
    // mkpath creates the root and any missing parents; the callers always pass a path inside a
    // fresh temporary folder.
    if (!QDir().mkpath(to)) {
        error = "cannot create " + to + ": " + SystemError();
        return false;
    }
    for (const TreeEntry& e : entries) {
        const QString target = to + QLatin1Char('/') + e.rel;
        // Stays true for an entry that is neither a link, a folder nor a file, so such entries are
        // skipped without error.
        bool ok = true;
        if (e.isLink) {
            // The raw target bytes are written as they are, so a relative target stays relative
            // and the link is neither followed nor resolved.
            ok = ::symlink(e.linkTarget.constData(), QFile::encodeName(target).constData()) == 0;
        } else if (e.isDir) {
            // mkdir, not mkpath: every folder must come after its parent in Walk's order, or this
            // fails.
            ok = QDir().mkdir(target);
        } else if (e.isFile) {
            // QFile::copy does not overwrite an existing target. chmod then sets exactly the
            // recorded permission bits, whatever the copy left.
            ok = QFile::copy(e.abs, target) &&
                 ::chmod(QFile::encodeName(target).constData(), mode_t(e.mode)) == 0;
        }
        if (!ok) {
            // The first failure stops the copy; a partial copy stays in the caller's temporary
            // folder.
            error = "cannot copy " + e.abs + " to " + target + ": " + SystemError();
            return false;
        }
    }
    return true;
}

// Zero-padded octal with a leading 0. For example, 420 gives "0644", 493 gives "0755" and 8 gives
// "0010".
QString Octal(int mode) {
    return QStringLiteral("0%1").arg(mode, 3, 8, QLatin1Char('0'));
}

// The updater's own copy: with a tree, ending exactly on it or changing nothing.
bool ApplyAsUpdater(const QString& unpacked, const QString& copy, const QString& work, const BundleTree* tree,
                    const QString& where, VerifyResult& result) {
    // Without a tree the updater's older overload is used, which reports no failure detail; only
    // the caller's own problem line then names the failure. The journal lives under `work`, beside
    // the copy.
    if (!tree)
        return FileUtility::UpdateFile(unpacked, copy + QLatin1Char('/'), work + QStringLiteral("/journal"));
    ApplyFailure failure;
    if (FileUtility::UpdateFile(unpacked, copy + QLatin1Char('/'), work + QStringLiteral("/journal"), *tree,
                                &failure))
        return true;
    // This line is added to the caller's own problem line, so one failed apply yields two
    // problems.
    result.problems.append(where + "the updater stops on " + failure.path + ": " + failure.why);
    return false;
}

// Replays the chain a client on `copy` runs, entry by entry, only entries newer than the
// bundle at that point. With `deltas` an entry's delta patch is taken where the bundle is
// at its base; a delta that does not rebuild there is a problem, and the replay goes on with
// the full-file patch as the updater would.
void ReplayChain(const VerifyOptions& options, const UpdateInfo& info, const QString& work,
                 const QString& copy, bool deltas, VerifyResult& result) {
    // When the bundle's version cannot be read, the replay falls back to a fixed version string.
    QString current;
    if (!ReadBundleVersion(copy, current)) current = QStringLiteral("1.0.0.3");
    bool started = false;
    for (const UpdateEntry& entry : info.patches) {
        if (!started && UpdateUtility::CompareVersion(entry.version, current) != 1) continue;
        started = true;
        const QString where = (deltas ? "replaying entry " + entry.version + " with delta patches: "
                                      : "replaying entry " + entry.version + ": ");
        // A total update ends the replay, so nothing after it is replayed. The note is written
        // only in the first pass, so it is not repeated.
        if (entry.totalUpdate) {
            if (!deltas)
                result.notes.append(where +
                                    "a total update: clients install the full installer, not checked here");
            break;
        }
        // An entry counts as having a patch only with both a size and a file name.
        const bool hasPatch = entry.diffPatchSize != 0 && !entry.diffPatch.isEmpty();
        // The updater skips an entry that carries nothing, and checks every other one.
        if (!hasPatch && entry.configUrl.isEmpty()) continue;
        // Reached only after the replay has started, so an out-of-order entry inside the chain
        // stops it.
        if (UpdateUtility::CompareVersion(entry.version, current) != 1) {
            result.problems.append(where + "not newer than the bundle's version " + current +
                                   " at that point: the updater stops there");
            break;
        }
        // A script-only entry leaves the copy and `current` unchanged.
        if (!hasPatch) {
            if (!deltas) result.notes.append(where + "script " + entry.configUrl + " is not run");
            continue;
        }
        // The version folder on the server, ending in '/', so entry file names are appended
        // directly.
        const QString published = options.outDir + QLatin1Char('/') + entry.version + QLatin1Char('/');
        QString unpacked;
        bool applied = false;
        // As the updater: with a tree the patch goes only onto its base, and ends on the tree.
        BundleTree tree;
        QString treeWhy;
        // A tree that cannot be read makes this entry replay without a tree; VerifyChain reports
        // the unreadable tree separately.
        const bool hasTree =
            !entry.bundleTree.isEmpty() && BundleTree::Read(published + entry.bundleTree, tree, treeWhy);
        if (hasTree) {
            QString path;
            QString why;
            // The bundle's version is trimmed before comparing, so surrounding whitespace from the
            // version read does not count as a mismatch.
            if (tree.baseVersion != current.trimmed()) {
                result.problems.append(where + "made from " + tree.baseVersion + ", the bundle is at " +
                                       current.trimmed() + ": the updater stops there");
                break;
            }
            // The copy must match the tree's base file by file before the patch is applied; the
            // first difference is reported with its path.
            if (!tree.CheckBase(copy, path, why)) {
                result.problems.append(where + "the bundle is not its base: " + path + " " + why);
                break;
            }
        }
        // Only the second pass takes delta patches, and only when the chain stands at the delta's
        // base; otherwise a note is written and the full-file patch below is used.
        if (deltas && entry.deltaPatchSize != 0 && !entry.deltaPatch.isEmpty()) {
            if (entry.deltaPatchBase != current.trimmed()) {
                result.notes.append(where + "the delta patch is for " + entry.deltaPatchBase +
                                    ", the chain reaches it at " + current.trimmed() +
                                    ": clients there take the full-file patch");
            } else {
                // The delta is rebuilt into its own folder under `work`, separate from the folder
                // the full-file patch unzips into.
                unpacked = work + QStringLiteral("/delta-unpacked");
                QString why;
                if (DeltaPatch::Rebuild(published + entry.deltaPatch, copy, current.trimmed(), entry.version,
                                        unpacked, why)) {
                    // If a rebuilt delta does not apply, the replay stops here instead of falling
                    // back to the full-file patch.
                    applied = ApplyAsUpdater(unpacked, copy, work, hasTree ? &tree : nullptr, where, result);
                    if (!applied) {
                        result.problems.append(where + "the updater's copy cannot apply the results of " +
                                               entry.deltaPatch);
                        QDir(unpacked).removeRecursively();
                        break;
                    }
                    result.deltasApplied.append(entry.version);
                } else {
                    result.problems.append(where + "the delta patch " + entry.deltaPatch +
                                           " does not rebuild on a bundle at its base: " + why);
                }
                // Cleared so the full-file path below starts without a leftover folder name from
                // the delta.
                QDir(unpacked).removeRecursively();
                unpacked.clear();
            }
        }
        if (!applied) {
            // The patch is copied first, as the updater downloads it. mkpath covers a patch name
            // with subfolders, and the old file is removed because QFile::copy does not overwrite.
            const QString download = work + QStringLiteral("/download/") + entry.diffPatch;
            QDir().mkpath(QFileInfo(download).absolutePath());
            QFile::remove(download);
            // The steps run in order and stop at the first failure; an unzip failure never reaches
            // ApplyAsUpdater.
            applied = QFile::copy(published + entry.diffPatch, download) &&
                      ZipUtility::ZipUncompress(download, unpacked) &&
                      ApplyAsUpdater(unpacked, copy, work, hasTree ? &tree : nullptr, where, result);
            // Removes whatever folder `unpacked` names after the unzip, whether or not the apply
            // succeeded.
            if (!unpacked.isEmpty()) QDir(unpacked).removeRecursively();
            if (!applied) {
                result.problems.append(where + "the updater's patch code cannot apply " + entry.diffPatch);
                break;
            }
        }
        // `applied` and the script notes are recorded only in the first pass; the delta pass
        // records only deltasApplied, so nothing is listed twice.
        if (!deltas) {
            result.applied.append(entry.version);
            if (!entry.configUrl.isEmpty())
                result.notes.append(where + "script " + entry.configUrl + " is not run");
        }
        // The version is read again after each apply, so the next entry's checks see what this
        // patch left.
        if (!ReadBundleVersion(copy, current)) current = QStringLiteral("1.0.0.3");
    }
}

// Compares the replayed `copy` with the new bundle: names, kinds, contents, link targets, modes.
void CompareWithNew(const VerifyOptions& options, const QString& copy, bool deltas, VerifyResult& result) {
    const QString after =
        deltas ? QStringLiteral("after the delta chain ") : QStringLiteral("after the chain ");
    QStringList hidden;
    // Hidden names are collected from the new bundle only, where they explain an entry that is
    // absent from the copy.
    const QMap<QString, Node> expected = Snapshot(options.newBundle, &hidden);
    const QMap<QString, Node> got = Snapshot(copy, nullptr);
    // The old bundle is snapshotted only to label extra entries as leftovers.
    const QMap<QString, Node> old = Snapshot(options.oldBundle, nullptr);
    if (!deltas) {
        for (const QString& rel : hidden)
            result.notes.append("not published (hidden name, the updater never copies it): " + rel);
    }
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QString& rel = it.key();
        const Node& want = it.value();
        if (!got.contains(rel)) {
            result.problems.append(after + rel + " is missing");
            continue;
        }
        const Node& have = got.value(rel);
        // A kind mismatch is reported alone. Links are compared by target only, folders by mode
        // only, and files by both content and mode.
        if (have.kind != want.kind) {
            result.problems.append(after + rel + " is a " + have.kind + ", in the new bundle a " + want.kind);
        } else if (want.kind == QLatin1String("link") && have.linkTarget != want.linkTarget) {
            result.problems.append(after + "the link " + rel + " points elsewhere");
        } else if (want.kind == QLatin1String("folder") && have.mode != want.mode) {
            result.problems.append(after + "the folder " + rel + " has mode " + Octal(have.mode) +
                                   ", in the new bundle " + Octal(want.mode));
        } else if (want.kind == QLatin1String("file")) {
            // Content and mode are checked separately, so one file can yield two problems.
            if (have.digest != want.digest) result.problems.append(after + rel + " has other content");
            if (have.mode != want.mode)
                result.problems.append(after + rel + " has mode " + Octal(have.mode) +
                                       ", in the new bundle " + Octal(want.mode));
        }
    }
    // A second pass finds entries the replay produced or left behind that the new bundle lacks.
    for (auto it = got.cbegin(); it != got.cend(); ++it) {
        if (expected.contains(it.key())) continue;
        result.problems.append(
            after + it.key() + " exists, the new bundle has no such entry" +
            (old.contains(it.key()) ? QStringLiteral(" (left from the old bundle)") : QString()));
    }
}

// The chain the trees prove: each entry's tree names its version and (but for the oldest
// entry and installer-only releases) the next older entry as its base, so that a missing
// entry shows. Signed trees are called verified only with the clients' key.
void VerifyChain(const VerifyOptions& options, const UpdateInfo& info, const QString& publicKey,
                 VerifyResult& result) {
    // Computed before the tree checks, so signatures on entries without a tree still count.
    bool signedAny = false;
    for (int i = 0; i < info.patches.size(); ++i) {
        const UpdateEntry& entry = info.patches.at(i);
        signedAny = signedAny || !entry.bundleTreeSig.isEmpty() || !entry.diffPatchSig.isEmpty() ||
                    !entry.installerSig.isEmpty() || !entry.configSig.isEmpty() ||
                    !entry.deltaPatchSig.isEmpty();
        const QString where = "entry " + entry.version + ": ";
        if (entry.bundleTree.isEmpty()) {
            result.notes.append(where + "no bundle tree (published before trees): its result is not proven");
            continue;
        }
        BundleTree tree;
        QString why;
        if (!BundleTree::Read(
                options.outDir + QLatin1Char('/') + entry.version + QLatin1Char('/') + entry.bundleTree, tree,
                why)) {
            result.problems.append(where + "the bundle tree cannot be read: " + why);
            continue;
        }
        // The tree must name this entry's own version, so a tree copied from another entry shows.
        if (tree.version != entry.version)
            result.problems.append(where + "the bundle tree is of version " + tree.version);
        const bool hasPatch = entry.diffPatchSize != 0 && !entry.diffPatch.isEmpty();
        // Checked only for entries with a patch: an installer-only entry's patchBase is not
        // compared with its tree.
        if (hasPatch && entry.patchBase != tree.baseVersion)
            result.problems.append(where + "patchBase " + entry.patchBase + " differs from the tree's base " +
                                   tree.baseVersion);
        if (i > 0 && hasPatch && !entry.totalUpdate && tree.baseVersion != info.patches.at(i - 1).version)
            result.problems.append(where + "its patch is made from " + tree.baseVersion +
                                   ", but the next older entry is " + info.patches.at(i - 1).version +
                                   ": an entry is missing from the manifest, clients at " +
                                   info.patches.at(i - 1).version + " cannot apply it");
    }
    // Verify checks signatures only with a key, so a signed manifest checked without one is a
    // problem rather than a silent pass.
    if (signedAny && publicKey.isEmpty())
        result.problems.append(QStringLiteral(
            "the manifest is signed but no --public-key was given: the signatures were not checked"));
}

}  // namespace

bool PatchPublisher::Verify(const VerifyOptions& options, VerifyResult& result) {
    // Reset so that a reused VerifyResult starts empty.
    result = VerifyResult{};
    const QString manifestPath = options.manifestPath.isEmpty()
                                     ? options.outDir + QStringLiteral("/update_info")
                                     : options.manifestPath;
    QString publicKey;
    if (!options.publicKeyFile.isEmpty()) {
        QByteArray text;
        QString error;
        // A key that cannot be read, or is not one, stops verification before the manifest is
        // read.
        if (!ReadKeyFile(options.publicKeyFile, text, error)) {
            result.problems.append(error);
            return false;
        }
        // The key text is decoded as Latin-1 and trimmed, so a trailing newline in the key file
        // does not matter.
        publicKey = QString::fromLatin1(text).trimmed();
        // DecodeBase64 with the expected length returns empty both for bad Base64 and for the
        // wrong number of bytes.
        if (UpdateSignature::DecodeBase64(publicKey, UpdateSignature::PUBLIC_KEY_BYTES).isEmpty()) {
            result.problems.append("not a public key (32 bytes of Base64): " + options.publicKeyFile);
            return false;
        }
    }

    QJsonObject root;
    {
        PublishStatus status = PUBLISH_OK;
        QString error;
        // The status ReadManifest gives is not used here; any failure ends verification with its
        // message.
        if (!ReadManifest(manifestPath, root, status, error)) {
            result.problems.append(error);
            return false;
        }
    }
    UpdateInfo info;
    // The manifest is serialized again and parsed with the updater's own parser, so the checks see
    // the entries as clients do.
    UpdateUtility::ParseUpdateInfo(QJsonDocument(root).toJson(QJsonDocument::Compact), info);
    result.entries = info.patches.size();
    // An empty manifest is a problem, but the checks that follow still run.
    if (info.patches.isEmpty()) result.problems.append("the manifest " + manifestPath + " lists no version");
    QString why;
    if (!UpdateUtility::CheckVersionOrder(info, why))
        result.problems.append("versions are not strictly newest first: " + why);
    // The last entry is taken as the newest, and latestVer must name it.
    if (!info.patches.isEmpty() && info.latestVer != info.patches.last().version)
        result.problems.append("latestVer " + info.latestVer + " is not the newest entry's version " +
                               info.patches.last().version);

    for (const UpdateEntry& entry : info.patches) {
        const QString where = "entry " + entry.version + ": ";
        if (!UpdateUtility::IsReleaseVersion(entry.version))
            result.problems.append(where + "the version is not four numeric parts");
        // One row per file an entry may carry; an empty name means "not published" and the row is
        // skipped. A size of -1 skips the size check for a script or installer published without a
        // size, and for an entry without a tree.
        const struct {
            QString name;
            const char* role;
            QString md5;
            QString sig;
            qint64 publishedSize;  // -1: the manifest gives none
        } files[] = {{entry.diffPatchSize == 0 ? QString() : entry.diffPatch, UpdateSignature::ROLE_PATCH,
                      entry.diffPatchMd5, entry.diffPatchSig, qint64(entry.diffPatchSize)},
                     {entry.configUrl, UpdateSignature::ROLE_SCRIPT, entry.configMd5, entry.configSig,
                      entry.configSize == 0 ? -1 : qint64(entry.configSize)},
                     {entry.totalUpdate || !entry.installer.isEmpty() ? entry.installer : QString(),
                      UpdateSignature::ROLE_INSTALLER, entry.installerMd5, entry.installerSig,
                      entry.installerSize == 0 ? -1 : qint64(entry.installerSize)},
                     {entry.deltaPatchSize == 0 ? QString() : entry.deltaPatch, UpdateSignature::ROLE_DELTA,
                      entry.deltaPatchMd5, entry.deltaPatchSig, qint64(entry.deltaPatchSize)},
                     {entry.bundleTree, BundleTree::ROLE, entry.bundleTreeMd5, entry.bundleTreeSig,
                      entry.bundleTree.isEmpty() ? -1 : qint64(entry.bundleTreeSize)}};
        // A size without a name gives an empty row name, which the loop skips, so that case is
        // reported here.
        if (entry.diffPatchSize != 0 && entry.diffPatch.isEmpty())
            result.problems.append(where + "diffPatchSize is set but diffPatch names no file");
        for (const auto& f : files) {
            if (f.name.isEmpty()) {
                // Only a total update requires an installer; other missing files are simply
                // absent.
                if (QString::fromLatin1(f.role) == QLatin1String(UpdateSignature::ROLE_INSTALLER) &&
                    entry.totalUpdate)
                    result.problems.append(where + "totalUpdate without an installer");
                continue;
            }
            // Names are checked before they are joined to the version folder, and a rejected name
            // is never read.
            const QString nameProblem = FileNameProblem(f.name);
            if (!nameProblem.isEmpty()) {
                result.problems.append(where + QString::fromLatin1(f.role) + " name \"" + f.name + "\" " +
                                       nameProblem);
                continue;
            }
            const QString path =
                options.outDir + QLatin1Char('/') + entry.version + QLatin1Char('/') + f.name;
            // Counts every file whose name passed, including ones that then cannot be read.
            ++result.filesChecked;
            UpdateSignature::FileDigests digests;
            const QString problem = FileProblem(path);
            // A problem from FileProblem takes precedence; SystemError is reported only when the
            // digest alone failed.
            if (!problem.isEmpty() || !UpdateSignature::DigestFile(path, digests)) {
                result.problems.append(where + "cannot read " + path + ": " +
                                       (problem.isEmpty() ? SystemError() : problem));
                continue;
            }
            if (f.publishedSize >= 0 && digests.size != f.publishedSize)
                result.problems.append(where + QStringLiteral("%1 has %2 bytes, the manifest says %3")
                                                   .arg(path)
                                                   .arg(digests.size)
                                                   .arg(f.publishedSize));
            // A missing digest and a wrong digest are distinct problems; both are checked even
            // when the size differs.
            if (f.md5.isEmpty()) {
                result.problems.append(where + "no published digest for " + path +
                                       " (the updater refuses it)");
            } else if (f.md5 != digests.md5Hex) {
                result.problems.append(where + "digest of " + path + " does not match the manifest");
            }
            // The delta's own index must name the same base and version as the manifest, or the
            // wrong delta could be applied.
            if (qstrcmp(f.role, UpdateSignature::ROLE_DELTA) == 0) {
                DeltaPatch::Index index;
                QString indexWhy;
                if (!DeltaPatch::ReadIndex(path, index, indexWhy)) {
                    result.problems.append(where + "the delta patch cannot be read: " + indexWhy);
                } else if (index.version != entry.version || index.baseVersion != entry.deltaPatchBase) {
                    result.problems.append(where + "the delta patch " + path + " takes " + index.baseVersion +
                                           " to " + index.version + ", the manifest says " +
                                           entry.deltaPatchBase + " to " + entry.version);
                }
            }
            // The signed statement binds role, version, name, size and SHA-256, so a valid file
            // renamed, moved to another version or used in another role fails the check.
            if (!publicKey.isEmpty()) {
                const QByteArray statement = UpdateSignature::Statement(
                    QString::fromLatin1(f.role), entry.version, f.name, digests.size, digests.sha256);
                QString sigWhy;
                if (!UpdateSignature::Verify(statement, publicKey, f.sig, sigWhy))
                    result.problems.append(where + "signature of " + path + ": " + sigWhy);
            }
        }
    }
    // QDir::Hidden is needed because these folder names begin with a dot.
    for (const QString& name : QDir(options.outDir)
                                   .entryList(QStringList{QStringLiteral(".publish-*")},
                                              QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
        result.problems.append(options.outDir + "/" + name +
                               " was left by a publish that did not finish: delete it, do not upload it");
    VerifyChain(options, info, publicKey, result);

    // True when exactly one of the two bundles is given.
    if (options.oldBundle.isEmpty() != options.newBundle.isEmpty()) {
        result.problems.append(
            QStringLiteral("--old and --new go together: the chain is replayed from one to the other"));
    } else if (!options.oldBundle.isEmpty()) {
        // The temporary folder and both bundle copies are removed when `work` goes out of scope.
        QTemporaryDir work;
        if (!work.isValid()) {
            result.problems.append("cannot create a temporary folder: " + work.errorString());
            return false;
        }
        // The chain as a client on the old bundle runs it, with the updater's own code, on a
        // copy: once with the full-file patches, and once more taking each delta patch where
        // the bundle is at its base, as the updater does.
        bool anyDelta = false;
        for (const UpdateEntry& entry : info.patches)
            anyDelta |= entry.deltaPatchSize != 0 && !entry.deltaPatch.isEmpty();
        // Each pass gets its own fresh copy of the old bundle, so the full-file result never feeds
        // the delta pass; the second pass runs only if some entry has a delta patch.
        for (const bool deltas : {false, true}) {
            if (deltas && !anyDelta) break;
            const QString copy =
                work.path() + (deltas ? QStringLiteral("/delta-bundle") : QStringLiteral("/bundle"));
            QString error;
            // A copy failure ends verification, since there is nothing to replay on.
            if (!CopyBundle(options.oldBundle, copy, error)) {
                result.problems.append(error);
                return false;
            }
            ReplayChain(options, info, work.path(), copy, deltas, result);
            CompareWithNew(options, copy, deltas, result);
        }
    }
    // Notes never fail verification; only problems do.
    return result.problems.isEmpty();
}

}  // namespace Vesk
