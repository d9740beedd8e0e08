#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>

namespace Vesk {

// Exit statuses of publish_patch (documented in its README).
enum PublishStatus {
    PUBLISH_OK = 0,
    PUBLISH_IO_FAILED = 1,      // a file could not be read or written; the system's reason is given
    PUBLISH_USAGE = 2,          // unknown option, missing value, missing required option
    PUBLISH_REFUSED = 3,        // the release breaks a rule; nothing was written
    PUBLISH_VERIFY_FAILED = 4,  // --verify found problems
};

struct PublishOptions {
    QString oldBundle;       // the bundle folder users have now
    QString newBundle;       // the bundle folder of the new version
    QString version;         // the new version; also the name of its folder on the server
    QString outDir;          // root of the server tree: files go to <outDir>/<version>/
    QString manifestPath;    // default <outDir>/update_info
    QString patchName;       // default "patch_<version>.zip"
    QString date;            // default today (UTC), yyyy-MM-dd
    QString configScript;    // optional script run after the patch
    QString installer;       // optional full installer
    QString updateLogFile;   // optional release notes (UTF-8)
    QString signingKeyFile;  // optional Ed25519 secret key (Base64): signs every published file
    bool forceUpdate = false;
    bool totalUpdate = false;
    bool dryRun = false;   // check and compare only; nothing is written
    bool noDelta = false;  // publish the full-file patch only
    // The release is signed with another key than the newest entry, on purpose.
    bool changeSigningKey = false;
    // Called while the patch is written: bytes of bundle files zipped so far, and in all.
    std::function<void(qint64 done, qint64 total)> progress;
    // Called at each step of the delta patch (a file, its encodings, what was kept).
    std::function<void(const QString& line)> deltaProgress;
};

struct PublishResult {
    QStringList added;             // bundle-relative paths new in the new bundle
    QStringList changed;           // present in both, content differs
    QStringList removed;           // only in the old bundle: the tree removes them
    QStringList modeChanged;       // same content, other permission bits
    QStringList links;             // links new or changed
    QStringList hidden;            // skipped: the updater never copies names beginning with "."
    QHash<QString, qint64> sizes;  // size of each added, changed (new bundle) and removed (old) file
    QString patchPath;             // empty when nothing changed (or a dry run)
    qint64 patchSize = 0;
    QString patchMd5;
    QString deltaPath;  // empty when no delta patch was written
    qint64 deltaSize = 0;
    QString deltaMd5;
    int deltaFiles = 0;  // changed files carried as a delta ...
    int wholeFiles = 0;  // ... and files carried whole in it
    QString deltaNote;   // why no delta patch was written, when there was a patch
    QString treePath;    // the signed tree of the new bundle
    QString baseVersion;  // the version the patch was made from
    QString manifestPath;
    PublishStatus status = PUBLISH_OK;
    QString error;  // set when publishing failed or was refused
};

struct VerifyOptions {
    QString outDir;         // the server tree
    QString manifestPath;   // default <outDir>/update_info
    QString publicKeyFile;  // the public key the clients hold (Base64, e.g. KEY.pub); empty: not checked
    QString oldBundle;      // with newBundle: replay the chain from this bundle ...
    QString newBundle;      // ... and compare the result with this one
};

struct VerifyResult {
    QStringList problems;  // each names the path or entry and what is wrong
    QStringList notes;     // facts that are no fault (entries published before trees, scripts not run, ...)
    int entries = 0;
    int filesChecked = 0;
    QStringList applied;        // versions the replay applied, in order
    QStringList deltasApplied;  // versions the replay with delta patches took from a delta
};

// The publisher's four jobs, one room each: publishing (PatchPublisher.cpp, as named steps),
// verification and replay (PatchVerifier.cpp), keys (PublisherKeys.cpp); the bundle on disk
// and the zip writer they use are in BundleFiles.*.
class PatchPublisher {
public:
    PatchPublisher() = delete;

    // Checks every rule first, then writes the patch, script and installer under
    // temporary names, renames the version folder into place and replaces the manifest
    // last. On a failure nothing of the last good release has changed.
    static bool Publish(const PublishOptions& options, PublishResult& result);
    // Checks a published tree: files, sizes, digests, signatures and the version order;
    // with both bundles given, replays the chain with the updater's own patch code on a
    // copy of the old bundle and compares the outcome with the new bundle.
    static bool Verify(const VerifyOptions& options, VerifyResult& result);
    // Writes a new Ed25519 key pair: the secret key to `privateKeyPath` (mode 0600) and
    // the public key to `privateKeyPath` + ".pub". Neither file may exist, not even as a
    // link; `publicKey` gets the Base64 text.
    static bool GenerateKey(const QString& privateKeyPath, QString& publicKey, QString& error);
    // The Base64 public key of a secret key file; false with `error` when it is not one.
    static bool PublicKeyOfFile(const QString& secretKeyPath, QString& publicKey, QString& error);
    // MD5 of a file as 32 lower-case hex digits; empty when it cannot be read.
    static QString FileMd5(const QString& path);
};

}  // namespace Vesk
