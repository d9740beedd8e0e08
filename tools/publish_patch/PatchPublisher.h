#pragma once

#include <QString>
#include <QStringList>

namespace Vesk {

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
};

struct PublishResult {
    QStringList added;    // bundle-relative paths new in the new bundle
    QStringList changed;  // present in both, content differs
    QStringList removed;  // only in the old bundle: a patch cannot delete them
    QStringList hidden;   // skipped: the updater never copies names beginning with "."
    QString patchPath;    // empty when nothing changed
    QString error;        // set when publishing failed
};

class PatchPublisher {
public:
    PatchPublisher() = delete;

    // Writes the patch, copies script and installer beside it and puts the new entry at
    // the top of the manifest. False with result.error set on a failure; the manifest is
    // only replaced after everything else was written.
    static bool Publish(const PublishOptions& options, PublishResult& result);
    // Writes a new Ed25519 key pair: the secret key to `privateKeyPath` (mode 0600, never
    // over an existing file) and the public key to `privateKeyPath` + ".pub"; `publicKey`
    // gets its Base64 text.
    static bool GenerateKey(const QString& privateKeyPath, QString& publicKey, QString& error);
    // MD5 of a file as 32 lower-case hex digits; empty when it cannot be read.
    static QString FileMd5(const QString& path);
};

}  // namespace Vesk
