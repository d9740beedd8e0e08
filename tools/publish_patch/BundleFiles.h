#pragma once

#include <minizip/zip.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>

// The publisher's view of a bundle on disk, as the updater copies it, and the writer of the
// full-file patch (a zip of the files that travel).
namespace Vesk {
namespace Publishing {

inline const QString MACOS_PREFIX = QStringLiteral("Contents/MacOS/");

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

// Lists a bundle the way the updater copies it: names beginning with "." are left out
// (and reported), directories are descended into, symbolic links are listed as links.
void Walk(const QString& root, const QString& rel, QVector<TreeEntry>& out, QStringList* hidden);

// The mode the full-file patch gives a file, so that both patches make the same bundle.
int PublishedMode(const TreeEntry& e);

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

    bool AddDir(const QString& rel, const QFileInfo& info);

    // `onBlock` hears of every block written.
    bool AddFile(const QString& rel, const QFileInfo& info, const std::function<void(qint64)>& onBlock,
                 QString& why);
    bool Close(const QByteArray& comment = QByteArray());

private:
    bool Open(const QString& name, const QFileInfo& info, unsigned long externalAttributes, bool zip64);

    zipFile m_zip;
};

}  // namespace Publishing
}  // namespace Vesk
