#include "PatchPublisher.h"

#include <minizip/zip.h>
#include <unistd.h>

#include <QCryptographicHash>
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
#include <QVector>

#include "UpdateSignature.h"

namespace Vesk {

namespace {

const qint64 BLOCK_SIZE = 64 * 1024;
const QString MACOS_PREFIX = QStringLiteral("Contents/MacOS/");

// A signing key file holds the 64-byte secret key as one line of Base64.
const qint64 MAX_KEY_FILE_SIZE = 4096;

bool ReadSigningKey(const QString& path, QByteArray& secretKey, QString& error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = "cannot read the signing key " + path;
        return false;
    }
    secretKey = UpdateSignature::DecodeBase64(QString::fromLatin1(file.read(MAX_KEY_FILE_SIZE)),
                                              UpdateSignature::SECRET_KEY_BYTES);
    if (secretKey.isEmpty()) {
        error = "not a signing key (64 bytes of Base64): " + path;
        return false;
    }
    return true;
}

struct TreeEntry {
    QString rel;
    QString abs;
    bool isDir = false;
    bool isLink = false;
    QByteArray linkTarget;  // as stored in the link, not resolved
};

QByteArray ReadLink(const QString& path) {
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target.data(), size_t(target.size()));
    target.resize(n < 0 ? 0 : int(n));
    return target;
}

// Lists a bundle the way the updater copies it: names beginning with "." are left out
// (and reported), directories are descended into, symbolic links are listed as links.
void Walk(const QString& root, const QString& rel, QVector<TreeEntry>& out, QStringList* hidden) {
    const QDir dir(rel.isEmpty() ? root : root + QLatin1Char('/') + rel);
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                                    QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& info : entries) {
        const QString childRel = rel.isEmpty() ? info.fileName() : rel + QLatin1Char('/') + info.fileName();
        if (info.fileName().startsWith(QLatin1Char('.'))) {
            if (hidden) hidden->append(childRel);
            continue;
        }
        if (info.isSymLink()) {
            out.append(
                TreeEntry{childRel, info.absoluteFilePath(), false, true, ReadLink(info.absoluteFilePath())});
            continue;
        }
        out.append(TreeEntry{childRel, info.absoluteFilePath(), info.isDir()});
        if (info.isDir()) Walk(root, childRel, out, hidden);
    }
}

bool SameContent(const QString& a, const QString& b) {
    QFile fa(a);
    QFile fb(b);
    if (fa.size() != fb.size()) return false;
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly)) return false;
    for (;;) {
        const QByteArray ba = fa.read(BLOCK_SIZE);
        const QByteArray bb = fb.read(BLOCK_SIZE);
        if (ba != bb) return false;
        if (ba.isEmpty()) return true;
    }
}

tm_zip ZipTime(const QDateTime& time) {
    const QDateTime local = time.toLocalTime();
    tm_zip t{};
    t.tm_sec = uInt(local.time().second());
    t.tm_min = uInt(local.time().minute());
    t.tm_hour = uInt(local.time().hour());
    t.tm_mday = uInt(local.date().day());
    t.tm_mon = uInt(local.date().month() - 1);
    t.tm_year = uInt(local.date().year());
    return t;
}

// Owns the zipFile; Close() reports whether the central directory was written.
class ZipWriter {
public:
    explicit ZipWriter(const QString& path)
        : m_zip(zipOpen64(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE)) {}
    ~ZipWriter() {
        if (m_zip) zipClose(m_zip, nullptr);
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    bool isOpen() const { return m_zip != nullptr; }

    bool AddDir(const QString& rel, const QFileInfo& info) {
        // Unix mode in the high half, the MS-DOS directory bit in the low one.
        return Open(rel + QLatin1Char('/'), info, (0040755UL << 16) | 0x10, false) &&
               zipCloseFileInZip(m_zip) == ZIP_OK;
    }

    bool AddFile(const QString& rel, const QFileInfo& info) {
        const bool executable =
            rel.startsWith(MACOS_PREFIX) || info.permissions().testFlag(QFileDevice::ExeOwner);
        const unsigned long mode = 0100000UL | (executable ? 0755UL : 0644UL);
        if (!Open(rel, info, mode << 16, info.size() >= 0xffffffffLL)) return false;
        QFile file(info.absoluteFilePath());
        bool ok = file.open(QIODevice::ReadOnly);
        QByteArray block(int(BLOCK_SIZE), Qt::Uninitialized);
        while (ok) {
            const qint64 n = file.read(block.data(), BLOCK_SIZE);
            if (n < 0) ok = false;
            if (n <= 0) break;
            ok = zipWriteInFileInZip(m_zip, block.constData(), unsigned(n)) == ZIP_OK;
        }
        return zipCloseFileInZip(m_zip) == ZIP_OK && ok;
    }

    bool Close() {
        const int rc = zipClose(m_zip, nullptr);
        m_zip = nullptr;
        return rc == ZIP_OK;
    }

private:
    bool Open(const QString& name, const QFileInfo& info, unsigned long externalAttributes, bool zip64) {
        zip_fileinfo fileInfo{};
        fileInfo.tmz_date = ZipTime(info.lastModified());
        fileInfo.external_fa = externalAttributes;
        const QByteArray utf8 = name.toUtf8();
        const unsigned long madeByUnix = (3UL << 8) | 20;
        const unsigned long utf8NameFlag = 1UL << 11;
        return zipOpenNewFileInZip4_64(m_zip, utf8.constData(), &fileInfo, nullptr, 0, nullptr, 0, nullptr,
                                       Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                       Z_DEFAULT_STRATEGY, nullptr, 0, madeByUnix, utf8NameFlag,
                                       zip64 ? 1 : 0) == ZIP_OK;
    }

    zipFile m_zip;
};

bool Fail(PublishResult& result, const QString& message) {
    result.error = message;
    return false;
}

bool CopyReplacing(const QString& from, const QString& to) {
    if (QFileInfo::exists(to) && !QFile::remove(to)) return false;
    return QFile::copy(from, to);
}

}  // namespace

QString PatchPublisher::FileMd5(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file)) return QString();
    return QString::fromLatin1(hash.result().toHex());
}

bool PatchPublisher::Publish(const PublishOptions& options, PublishResult& result) {
    result = PublishResult{};
    if (options.version.isEmpty() || options.version.contains(QLatin1Char('/')) ||
        options.version.contains(QLatin1Char('\\')) || options.version.startsWith(QLatin1Char('.')))
        return Fail(result, QStringLiteral("the version must be a non-empty name without slashes"));
    if (!QFileInfo(options.oldBundle).isDir())
        return Fail(result, "old bundle is not a folder: " + options.oldBundle);
    if (!QFileInfo(options.newBundle).isDir())
        return Fail(result, "new bundle is not a folder: " + options.newBundle);
    for (const QString& extra : {options.configScript, options.installer, options.updateLogFile}) {
        if (!extra.isEmpty() && !QFileInfo(extra).isFile())
            return Fail(result, "not a readable file: " + extra);
    }

    const QString versionDir = options.outDir + QLatin1Char('/') + options.version;
    const QString manifestPath = options.manifestPath.isEmpty()
                                     ? options.outDir + QStringLiteral("/update_info")
                                     : options.manifestPath;
    const QString patchName =
        options.patchName.isEmpty() ? QStringLiteral("patch_%1.zip").arg(options.version) : options.patchName;
    if (patchName.contains(QLatin1Char('/')) ||
        !patchName.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive))
        return Fail(result, "the patch name must be a file name ending in .zip: " + patchName);

    QJsonObject entry;
    // A bad key stops us before anything is written, like a damaged manifest.
    QByteArray secretKey;
    if (!options.signingKeyFile.isEmpty() && !ReadSigningKey(options.signingKeyFile, secretKey, result.error))
        return false;
    // Signs a published file into the entry beside its digest (nothing without a key).
    auto sign = [&](const QString& path, const QString& key) {
        if (secretKey.isEmpty()) return true;
        const QString signature = UpdateSignature::SignFile(path, secretKey);
        if (signature.isEmpty()) return false;
        entry.insert(key, signature);
        return true;
    };

    // Read the manifest first so that a damaged one stops us before anything is written.
    QJsonObject root;
    if (QFileInfo::exists(manifestPath)) {
        QFile file(manifestPath);
        if (!file.open(QIODevice::ReadOnly)) return Fail(result, "cannot read manifest " + manifestPath);
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return Fail(result, "manifest is not a JSON object: " + manifestPath);
        root = document.object();
    }
    QString updateLog;
    if (!options.updateLogFile.isEmpty()) {
        QFile file(options.updateLogFile);
        if (!file.open(QIODevice::ReadOnly)) return Fail(result, "cannot read " + options.updateLogFile);
        updateLog = QString::fromUtf8(file.readAll());
    }

    QVector<TreeEntry> oldTree;
    QVector<TreeEntry> newTree;
    Walk(options.oldBundle, QString(), oldTree, nullptr);
    Walk(options.newBundle, QString(), newTree, &result.hidden);
    // The patch format carries files and folders only: a link that differs between the
    // bundles would reach users as a copy of its target, or not at all.
    QMap<QString, QByteArray> oldLinks;
    QMap<QString, QByteArray> newLinks;
    for (const TreeEntry& e : oldTree) {
        if (e.isLink) oldLinks.insert(e.rel, e.linkTarget);
    }
    for (const TreeEntry& e : newTree) {
        if (e.isLink) newLinks.insert(e.rel, e.linkTarget);
    }
    QStringList linkChanges;
    for (auto it = newLinks.cbegin(); it != newLinks.cend(); ++it) {
        if (!oldLinks.contains(it.key())) {
            linkChanges.append("new " + it.key());
        } else if (oldLinks.value(it.key()) != it.value()) {
            linkChanges.append("changed " + it.key());
        }
    }
    for (auto it = oldLinks.cbegin(); it != oldLinks.cend(); ++it) {
        if (!newLinks.contains(it.key())) linkChanges.append("removed " + it.key());
    }
    if (!linkChanges.isEmpty())
        return Fail(result, "a patch cannot carry symbolic links, ship the full installer: " +
                                linkChanges.join(QStringLiteral(", ")));

    QSet<QString> oldFiles;
    for (const TreeEntry& e : oldTree) {
        if (!e.isDir && !e.isLink) oldFiles.insert(e.rel);
    }
    QSet<QString> newFiles;
    QVector<TreeEntry> patchEntries;
    for (const TreeEntry& e : newTree) {
        if (e.isLink) continue;
        if (e.isDir) {
            // Every folder gets an entry (parents first): the updater creates a folder
            // entry only when its parent exists, and an empty new folder has no file
            // that would create it.
            patchEntries.append(e);
            continue;
        }
        newFiles.insert(e.rel);
        if (!oldFiles.contains(e.rel)) {
            result.added.append(e.rel);
            patchEntries.append(e);
        } else if (!SameContent(options.oldBundle + QLatin1Char('/') + e.rel, e.abs)) {
            result.changed.append(e.rel);
            patchEntries.append(e);
        }
    }
    for (const TreeEntry& e : oldTree) {
        if (!e.isDir && !e.isLink && !newFiles.contains(e.rel)) result.removed.append(e.rel);
    }

    if (!QDir().mkpath(versionDir)) return Fail(result, "cannot create " + versionDir);

    entry.insert(QStringLiteral("version"), options.version);
    entry.insert(QStringLiteral("date"), options.date.isEmpty() ? QDateTime::currentDateTimeUtc().toString(
                                                                      QStringLiteral("yyyy-MM-dd"))
                                                                : options.date);
    if (result.added.isEmpty() && result.changed.isEmpty()) {
        // Nothing to copy: size 0 tells the updater that this version has no patch.
        entry.insert(QStringLiteral("diffPatch"), QString());
        entry.insert(QStringLiteral("diffPatchSize"), 0);
    } else {
        result.patchPath = versionDir + QLatin1Char('/') + patchName;
        const QString partPath = result.patchPath + QStringLiteral(".part");
        QFile::remove(partPath);
        {
            ZipWriter zip(partPath);
            if (!zip.isOpen()) return Fail(result, "cannot create " + partPath);
            for (const TreeEntry& e : patchEntries) {
                const QFileInfo info(e.abs);
                if (!(e.isDir ? zip.AddDir(e.rel, info) : zip.AddFile(e.rel, info))) {
                    zip.Close();
                    QFile::remove(partPath);
                    return Fail(result, "cannot add to the patch: " + e.rel);
                }
            }
            if (!zip.Close()) return Fail(result, "cannot finish " + partPath);
        }
        if (QFileInfo::exists(result.patchPath)) QFile::remove(result.patchPath);
        if (!QFile::rename(partPath, result.patchPath))
            return Fail(result, "cannot write " + result.patchPath);
        entry.insert(QStringLiteral("diffPatch"), patchName);
        entry.insert(QStringLiteral("diffPatchSize"), double(QFileInfo(result.patchPath).size()));
        entry.insert(QStringLiteral("diffPatchMd5"), FileMd5(result.patchPath));
        if (!sign(result.patchPath, QStringLiteral("diffPatchSig")))
            return Fail(result, "cannot sign " + result.patchPath);
    }
    if (!options.configScript.isEmpty()) {
        const QString name = QFileInfo(options.configScript).fileName();
        const QString target = versionDir + QLatin1Char('/') + name;
        if (!CopyReplacing(options.configScript, target))
            return Fail(result, "cannot copy " + options.configScript);
        entry.insert(QStringLiteral("configUrl"), name);
        entry.insert(QStringLiteral("configMd5"), FileMd5(target));
        if (!sign(target, QStringLiteral("configSig"))) return Fail(result, "cannot sign " + target);
    }
    if (!options.installer.isEmpty()) {
        const QString name = QFileInfo(options.installer).fileName();
        const QString target = versionDir + QLatin1Char('/') + name;
        if (!CopyReplacing(options.installer, target))
            return Fail(result, "cannot copy " + options.installer);
        entry.insert(QStringLiteral("installer"), name);
        entry.insert(QStringLiteral("installerMd5"), FileMd5(target));
        if (!sign(target, QStringLiteral("installerSig"))) return Fail(result, "cannot sign " + target);
        root.insert(QStringLiteral("installer"), name);
    }
    entry.insert(QStringLiteral("forceUpdate"), options.forceUpdate);
    entry.insert(QStringLiteral("totalUpdate"), options.totalUpdate);
    entry.insert(QStringLiteral("updateLog"), updateLog);

    // Newest first. Publishing a version again replaces its entry where it stands, so
    // that mending an older version does not put it above newer ones.
    QJsonArray patches = root.value(QStringLiteral("patches")).toArray();
    bool replaced = false;
    for (int i = 0; i < patches.size(); ++i) {
        if (patches.at(i).toObject().value(QStringLiteral("version")).toString() != options.version) continue;
        if (replaced) {
            patches.removeAt(i--);
        } else {
            patches.replace(i, entry);
            replaced = true;
        }
    }
    if (!replaced) patches.prepend(entry);
    root.insert(QStringLiteral("latestVer"),
                patches.first().toObject().value(QStringLiteral("version")).toString());
    root.insert(QStringLiteral("patches"), patches);

    QDir().mkpath(QFileInfo(manifestPath).absolutePath());
    QSaveFile manifest(manifestPath);
    if (!manifest.open(QIODevice::WriteOnly)) return Fail(result, "cannot write manifest " + manifestPath);
    manifest.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    if (!manifest.commit()) return Fail(result, "cannot write manifest " + manifestPath);
    return true;
}

bool PatchPublisher::GenerateKey(const QString& privateKeyPath, QString& publicKey, QString& error) {
    if (QFileInfo::exists(privateKeyPath)) {
        error = "will not replace an existing key: " + privateKeyPath;
        return false;
    }
    QByteArray pub;
    QByteArray secret;
    if (!UpdateSignature::GenerateKeyPair(pub, secret)) {
        error = QStringLiteral("cannot generate a key pair");
        return false;
    }
    QDir().mkpath(QFileInfo(privateKeyPath).absolutePath());
    // Owner-only from the first byte: the file never exists with wider permissions.
    QSaveFile file(privateKeyPath);
    const bool written = file.open(QIODevice::WriteOnly) &&
                         file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                         file.write(secret.toBase64() + '\n') > 0 && file.commit();
    if (!written) {
        error = "cannot write " + privateKeyPath;
        return false;
    }
    publicKey = QString::fromLatin1(pub.toBase64());
    QSaveFile pubFile(privateKeyPath + QStringLiteral(".pub"));
    if (!pubFile.open(QIODevice::WriteOnly) || pubFile.write(publicKey.toLatin1() + '\n') <= 0 ||
        !pubFile.commit()) {
        error = "cannot write " + privateKeyPath + ".pub";
        return false;
    }
    return true;
}

}  // namespace Vesk
