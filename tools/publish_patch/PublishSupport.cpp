/*
 * Checks paths, file names, the bundle's version file, the manifest and delta sizes for the
 * publisher. Each check returns a reason string that is empty when nothing is wrong, or a bool
 * with the failure written to out-parameters. Path checks turn errno into text through
 * SystemError, so that text belongs to the last failing call. ReadManifest sorts failures into
 * PUBLISH_IO_FAILED (unreadable) and PUBLISH_REFUSED (too large, or not a JSON object).
 */
#include "PublishSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cerrno>
#include <cstring>

namespace Vesk {
namespace Publishing {

namespace {

// The updater reads an entry name into 256 bytes with its terminating zero and skips
// longer ones.
const int MAX_ENTRY_NAME_BYTES = 255;
const qint64 MAX_MANIFEST_SIZE = 16 * 1024 * 1024;

}  // namespace

// Reads errno, so it must be called straight after the failing call, before anything else can
// change it.
QString SystemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// stat follows links, so a link to a folder counts as a folder.
QString FolderProblem(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return SystemError();
    return S_ISDIR(st.st_mode) ? QString() : QStringLiteral("not a folder");
}

QString FileProblem(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return SystemError();
    if (!S_ISREG(st.st_mode)) return QStringLiteral("not a regular file");
    // Readability is checked only after the regular-file test, so a folder or device gets its own
    // reason rather than a permission error.
    if (::access(QFile::encodeName(path).constData(), R_OK) != 0) return SystemError();
    return QString();
}

QString FileNameProblem(const QString& name) {
    if (name.isEmpty()) return QStringLiteral("is empty");
    if (name.startsWith(QLatin1Char('.'))) return QStringLiteral("begins with \".\"");
    // Counted in UTF-8 bytes, not characters: 85 three-byte characters (255 bytes) pass, while 86
    // (258 bytes) fail.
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

bool ReadBundleVersion(const QString& bundle, QString& version) {
    QFile file(bundle + QLatin1Char('/') + VERSION_FILE);
    if (!file.open(QIODevice::ReadOnly)) return false;
    // At most 4096 bytes are read, and the text before the first zero byte becomes the version.
    // With no zero byte, everything read is kept.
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
    // The size is checked before readAll, so an oversized file is refused without being loaded.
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
QString DeltaSizeProblem(const QVector<DeltaPatch::Source>& sources) {
    qint64 total = 0;
    for (const DeltaPatch::Source& s : sources) {
        // Every file may travel whole: a file above the caps of both delta encodings does.
        const qint64 size = s.newFile.isEmpty() ? 0 : QFileInfo(s.newFile).size();
        // A file with an empty newFile adds nothing. Because the total runs, the file that first
        // pushes it over the cap is the one named.
        total += size;
        if (size > DeltaPatch::MAX_WHOLE_FILE_BYTES || total > DeltaPatch::MAX_RESULT_BYTES)
            return s.path + " makes the results larger than a delta patch may give";
    }
    return QString();
}

}  // namespace Publishing
}  // namespace Vesk
