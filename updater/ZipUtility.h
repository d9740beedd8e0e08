#pragma once

#include <QByteArray>
#include <QString>

namespace Vesk {

class BundleTree;

class ZipUtility {
public:
    ZipUtility() = delete;

    // Unpacks "<dir>/<name>.zip" into "<dir>/<name>", reported in `destDir` (set even on
    // failure); whatever that folder held before is removed first. False when the archive cannot be
    // read, an entry cannot be written in full, or an entry's name is absolute or climbs out of the
    // folder (such a patch is refused before anything of it is written).
    // Every entry inflates to at most the size the archive declares for it and, with the
    // release's `tree`, to at most the tree's size of that file (nothing, for a file the tree
    // does not list): an entry that would give more is refused as damaged.
    static bool ZipUncompress(QString zipPath, QString& destDir, const BundleTree* tree = nullptr);
    // The archive's comment, inside the signed bytes of a patch: the version it was made from
    // and the version it makes.
    static QByteArray PatchComment(const QString& baseVersion, const QString& version);
    // Reads that comment; false when the archive has none (published before patches said it).
    static bool ReadPatchBase(const QString& zipPath, QString& baseVersion, QString& version);
};

}  // namespace Vesk
