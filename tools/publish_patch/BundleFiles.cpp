/*
 * Lists a bundle folder on disk and writes a zip archive through minizip whose entries carry Unix
 * modes. Walk recurses depth first in case-insensitive name order, so every folder's TreeEntry
 * comes before the entries inside it, and it uses lstat so links are reported as links and never
 * followed. PublishedMode and ZipWriter::AddFile share one rule for which files become 0755.
 * ZipWriter::Open writes each entry's local header; AddDir and AddFile open and close their own
 * entry, and Close writes the central directory with the optional comment.
 */
#include "BundleFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>

#include "PublishSupport.h"

namespace Vesk {
namespace Publishing {

namespace {

// Files are streamed in 64 KiB blocks, and AddFile calls onBlock once per block, so a 200 KiB file
// gives four calls: three of 65536 bytes and one of the rest.
const qint64 BLOCK_SIZE = 64 * 1024;

QByteArray ReadLink(const QString& path) {
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target.data(), size_t(target.size()));
    // A failed readlink returns -1, which becomes an empty target rather than a negative resize.
    target.resize(n < 0 ? 0 : int(n));
    return target;
}

tm_zip ZipTime(const QDateTime& time) {
    const QDateTime local = time.toLocalTime();
    tm_zip t{};
    t.tm_sec = uInt(local.time().second());
    t.tm_min = uInt(local.time().minute());
    t.tm_hour = uInt(local.time().hour());
    t.tm_mday = uInt(local.date().day());
    // tm_zip counts months from 0 and stores the full year, so March is stored as 2.
    t.tm_mon = uInt(local.date().month() - 1);
    t.tm_year = uInt(local.date().year());
    return t;
}

}  // namespace

void Walk(const QString& root, const QString& rel, QVector<TreeEntry>& out, QStringList* hidden) {
    const QString dirPath = rel.isEmpty() ? root : root + QLatin1Char('/') + rel;
    const QDir dir(dirPath);
    const QStringList names = dir.entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QString& name : names) {
        const QString childRel = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
        // A name beginning with "." is skipped together with everything below it. It is reported
        // by its relative path only when the caller passes a list.
        if (name.startsWith(QLatin1Char('.'))) {
            if (hidden) hidden->append(childRel);
            continue;
        }
        TreeEntry e;
        e.rel = childRel;
        e.abs = dirPath + QLatin1Char('/') + name;
        struct stat st {};
        // When lstat fails, the entry keeps every kind flag false and size 0, yet it is still
        // appended to the output.
        if (::lstat(QFile::encodeName(e.abs).constData(), &st) == 0) {
            e.isLink = S_ISLNK(st.st_mode);
            e.isDir = S_ISDIR(st.st_mode);
            e.isFile = S_ISREG(st.st_mode);
            e.size = st.st_size;
            e.mode = int(st.st_mode & 07777);
        }
        if (e.isLink) e.linkTarget = ReadLink(e.abs);
        out.append(e);
        // The recursion passes rel paths, so "a/b" is listed right after "a" and before a's later
        // siblings.
        if (e.isDir) Walk(root, childRel, out, hidden);
    }
}

int PublishedMode(const TreeEntry& e) {
    // Everything under Contents/MacOS/ gets 0755. Other files follow the owner-execute bit only:
    // 0700 becomes 0755 and 0600 becomes 0644.
    return e.rel.startsWith(MACOS_PREFIX) || (e.mode & 0100) ? 0755 : 0644;
}

// Folder entries are named with a trailing "/" and hold no data, so the entry is closed right
// after it is opened.
bool ZipWriter::AddDir(const QString& rel, const QFileInfo& info) {
    // Unix mode in the high half, the MS-DOS directory bit in the low one.
    return Open(rel + QLatin1Char('/'), info, (0040755UL << 16) | 0x10, false) &&
           zipCloseFileInZip(m_zip) == ZIP_OK;
}

bool ZipWriter::AddFile(const QString& rel, const QFileInfo& info, const std::function<void(qint64)>& onBlock,
                        QString& why) {
    const bool executable =
        rel.startsWith(MACOS_PREFIX) || info.permissions().testFlag(QFileDevice::ExeOwner);
    const unsigned long mode = 0100000UL | (executable ? 0755UL : 0644UL);
    // The zip64 flag has to be decided when the entry is opened, because the size is known only
    // after streaming. It is set from 0xffffffff bytes upward.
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
        // A write failure also ends the loop, since the loop runs only while ok holds. onBlock
        // still hears of that failed block.
        ok = zipWriteInFileInZip(m_zip, block.constData(), unsigned(n)) == ZIP_OK;
        if (!ok) why = QStringLiteral("cannot write to the zip: ") + SystemError();
        if (onBlock) onBlock(n);
    }
    // The entry is closed even after a read or write failure, so the archive stays usable for the
    // destructor's zipClose. The result is false if either step failed.
    return zipCloseFileInZip(m_zip) == ZIP_OK && ok;
}

bool ZipWriter::Close(const QByteArray& comment) {
    const int rc = zipClose(m_zip, comment.isEmpty() ? nullptr : comment.constData());
    // Cleared whatever zipClose returned, so the destructor does not close the handle a second
    // time.
    m_zip = nullptr;
    return rc == ZIP_OK;
}

bool ZipWriter::Open(const QString& name, const QFileInfo& info, unsigned long externalAttributes,
                     bool zip64) {
    zip_fileinfo fileInfo{};
    fileInfo.tmz_date = ZipTime(info.lastModified());
    fileInfo.external_fa = externalAttributes;
    const QByteArray utf8 = name.toUtf8();
    // The high byte 3 marks the entry as made on Unix, so readers take the high half of
    // external_fa as the mode; 20 is zip version 2.0. Bit 11 of the general flags marks the name
    // as UTF-8.
    const unsigned long madeByUnix = (3UL << 8) | 20;
    const unsigned long utf8NameFlag = 1UL << 11;
    // Deflate with -MAX_WBITS gives raw deflate data without a zlib header, which is what zip
    // entries hold.
    return zipOpenNewFileInZip4_64(m_zip, utf8.constData(), &fileInfo, nullptr, 0, nullptr, 0, nullptr,
                                   Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                   Z_DEFAULT_STRATEGY, nullptr, 0, madeByUnix, utf8NameFlag,
                                   zip64 ? 1 : 0) == ZIP_OK;
}

}  // namespace Publishing
}  // namespace Vesk
