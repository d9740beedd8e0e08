#include "PatchPublisher.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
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
#include <cerrno>
#include <cstring>

#include "BundleTree.h"
#include "DeltaPatch.h"
#include "ApplyJournal.h"
#include "FileUtility.h"
#include "UpdateSignature.h"
#include "UpdateUtility.h"
#include "ZipUtility.h"

namespace Vesk {

namespace {

const qint64 BLOCK_SIZE = 64 * 1024;
const QString MACOS_PREFIX = QStringLiteral("Contents/MacOS/");
const QString VERSION_FILE = QStringLiteral("Contents/Resources/version");
// The updater reads an entry name into 256 bytes with its terminating zero and skips
// longer ones.
const int MAX_ENTRY_NAME_BYTES = 255;
// A key file holds one line of Base64.
const qint64 MAX_KEY_FILE_SIZE = 4096;
const qint64 MAX_MANIFEST_SIZE = 16 * 1024 * 1024;

QString SystemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Why `path` cannot be used as a folder: the system's reason, or that it is something else.
QString FolderProblem(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return SystemError();
    return S_ISDIR(st.st_mode) ? QString() : QStringLiteral("not a folder");
}

QString FileProblem(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return SystemError();
    if (!S_ISREG(st.st_mode)) return QStringLiteral("not a regular file");
    if (::access(QFile::encodeName(path).constData(), R_OK) != 0) return SystemError();
    return QString();
}

bool Fail(PublishResult& result, PublishStatus status, const QString& message) {
    result.status = status;
    result.error = message;
    return false;
}

// A name the updater can fetch, store and run as published: one path segment that URL
// decoding leaves as it is, that is not hidden, and that fits an entry name.
QString FileNameProblem(const QString& name) {
    if (name.isEmpty()) return QStringLiteral("is empty");
    if (name.startsWith(QLatin1Char('.'))) return QStringLiteral("begins with \".\"");
    if (name.toUtf8().size() > MAX_ENTRY_NAME_BYTES)
        return QStringLiteral("is longer than %1 bytes").arg(MAX_ENTRY_NAME_BYTES);
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char('%') ||
            c == QLatin1Char('?') || c == QLatin1Char('#') || c.unicode() == 0x7f)
            return QStringLiteral(
                "holds a character that does not survive a URL (/ \\ %% ? # or a control character)");
    }
    return QString();
}

bool ReadKeyFile(const QString& path, QByteArray& text, QString& error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = "cannot read the key file " + path + ": " + file.errorString();
        return false;
    }
    text = file.read(MAX_KEY_FILE_SIZE);
    return true;
}

// Reads a secret key and makes sure its public half belongs to it.
bool ReadSigningKey(const QString& path, QByteArray& secretKey, QByteArray& publicKey, PublishStatus& status,
                    QString& error) {
    QByteArray text;
    if (!ReadKeyFile(path, text, error)) {
        status = PUBLISH_IO_FAILED;
        return false;
    }
    status = PUBLISH_REFUSED;
    secretKey = UpdateSignature::DecodeBase64(QString::fromLatin1(text), UpdateSignature::SECRET_KEY_BYTES);
    if (secretKey.isEmpty()) {
        error = "not a signing key (64 bytes of Base64): " + path;
        return false;
    }
    publicKey = UpdateSignature::PublicKeyOf(secretKey);
    if (publicKey.isEmpty()) {
        error = "the signing key " + path +
                " is damaged: its public half does not belong to its seed, its signatures would verify under "
                "no key";
        return false;
    }
    return true;
}

struct TreeEntry {
    QString rel;
    QString abs;
    bool isDir = false;
    bool isLink = false;
    bool isFile = false;    // a regular file
    QByteArray linkTarget;  // as stored in the link, not resolved
    qint64 size = 0;
    int mode = 0;  // permission bits
};

QByteArray ReadLink(const QString& path) {
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target.data(), size_t(target.size()));
    target.resize(n < 0 ? 0 : int(n));
    return target;
}

bool IsHiddenPath(const QString& rel) {
    for (const QString& part : rel.split(QLatin1Char('/'))) {
        if (part.startsWith(QLatin1Char('.'))) return true;
    }
    return false;
}

// Lists a bundle the way the updater copies it: names beginning with "." are left out
// (and reported), directories are descended into, symbolic links are listed as links.
void Walk(const QString& root, const QString& rel, QVector<TreeEntry>& out, QStringList* hidden) {
    const QString dirPath = rel.isEmpty() ? root : root + QLatin1Char('/') + rel;
    const QDir dir(dirPath);
    const QStringList names = dir.entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QString& name : names) {
        const QString childRel = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
        if (name.startsWith(QLatin1Char('.'))) {
            if (hidden) hidden->append(childRel);
            continue;
        }
        TreeEntry e;
        e.rel = childRel;
        e.abs = dirPath + QLatin1Char('/') + name;
        struct stat st {};
        if (::lstat(QFile::encodeName(e.abs).constData(), &st) == 0) {
            e.isLink = S_ISLNK(st.st_mode);
            e.isDir = S_ISDIR(st.st_mode);
            e.isFile = S_ISREG(st.st_mode);
            e.size = st.st_size;
            e.mode = int(st.st_mode & 07777);
        }
        if (e.isLink) e.linkTarget = ReadLink(e.abs);
        out.append(e);
        if (e.isDir) Walk(root, childRel, out, hidden);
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

    // `onBlock` hears of every block written.
    bool AddFile(const QString& rel, const QFileInfo& info, const std::function<void(qint64)>& onBlock,
                 QString& why) {
        const bool executable =
            rel.startsWith(MACOS_PREFIX) || info.permissions().testFlag(QFileDevice::ExeOwner);
        const unsigned long mode = 0100000UL | (executable ? 0755UL : 0644UL);
        if (!Open(rel, info, mode << 16, info.size() >= 0xffffffffLL)) {
            why = QStringLiteral("cannot add an entry to the zip");
            return false;
        }
        QFile file(info.absoluteFilePath());
        bool ok = file.open(QIODevice::ReadOnly);
        if (!ok) why = file.errorString();
        QByteArray block(int(BLOCK_SIZE), Qt::Uninitialized);
        while (ok) {
            const qint64 n = file.read(block.data(), BLOCK_SIZE);
            if (n < 0) {
                ok = false;
                why = file.errorString();
            }
            if (n <= 0) break;
            ok = zipWriteInFileInZip(m_zip, block.constData(), unsigned(n)) == ZIP_OK;
            if (!ok) why = QStringLiteral("cannot write to the zip: ") + SystemError();
            if (onBlock) onBlock(n);
        }
        return zipCloseFileInZip(m_zip) == ZIP_OK && ok;
    }

    bool Close(const QByteArray& comment = QByteArray()) {
        const int rc = zipClose(m_zip, comment.isEmpty() ? nullptr : comment.constData());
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

// Reads the bundle's version file as the updater does (up to a zero byte).
bool ReadBundleVersion(const QString& bundle, QString& version) {
    QFile file(bundle + QLatin1Char('/') + VERSION_FILE);
    if (!file.open(QIODevice::ReadOnly)) return false;
    QByteArray data = file.read(4096);
    const int nul = data.indexOf('\0');
    if (nul >= 0) data.truncate(nul);
    version = QString::fromUtf8(data);
    return true;
}

bool ReadManifest(const QString& path, QJsonObject& root, PublishStatus& status, QString& error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        status = PUBLISH_IO_FAILED;
        error = "cannot read the manifest " + path + ": " + file.errorString();
        return false;
    }
    if (file.size() > MAX_MANIFEST_SIZE) {
        status = PUBLISH_REFUSED;
        error = "the manifest " + path + " is larger than 16 MiB";
        return false;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        status = PUBLISH_REFUSED;
        error = "the manifest is not a JSON object: " + path;
        return false;
    }
    root = document.object();
    return true;
}

// Signs the statement of a published file and checks the signature at once with the
// key's public half, so that no signature leaves the tool unverified.
bool SignPublished(const QString& path, const char* role, const QString& version, const QByteArray& secretKey,
                   const QByteArray& publicKey, const UpdateSignature::FileDigests& digests,
                   QString& signature, QString& error) {
    const QByteArray statement = UpdateSignature::Statement(
        QString::fromLatin1(role), version, QFileInfo(path).fileName(), digests.size, digests.sha256);
    signature = UpdateSignature::Sign(statement, secretKey);
    QString why;
    if (signature.isEmpty() ||
        !UpdateSignature::Verify(statement, QString::fromLatin1(publicKey.toBase64()), signature, why)) {
        error = "the signature of " + path + " does not verify: " + why;
        return false;
    }
    return true;
}

// The mode the full-file patch gives a file, so that both patches make the same bundle.
int PublishedMode(const TreeEntry& e) {
    return e.rel.startsWith(MACOS_PREFIX) || (e.mode & 0100) ? 0755 : 0644;
}

// Writes the delta patch beside the full-file one and adds it to the manifest entry. A
// release whose old bundle has no release version, or whose paths a delta cannot carry,
// gets none (`deltaNote` says why); clients then take the full-file patch as before.
template <typename Describe>
bool WriteDelta(const PublishOptions& options, const QString& stagingDir, const QString& deltaName,
                const QVector<TreeEntry>& patchEntries, const QMap<QString, TreeEntry>& oldByPath,
                PublishResult& result, QJsonObject& entry, Describe& describe) {
    QString baseVersion;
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
        if (e.isDir) {
            if (oldByPath.value(e.rel).isDir) continue;
        } else {
            s.newFile = e.abs;
            s.mode = PublishedMode(e);
            if (oldByPath.value(e.rel).isFile) {
                s.action = DeltaPatch::Action::Change;
                s.oldFile = oldByPath.value(e.rel).abs;
            }
        }
        sources.append(s);
    }
    for (const QString& rel : result.removed) {
        DeltaPatch::Source s;
        s.path = rel;
        s.action = DeltaPatch::Action::Remove;
        s.oldFile = oldByPath.value(rel).abs;
        sources.append(s);
    }
    for (const DeltaPatch::Source& s : sources) {
        const QString problem = DeltaPatch::PathProblem(s.path);
        if (!problem.isEmpty()) {
            result.deltaNote = "no delta patch: the path " + s.path + " " + problem;
            return true;
        }
    }
    const QString staged = stagingDir + QLatin1Char('/') + deltaName;
    DeltaPatch::WriteStats stats;
    QString why;
    if (!DeltaPatch::Write(staged, baseVersion, options.version, sources, stats, why, options.deltaProgress))
        return Fail(result, PUBLISH_IO_FAILED, "cannot write the delta patch " + staged + ": " + why);
    UpdateSignature::FileDigests digests;
    if (!describe(staged, UpdateSignature::ROLE_DELTA, QStringLiteral("deltaPatchMd5"),
                  QStringLiteral("deltaPatchSig"), digests))
        return false;
    entry.insert(QStringLiteral("deltaPatch"), deltaName);
    entry.insert(QStringLiteral("deltaPatchSize"), double(digests.size));
    entry.insert(QStringLiteral("deltaPatchBase"), baseVersion);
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
    if (!NewestSignature(options, newest, path, role, signature)) return true;
    if (secretKey.isEmpty())
        return Fail(result, PUBLISH_REFUSED,
                    "the newest entry " + newest.version +
                        " is signed: an unsigned release on top of it would be refused by every client "
                        "holding the key; give --signing-key");
    if (options.changeSigningKey) return true;
    UpdateSignature::FileDigests digests;
    if (!UpdateSignature::DigestFile(path, digests))
        return Fail(result, PUBLISH_IO_FAILED, "cannot read " + path + " to check who signed it: " + SystemError());
    const QByteArray statement = UpdateSignature::Statement(QString::fromLatin1(role), newest.version,
                                                            QFileInfo(path).fileName(), digests.size, digests.sha256);
    QString why;
    if (!UpdateSignature::Verify(statement, QString::fromLatin1(publicKey.toBase64()), signature, why))
        return Fail(result, PUBLISH_REFUSED,
                    "the signing key differs from the one that signed the newest entry " + newest.version + " (" +
                        path + "): clients holding the old public key would refuse this release; if the key "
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
    const QString path = options.outDir + QLatin1Char('/') + newest.version + QLatin1Char('/') + newest.bundleTree;
    BundleTree published;
    QString why;
    if (PatchPublisher::FileMd5(path) != newest.bundleTreeMd5 || !BundleTree::Read(path, published, why)) {
        problem = "its published tree " + path + " cannot be read or does not match the manifest " + why;
        return false;
    }
    QHash<QString, const BundleTree::Node*> have;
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
        std::sort(extra.begin(), extra.end());
        problem = extra.first() + " is not part of that release";
        return false;
    }
    return true;
}

}  // namespace

QString PatchPublisher::FileMd5(const QString& path) {
    UpdateSignature::FileDigests digests;
    return UpdateSignature::DigestFile(path, digests) ? digests.md5Hex : QString();
}

bool PatchPublisher::Publish(const PublishOptions& options, PublishResult& result) {
    result = PublishResult{};
    // ---- every rule first: nothing is written before all of them hold ----
    if (!UpdateUtility::IsReleaseVersion(options.version))
        return Fail(
            result, PUBLISH_REFUSED,
            "version \"" + options.version +
                "\" is not four numeric parts (like 2.1.0.0): the updater compares versions part by part "
                "and a version with fewer parts counts as older");
    // An installer-only release needs no old bundle: it carries no patch.
    const bool installerOnly = options.totalUpdate && !options.installer.isEmpty() && options.oldBundle.isEmpty();
    if (options.oldBundle.isEmpty() && !installerOnly)
        return Fail(result, PUBLISH_USAGE, QStringLiteral("--old is required unless --total-update --installer"));
    for (const QString& bundle : {options.oldBundle, options.newBundle}) {
        if (bundle.isEmpty()) continue;
        const QString problem = FolderProblem(bundle);
        if (!problem.isEmpty())
            return Fail(result, PUBLISH_IO_FAILED, "cannot read the bundle " + bundle + ": " + problem);
    }
    QString bundleVersion;
    if (!ReadBundleVersion(options.newBundle, bundleVersion))
        return Fail(result, PUBLISH_REFUSED,
                    "the new bundle has no readable " + options.newBundle + "/" + VERSION_FILE +
                        ": the updater would take it for 1.0.0.3 and offer the update again");
    if (bundleVersion.trimmed() != options.version)
        return Fail(result, PUBLISH_REFUSED,
                    "version " + options.version + " differs from the new bundle's version \"" +
                        bundleVersion.trimmed() + "\" (" + options.newBundle + "/" + VERSION_FILE +
                        "): clients would be offered the update again after applying it");
    const QString date = options.date.isEmpty()
                             ? QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd"))
                             : options.date;
    if (!QDate::fromString(date, QStringLiteral("yyyy-MM-dd")).isValid())
        return Fail(result, PUBLISH_REFUSED, "date \"" + date + "\" is not a date of the form yyyy-MM-dd");
    for (const QString& extra : {options.configScript, options.installer, options.updateLogFile}) {
        if (extra.isEmpty()) continue;
        const QString problem = FileProblem(extra);
        if (!problem.isEmpty())
            return Fail(result, PUBLISH_IO_FAILED, "cannot read " + extra + ": " + problem);
    }

    const QString versionDir = options.outDir + QLatin1Char('/') + options.version;
    result.manifestPath = options.manifestPath.isEmpty() ? options.outDir + QStringLiteral("/update_info")
                                                         : options.manifestPath;
    const QString& manifestPath = result.manifestPath;
    const QString patchName =
        options.patchName.isEmpty() ? QStringLiteral("patch_%1.zip").arg(options.version) : options.patchName;
    const QString scriptName =
        options.configScript.isEmpty() ? QString() : QFileInfo(options.configScript).fileName();
    const QString installerName =
        options.installer.isEmpty() ? QString() : QFileInfo(options.installer).fileName();
    for (int i = 0; i < 3; ++i) {
        const QString& name = i == 0 ? patchName : i == 1 ? scriptName : installerName;
        if (i > 0 && name.isEmpty()) continue;
        const QString problem = FileNameProblem(name);
        if (!problem.isEmpty())
            return Fail(result, PUBLISH_REFUSED, "the published file name \"" + name + "\" " + problem);
    }
    if (!patchName.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive))
        return Fail(result, PUBLISH_REFUSED, "the patch name \"" + patchName + "\" does not end in .zip");
    const QString deltaName =
        options.noDelta ? QString() : QStringLiteral("delta_%1.bdelta").arg(options.version);
    if (scriptName == patchName || installerName == patchName ||
        (!scriptName.isEmpty() && scriptName == installerName) ||
        (!deltaName.isEmpty() && (scriptName == deltaName || installerName == deltaName)))
        return Fail(result, PUBLISH_REFUSED,
                    "patch, delta patch, script and installer share the folder " + versionDir +
                        " and need different names");

    QByteArray secretKey;
    QByteArray publicKey;
    if (!options.signingKeyFile.isEmpty()) {
        PublishStatus status = PUBLISH_REFUSED;
        QString error;
        if (!ReadSigningKey(options.signingKeyFile, secretKey, publicKey, status, error))
            return Fail(result, status, error);
    }

    QJsonObject root;
    if (QFileInfo::exists(manifestPath) || QFileInfo(manifestPath).isSymLink()) {
        PublishStatus status = PUBLISH_REFUSED;
        QString error;
        if (!ReadManifest(manifestPath, root, status, error)) return Fail(result, status, error);
    }
    QJsonArray patches = root.value(QStringLiteral("patches")).toArray();
    UpdateEntry newestEntry;
    bool hasNewest = false;
    {
        UpdateInfo published;
        UpdateUtility::ParseUpdateInfo(QJsonDocument(root).toJson(QJsonDocument::Compact), published);
        QString why;
        if (!UpdateUtility::CheckVersionOrder(published, why))
            return Fail(result, PUBLISH_REFUSED,
                        "the manifest " + manifestPath + " is not strictly newest first (" + why +
                            "): the updater refuses it; mend it before publishing");
        if (!published.patches.isEmpty()) {
            const QString newest = published.patches.last().version;
            if (UpdateUtility::CompareVersion(options.version, newest) != 1)
                return Fail(result, PUBLISH_REFUSED,
                            "version " + options.version + " is not newer than " + newest +
                                ", the newest version in " + manifestPath +
                                ": clients apply entries newest first and would never be offered it, or be "
                                "taken back");
            newestEntry = published.patches.last();
            hasNewest = true;
        }
    }
    if (hasNewest && !CheckSigningChain(options, newestEntry, secretKey, publicKey, result)) return false;
    if (QFileInfo::exists(versionDir) || QFileInfo(versionDir).isSymLink())
        return Fail(result, PUBLISH_REFUSED,
                    versionDir + " already exists but the manifest does not list " + options.version +
                        " (left by a publish that did not finish?): remove it first");

    QString updateLog;
    if (!options.updateLogFile.isEmpty()) {
        QFile file(options.updateLogFile);
        if (!file.open(QIODevice::ReadOnly))
            return Fail(result, PUBLISH_IO_FAILED,
                        "cannot read " + options.updateLogFile + ": " + file.errorString());
        updateLog = QString::fromUtf8(file.readAll());
    }

    // The whole new bundle as its signed tree; what a macOS bundle cannot hold, or the updater
    // cannot apply safely, is refused here.
    BundleTree tree;
    tree.version = options.version;
    {
        QString why;
        if (!BundleTree::Scan(options.newBundle, tree.nodes, why, &result.hidden))
            return Fail(result, PUBLISH_REFUSED, "the new bundle cannot be published: " + why);
        const QString problem = BundleTree::PublishProblem(tree.nodes);
        if (!problem.isEmpty())
            return Fail(result, PUBLISH_REFUSED, "the new bundle cannot be published: " + problem);
    }
    QVector<TreeEntry> oldTree;
    QVector<TreeEntry> newTree;
    if (!installerOnly) Walk(options.oldBundle, QString(), oldTree, nullptr);
    Walk(options.newBundle, QString(), newTree, nullptr);
    QMap<QString, TreeEntry> oldByPath;
    for (const TreeEntry& e : oldTree) oldByPath.insert(e.rel, e);
    QHash<QString, BundleTree::Node> oldNodes;
    if (!installerOnly) {
        QVector<BundleTree::Node> scanned;
        QString why;
        if (!BundleTree::Scan(options.oldBundle, scanned, why))
            return Fail(result, PUBLISH_REFUSED, "the old bundle cannot be read: " + why);
        for (const BundleTree::Node& n : scanned) oldNodes.insert(n.path, n);
        // --old is the bundle of the newest release, so that the patch is made from what
        // clients have: equal to that release's signed tree, or (before trees) of its version.
        if (hasNewest) {
            QString problem;
            if (!OldIsNewestRelease(options, newestEntry, scanned, problem))
                return Fail(result, PUBLISH_REFUSED,
                            "--old " + options.oldBundle + " is not the bundle of " + newestEntry.version +
                                ", the newest entry of " + manifestPath + ": " + problem);
        }
        QString oldVersion;
        if (hasNewest) {
            result.baseVersion = newestEntry.version;
        } else if (ReadBundleVersion(options.oldBundle, oldVersion) &&
                   UpdateUtility::IsReleaseVersion(oldVersion.trimmed())) {
            result.baseVersion = oldVersion.trimmed();
        }
    }
    tree.baseVersion = result.baseVersion;

    // Contents travel in the patch; removals, modes and links in the tree. The tree's base
    // part names what every path the release changes is in the old bundle.
    QHash<QString, const BundleTree::Node*> newNodes;
    for (const BundleTree::Node& n : tree.nodes) newNodes.insert(n.path, &n);
    QSet<QString> travels;
    for (const BundleTree::Node& n : tree.nodes) {
        const auto old = oldNodes.constFind(n.path);
        const bool inOld = old != oldNodes.cend();
        if (n.kind == BundleTree::Kind::File) {
            if (!inOld || old->kind != BundleTree::Kind::File) {
                result.added.append(n.path);
                travels.insert(n.path);
            } else if (old->sha256 != n.sha256 || old->size != n.size) {
                result.changed.append(n.path);
                travels.insert(n.path);
            } else if (old->mode != n.mode) {
                result.modeChanged.append(n.path);
            }
            if (travels.contains(n.path)) result.sizes.insert(n.path, n.size);
        } else if (n.kind == BundleTree::Kind::Link && (!inOld || old->kind != n.kind || old->target != n.target)) {
            result.links.append(n.path);
        }
        if (inOld && !BundleTree::Difference(*old, n).isEmpty()) tree.base.append(*old);
        // A path the release adds must be free on clients (below a folder they have).
        const int slash = n.path.lastIndexOf(QLatin1Char('/'));
        const QString parent = slash < 0 ? QString() : n.path.left(slash);
        if (!installerOnly && !inOld && (parent.isEmpty() || oldNodes.value(parent).kind == BundleTree::Kind::Folder)) {
            BundleTree::Node absent;
            absent.path = n.path;
            absent.kind = BundleTree::Kind::Absent;
            tree.base.append(absent);
        }
    }
    for (auto it = oldNodes.cbegin(); it != oldNodes.cend(); ++it) {
        if (newNodes.contains(it.key())) continue;
        tree.base.append(it.value());
        if (it->kind == BundleTree::Kind::File) {
            result.removed.append(it.key());
            result.sizes.insert(it.key(), it->size);
        }
    }
    std::sort(result.removed.begin(), result.removed.end());
    std::sort(tree.base.begin(), tree.base.end(),
              [](const BundleTree::Node& a, const BundleTree::Node& b) { return a.path < b.path; });

    QVector<TreeEntry> patchEntries;
    qint64 bytesToZip = 0;
    for (const TreeEntry& e : newTree) {
        if (e.isLink) continue;
        // Every folder gets an entry (parents first): updaters without trees create a folder
        // entry only when its parent exists.
        if (e.isDir) {
            patchEntries.append(e);
            continue;
        }
        if (!travels.contains(e.rel)) continue;
        bytesToZip += e.size;
        patchEntries.append(e);
    }
    bool anyNew = false;
    for (const BundleTree::Node& n : tree.nodes) anyNew = anyNew || !oldNodes.contains(n.path);
    const bool hasPatch = !installerOnly && (anyNew || !tree.base.isEmpty());
    if (options.dryRun) return true;

    // ---- write: everything under temporary names inside the server tree ----
    if (!QDir().mkpath(options.outDir))
        return Fail(result, PUBLISH_IO_FAILED, "cannot create " + options.outDir + ": " + SystemError());
    QTemporaryDir staging(options.outDir + QStringLiteral("/.publish-%1-XXXXXX").arg(options.version));
    if (!staging.isValid())
        return Fail(result, PUBLISH_IO_FAILED,
                    "cannot create a folder in " + options.outDir + ": " + staging.errorString());
    // The host serves the folder as it is renamed into place.
    QFile::setPermissions(staging.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                              QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                              QFileDevice::ExeOther);

    QJsonObject entry;
    entry.insert(QStringLiteral("version"), options.version);
    entry.insert(QStringLiteral("date"), date);
    // Digests (and signatures) of each published file; false on a failure.
    auto describe = [&](const QString& stagedPath, const char* role, const QString& md5Key,
                        const QString& sigKey, UpdateSignature::FileDigests& digests) {
        if (!UpdateSignature::DigestFile(stagedPath, digests))
            return Fail(result, PUBLISH_IO_FAILED, "cannot read back " + stagedPath + ": " + SystemError());
        entry.insert(md5Key, digests.md5Hex);
        if (secretKey.isEmpty()) return true;
        QString signature;
        QString error;
        if (!SignPublished(stagedPath, role, options.version, secretKey, publicKey, digests, signature,
                           error))
            return Fail(result, PUBLISH_IO_FAILED, error);
        entry.insert(sigKey, signature);
        return true;
    };

    if (!hasPatch) {
        // Nothing to copy: size 0 tells the updater that this version has no patch.
        entry.insert(QStringLiteral("diffPatch"), QString());
        entry.insert(QStringLiteral("diffPatchSize"), 0);
    } else {
        const QString stagedPatch = staging.path() + QLatin1Char('/') + patchName;
        {
            ZipWriter zip(stagedPatch);
            if (!zip.isOpen())
                return Fail(result, PUBLISH_IO_FAILED, "cannot create " + stagedPatch + ": " + SystemError());
            qint64 done = 0;
            const std::function<void(qint64)> onBlock = [&](qint64 n) {
                done += n;
                if (options.progress) options.progress(done, bytesToZip);
            };
            for (const TreeEntry& e : patchEntries) {
                const QFileInfo info(e.abs);
                QString why = QStringLiteral("cannot add a folder entry");
                if (!(e.isDir ? zip.AddDir(e.rel, info) : zip.AddFile(e.rel, info, onBlock, why)))
                    return Fail(result, PUBLISH_IO_FAILED,
                                "cannot add " + e.abs + " to the patch " + stagedPatch + ": " + why);
            }
            if (!zip.Close(ZipUtility::PatchComment(result.baseVersion, options.version)))
                return Fail(result, PUBLISH_IO_FAILED, "cannot finish " + stagedPatch + ": " + SystemError());
        }
        UpdateSignature::FileDigests digests;
        if (!describe(stagedPatch, UpdateSignature::ROLE_PATCH, QStringLiteral("diffPatchMd5"),
                      QStringLiteral("diffPatchSig"), digests))
            return false;
        entry.insert(QStringLiteral("diffPatch"), patchName);
        entry.insert(QStringLiteral("diffPatchSize"), double(digests.size));
        result.patchPath = versionDir + QLatin1Char('/') + patchName;
        result.patchSize = digests.size;
        result.patchMd5 = digests.md5Hex;
        if (!deltaName.isEmpty() &&
            !WriteDelta(options, staging.path(), deltaName, patchEntries, oldByPath, result, entry, describe))
            return false;
    }
    {
        // The signed tree of the new bundle, for every release (an installer-only one too).
        const QString treeName = QStringLiteral("tree_%1.json").arg(options.version);
        const QString staged = staging.path() + QLatin1Char('/') + treeName;
        QFile file(staged);
        const QByteArray json = tree.ToJson();
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(json) != json.size() || !file.flush())
            return Fail(result, PUBLISH_IO_FAILED, "cannot write " + staged + ": " + file.errorString());
        file.close();
        UpdateSignature::FileDigests digests;
        if (!describe(staged, BundleTree::ROLE, BUNDLE_TREE_MD5_SECTION, BUNDLE_TREE_SIG_SECTION, digests))
            return false;
        entry.insert(BUNDLE_TREE_SECTION, treeName);
        entry.insert(BUNDLE_TREE_SIZE_SECTION, double(digests.size));
        if (hasPatch) entry.insert(PATCH_BASE_SECTION, result.baseVersion);
        result.treePath = versionDir + QLatin1Char('/') + treeName;
    }
    const struct {
        QString source;
        QString name;
        const char* role;
        const char* fileKey;
        const char* md5Key;
        const char* sigKey;
        const char* sizeKey;
    } extras[] = {{options.configScript, scriptName, UpdateSignature::ROLE_SCRIPT, "configUrl", "configMd5",
                   "configSig", "configSize"},
                  {options.installer, installerName, UpdateSignature::ROLE_INSTALLER, "installer",
                   "installerMd5", "installerSig", "installerSize"}};
    for (const auto& extra : extras) {
        if (extra.source.isEmpty()) continue;
        const QString staged = staging.path() + QLatin1Char('/') + extra.name;
        QFile source(extra.source);
        if (!source.copy(staged))
            return Fail(result, PUBLISH_IO_FAILED,
                        "cannot copy " + extra.source + " to " + staged + ": " + source.errorString());
        UpdateSignature::FileDigests digests;
        if (!describe(staged, extra.role, QString::fromLatin1(extra.md5Key),
                      QString::fromLatin1(extra.sigKey), digests))
            return false;
        entry.insert(QString::fromLatin1(extra.fileKey), extra.name);
        // The updater's byte limit for the download.
        entry.insert(QString::fromLatin1(extra.sizeKey), double(digests.size));
    }
    if (!installerName.isEmpty()) root.insert(QStringLiteral("installer"), installerName);
    entry.insert(QStringLiteral("forceUpdate"), options.forceUpdate);
    entry.insert(QStringLiteral("totalUpdate"), options.totalUpdate);
    entry.insert(QStringLiteral("updateLog"), updateLog);

    // Newest first: the new version goes to the top.
    patches.prepend(entry);
    root.insert(QStringLiteral("latestVer"), options.version);
    root.insert(QStringLiteral("patches"), patches);

    // ---- into place: the version folder, then the manifest (the one the clients read) ----
    if (!QDir().mkpath(QFileInfo(manifestPath).absolutePath()))
        return Fail(result, PUBLISH_IO_FAILED,
                    "cannot create the folder of " + manifestPath + ": " + SystemError());
    QSaveFile manifest(manifestPath);
    if (!manifest.open(QIODevice::WriteOnly))
        return Fail(result, PUBLISH_IO_FAILED,
                    "cannot write the manifest " + manifestPath + ": " + manifest.errorString());
    const QByteArray manifestBytes = QJsonDocument(root).toJson(QJsonDocument::Indented);
    if (manifest.write(manifestBytes) != manifestBytes.size())
        return Fail(result, PUBLISH_IO_FAILED,
                    "cannot write the manifest " + manifestPath + ": " + manifest.errorString());
    if (::rename(QFile::encodeName(staging.path()).constData(), QFile::encodeName(versionDir).constData()) !=
        0)
        return Fail(result, PUBLISH_IO_FAILED,
                    "cannot rename " + staging.path() + " to " + versionDir + ": " + SystemError());
    staging.setAutoRemove(false);
    if (!manifest.commit()) {
        const QString reason = manifest.errorString();
        QDir(versionDir).removeRecursively();
        return Fail(result, PUBLISH_IO_FAILED, "cannot write the manifest " + manifestPath + ": " + reason);
    }
    return true;
}

namespace {

// What --verify compares: kind, permission bits, content digest or link target.
struct Node {
    QString kind;  // "file", "dir", "link", "other"
    int mode = 0;
    QByteArray digest;
    QByteArray linkTarget;
};

QMap<QString, Node> Snapshot(const QString& root, QStringList* hidden) {
    QVector<TreeEntry> entries;
    Walk(root, QString(), entries, hidden);
    QMap<QString, Node> nodes;
    for (const TreeEntry& e : entries) {
        Node n;
        n.kind = e.isLink   ? QStringLiteral("link")
                 : e.isDir  ? QStringLiteral("folder")
                 : e.isFile ? QStringLiteral("file")
                            : QStringLiteral("other");
        n.mode = e.mode;
        n.linkTarget = e.linkTarget;
        if (e.isFile) {
            UpdateSignature::FileDigests digests;
            if (UpdateSignature::DigestFile(e.abs, digests)) n.digest = digests.sha256;
        }
        nodes.insert(e.rel, n);
    }
    return nodes;
}

// Copies a bundle with its links (as links) and permission bits.
bool CopyBundle(const QString& from, const QString& to, QString& error) {
    QVector<TreeEntry> entries;
    Walk(from, QString(), entries, nullptr);
    if (!QDir().mkpath(to)) {
        error = "cannot create " + to + ": " + SystemError();
        return false;
    }
    for (const TreeEntry& e : entries) {
        const QString target = to + QLatin1Char('/') + e.rel;
        bool ok = true;
        if (e.isLink) {
            ok = ::symlink(e.linkTarget.constData(), QFile::encodeName(target).constData()) == 0;
        } else if (e.isDir) {
            ok = QDir().mkdir(target);
        } else if (e.isFile) {
            ok = QFile::copy(e.abs, target) &&
                 ::chmod(QFile::encodeName(target).constData(), mode_t(e.mode)) == 0;
        }
        if (!ok) {
            error = "cannot copy " + e.abs + " to " + target + ": " + SystemError();
            return false;
        }
    }
    return true;
}

QString Octal(int mode) {
    return QStringLiteral("0%1").arg(mode, 3, 8, QLatin1Char('0'));
}

// The updater's own copy: with a tree, ending exactly on it or changing nothing.
bool ApplyAsUpdater(const QString& unpacked, const QString& copy, const QString& work, const BundleTree* tree,
                    const QString& where, VerifyResult& result) {
    if (!tree) return FileUtility::UpdateFile(unpacked, copy + QLatin1Char('/'), work + QStringLiteral("/journal"));
    ApplyFailure failure;
    if (FileUtility::UpdateFile(unpacked, copy + QLatin1Char('/'), work + QStringLiteral("/journal"), *tree, &failure))
        return true;
    result.problems.append(where + "the updater stops on " + failure.path + ": " + failure.why);
    return false;
}

// Replays the chain a client on `copy` runs, entry by entry, only entries newer than the
// bundle at that point. With `deltas` an entry's delta patch is taken where the bundle is
// at its base; a delta that does not rebuild there is a problem, and the replay goes on with
// the full-file patch as the updater would.
void ReplayChain(const VerifyOptions& options, const UpdateInfo& info, const QString& work,
                 const QString& copy, bool deltas, VerifyResult& result) {
    QString current;
    if (!ReadBundleVersion(copy, current)) current = QStringLiteral("1.0.0.3");
    bool started = false;
    for (const UpdateEntry& entry : info.patches) {
        if (!started && UpdateUtility::CompareVersion(entry.version, current) != 1) continue;
        started = true;
        const QString where = (deltas ? "replaying entry " + entry.version + " with delta patches: "
                                      : "replaying entry " + entry.version + ": ");
        if (entry.totalUpdate) {
            if (!deltas)
                result.notes.append(where +
                                    "a total update: clients install the full installer, not checked here");
            break;
        }
        const bool hasPatch = entry.diffPatchSize != 0 && !entry.diffPatch.isEmpty();
        // The updater skips an entry that carries nothing, and checks every other one.
        if (!hasPatch && entry.configUrl.isEmpty()) continue;
        if (UpdateUtility::CompareVersion(entry.version, current) != 1) {
            result.problems.append(where + "not newer than the bundle's version " + current +
                                   " at that point: the updater stops there");
            break;
        }
        if (!hasPatch) {
            if (!deltas) result.notes.append(where + "script " + entry.configUrl + " is not run");
            continue;
        }
        const QString published = options.outDir + QLatin1Char('/') + entry.version + QLatin1Char('/');
        QString unpacked;
        bool applied = false;
        // As the updater: with a tree the patch goes only onto its base, and ends on the tree.
        BundleTree tree;
        QString treeWhy;
        const bool hasTree = !entry.bundleTree.isEmpty() && BundleTree::Read(published + entry.bundleTree, tree, treeWhy);
        if (hasTree) {
            QString path;
            QString why;
            if (tree.baseVersion != current.trimmed()) {
                result.problems.append(where + "made from " + tree.baseVersion + ", the bundle is at " +
                                       current.trimmed() + ": the updater stops there");
                break;
            }
            if (!tree.CheckBase(copy, path, why)) {
                result.problems.append(where + "the bundle is not its base: " + path + " " + why);
                break;
            }
        }
        if (deltas && entry.deltaPatchSize != 0 && !entry.deltaPatch.isEmpty()) {
            if (entry.deltaPatchBase != current.trimmed()) {
                result.notes.append(where + "the delta patch is for " + entry.deltaPatchBase +
                                    ", the chain reaches it at " + current.trimmed() +
                                    ": clients there take the full-file patch");
            } else {
                unpacked = work + QStringLiteral("/delta-unpacked");
                QString why;
                if (DeltaPatch::Rebuild(published + entry.deltaPatch, copy, current.trimmed(), entry.version,
                                        unpacked, why)) {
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
                QDir(unpacked).removeRecursively();
                unpacked.clear();
            }
        }
        if (!applied) {
            const QString download = work + QStringLiteral("/download/") + entry.diffPatch;
            QDir().mkpath(QFileInfo(download).absolutePath());
            QFile::remove(download);
            applied = QFile::copy(published + entry.diffPatch, download) &&
                      ZipUtility::ZipUncompress(download, unpacked) &&
                      ApplyAsUpdater(unpacked, copy, work, hasTree ? &tree : nullptr, where, result);
            if (!unpacked.isEmpty()) QDir(unpacked).removeRecursively();
            if (!applied) {
                result.problems.append(where + "the updater's patch code cannot apply " + entry.diffPatch);
                break;
            }
        }
        if (!deltas) {
            result.applied.append(entry.version);
            if (!entry.configUrl.isEmpty())
                result.notes.append(where + "script " + entry.configUrl + " is not run");
        }
        if (!ReadBundleVersion(copy, current)) current = QStringLiteral("1.0.0.3");
    }
}

// Compares the replayed `copy` with the new bundle: names, kinds, contents, link targets, modes.
void CompareWithNew(const VerifyOptions& options, const QString& copy, bool deltas, VerifyResult& result) {
    const QString after =
        deltas ? QStringLiteral("after the delta chain ") : QStringLiteral("after the chain ");
    QStringList hidden;
    const QMap<QString, Node> expected = Snapshot(options.newBundle, &hidden);
    const QMap<QString, Node> got = Snapshot(copy, nullptr);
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
        if (have.kind != want.kind) {
            result.problems.append(after + rel + " is a " + have.kind + ", in the new bundle a " + want.kind);
        } else if (want.kind == QLatin1String("link") && have.linkTarget != want.linkTarget) {
            result.problems.append(after + "the link " + rel + " points elsewhere");
        } else if (want.kind == QLatin1String("folder") && have.mode != want.mode) {
            result.problems.append(after + "the folder " + rel + " has mode " + Octal(have.mode) +
                                   ", in the new bundle " + Octal(want.mode));
        } else if (want.kind == QLatin1String("file")) {
            if (have.digest != want.digest) result.problems.append(after + rel + " has other content");
            if (have.mode != want.mode)
                result.problems.append(after + rel + " has mode " + Octal(have.mode) +
                                       ", in the new bundle " + Octal(want.mode));
        }
    }
    for (auto it = got.cbegin(); it != got.cend(); ++it) {
        if (expected.contains(it.key())) continue;
        result.problems.append(after + it.key() + " exists, the new bundle has no such entry" +
                               (old.contains(it.key()) ? QStringLiteral(" (left from the old bundle)") : QString()));
    }
}

}  // namespace

// The chain the trees prove: each entry's tree names its version and (but for the oldest
// entry and installer-only releases) the next older entry as its base, so that a missing
// entry shows. Signed trees are called verified only with the clients' key.
void VerifyChain(const VerifyOptions& options, const UpdateInfo& info, const QString& publicKey,
                 VerifyResult& result) {
    bool signedAny = false;
    for (int i = 0; i < info.patches.size(); ++i) {
        const UpdateEntry& entry = info.patches.at(i);
        signedAny = signedAny || !entry.bundleTreeSig.isEmpty() || !entry.diffPatchSig.isEmpty() ||
                    !entry.installerSig.isEmpty() || !entry.configSig.isEmpty() || !entry.deltaPatchSig.isEmpty();
        const QString where = "entry " + entry.version + ": ";
        if (entry.bundleTree.isEmpty()) {
            result.notes.append(where + "no bundle tree (published before trees): its result is not proven");
            continue;
        }
        BundleTree tree;
        QString why;
        if (!BundleTree::Read(options.outDir + QLatin1Char('/') + entry.version + QLatin1Char('/') + entry.bundleTree,
                              tree, why)) {
            result.problems.append(where + "the bundle tree cannot be read: " + why);
            continue;
        }
        if (tree.version != entry.version)
            result.problems.append(where + "the bundle tree is of version " + tree.version);
        const bool hasPatch = entry.diffPatchSize != 0 && !entry.diffPatch.isEmpty();
        if (hasPatch && entry.patchBase != tree.baseVersion)
            result.problems.append(where + "patchBase " + entry.patchBase + " differs from the tree's base " +
                                   tree.baseVersion);
        if (i > 0 && hasPatch && !entry.totalUpdate && tree.baseVersion != info.patches.at(i - 1).version)
            result.problems.append(where + "its patch is made from " + tree.baseVersion +
                                   ", but the next older entry is " + info.patches.at(i - 1).version +
                                   ": an entry is missing from the manifest, clients at " +
                                   info.patches.at(i - 1).version + " cannot apply it");
    }
    if (signedAny && publicKey.isEmpty())
        result.problems.append(QStringLiteral(
            "the manifest is signed but no --public-key was given: the signatures were not checked"));
}

bool PatchPublisher::Verify(const VerifyOptions& options, VerifyResult& result) {
    result = VerifyResult{};
    const QString manifestPath = options.manifestPath.isEmpty()
                                     ? options.outDir + QStringLiteral("/update_info")
                                     : options.manifestPath;
    QString publicKey;
    if (!options.publicKeyFile.isEmpty()) {
        QByteArray text;
        QString error;
        if (!ReadKeyFile(options.publicKeyFile, text, error)) {
            result.problems.append(error);
            return false;
        }
        publicKey = QString::fromLatin1(text).trimmed();
        if (UpdateSignature::DecodeBase64(publicKey, UpdateSignature::PUBLIC_KEY_BYTES).isEmpty()) {
            result.problems.append("not a public key (32 bytes of Base64): " + options.publicKeyFile);
            return false;
        }
    }

    QJsonObject root;
    {
        PublishStatus status = PUBLISH_OK;
        QString error;
        if (!ReadManifest(manifestPath, root, status, error)) {
            result.problems.append(error);
            return false;
        }
    }
    UpdateInfo info;
    UpdateUtility::ParseUpdateInfo(QJsonDocument(root).toJson(QJsonDocument::Compact), info);
    result.entries = info.patches.size();
    if (info.patches.isEmpty()) result.problems.append("the manifest " + manifestPath + " lists no version");
    QString why;
    if (!UpdateUtility::CheckVersionOrder(info, why))
        result.problems.append("versions are not strictly newest first: " + why);
    if (!info.patches.isEmpty() && info.latestVer != info.patches.last().version)
        result.problems.append("latestVer " + info.latestVer + " is not the newest entry's version " +
                               info.patches.last().version);

    for (const UpdateEntry& entry : info.patches) {
        const QString where = "entry " + entry.version + ": ";
        if (!UpdateUtility::IsReleaseVersion(entry.version))
            result.problems.append(where + "the version is not four numeric parts");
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
        if (entry.diffPatchSize != 0 && entry.diffPatch.isEmpty())
            result.problems.append(where + "diffPatchSize is set but diffPatch names no file");
        for (const auto& f : files) {
            if (f.name.isEmpty()) {
                if (QString::fromLatin1(f.role) == QLatin1String(UpdateSignature::ROLE_INSTALLER) &&
                    entry.totalUpdate)
                    result.problems.append(where + "totalUpdate without an installer");
                continue;
            }
            const QString nameProblem = FileNameProblem(f.name);
            if (!nameProblem.isEmpty()) {
                result.problems.append(where + QString::fromLatin1(f.role) + " name \"" + f.name + "\" " +
                                       nameProblem);
                continue;
            }
            const QString path =
                options.outDir + QLatin1Char('/') + entry.version + QLatin1Char('/') + f.name;
            ++result.filesChecked;
            UpdateSignature::FileDigests digests;
            const QString problem = FileProblem(path);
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
            if (f.md5.isEmpty()) {
                result.problems.append(where + "no published digest for " + path +
                                       " (the updater refuses it)");
            } else if (f.md5 != digests.md5Hex) {
                result.problems.append(where + "digest of " + path + " does not match the manifest");
            }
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
            if (!publicKey.isEmpty()) {
                const QByteArray statement = UpdateSignature::Statement(
                    QString::fromLatin1(f.role), entry.version, f.name, digests.size, digests.sha256);
                QString sigWhy;
                if (!UpdateSignature::Verify(statement, publicKey, f.sig, sigWhy))
                    result.problems.append(where + "signature of " + path + ": " + sigWhy);
            }
        }
    }
    for (const QString& name : QDir(options.outDir)
                                   .entryList(QStringList{QStringLiteral(".publish-*")},
                                              QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
        result.problems.append(options.outDir + "/" + name +
                               " was left by a publish that did not finish: delete it, do not upload it");
    VerifyChain(options, info, publicKey, result);

    if (options.oldBundle.isEmpty() != options.newBundle.isEmpty()) {
        result.problems.append(
            QStringLiteral("--old and --new go together: the chain is replayed from one to the other"));
    } else if (!options.oldBundle.isEmpty()) {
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
        for (const bool deltas : {false, true}) {
            if (deltas && !anyDelta) break;
            const QString copy =
                work.path() + (deltas ? QStringLiteral("/delta-bundle") : QStringLiteral("/bundle"));
            QString error;
            if (!CopyBundle(options.oldBundle, copy, error)) {
                result.problems.append(error);
                return false;
            }
            ReplayChain(options, info, work.path(), copy, deltas, result);
            CompareWithNew(options, copy, deltas, result);
        }
    }
    return result.problems.isEmpty();
}

bool PatchPublisher::GenerateKey(const QString& privateKeyPath, QString& publicKey, QString& error) {
    const QString publicKeyPath = privateKeyPath + QStringLiteral(".pub");
    // Neither file may exist in any form: a link (even a dangling one) could point the
    // secret key anywhere, and an existing public key may be the one clients hold.
    for (const QString& path : {privateKeyPath, publicKeyPath}) {
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
            error = "will not replace " + path + ": it exists" +
                    (S_ISLNK(st.st_mode) ? QStringLiteral(" (a symbolic link)") : QString());
            return false;
        }
    }
    QByteArray pub;
    QByteArray secret;
    if (!UpdateSignature::GenerateKeyPair(pub, secret)) {
        error = QStringLiteral("cannot generate a key pair: the signature library does not start");
        return false;
    }
    const QString folder = QFileInfo(privateKeyPath).absolutePath();
    if (!QDir().mkpath(folder)) {
        error = "cannot create " + folder + ": " + SystemError();
        return false;
    }
    // Created exclusively, never through a link, owner-only from the first byte.
    auto writeNew = [&error](const QString& path, const QByteArray& content, mode_t mode) {
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            error = "cannot create " + path + ": " + SystemError();
            return false;
        }
        qint64 written = 0;
        while (written < content.size()) {
            const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += n;
        }
        const bool ok = written == content.size() && ::fsync(fd) == 0;
        if (!ok) error = "cannot write " + path + ": " + SystemError();
        ::close(fd);
        if (!ok) ::unlink(QFile::encodeName(path).constData());
        return ok;
    };
    if (!writeNew(privateKeyPath, secret.toBase64() + '\n', 0600)) return false;
    publicKey = QString::fromLatin1(pub.toBase64());
    if (!writeNew(publicKeyPath, publicKey.toLatin1() + '\n', 0644)) {
        ::unlink(QFile::encodeName(privateKeyPath).constData());
        return false;
    }
    return true;
}

bool PatchPublisher::PublicKeyOfFile(const QString& secretKeyPath, QString& publicKey, QString& error) {
    QByteArray secret;
    QByteArray pub;
    PublishStatus status = PUBLISH_OK;
    if (!ReadSigningKey(secretKeyPath, secret, pub, status, error)) return false;
    publicKey = QString::fromLatin1(pub.toBase64());
    return true;
}

}  // namespace Vesk
