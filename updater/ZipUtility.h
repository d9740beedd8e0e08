#pragma once

#include <QString>

namespace Vesk {

class ZipUtility {
public:
    ZipUtility() = delete;

    // Unpacks "<dir>/<name>.zip" into "<dir>/<name>", reported in `destDir` (set even on
    // failure); whatever that folder held before is removed first. Entries whose names climb out of the
    // folder are skipped. False when the archive cannot be read or an entry cannot be written in full.
    static bool ZipUncompress(QString zipPath, QString& destDir);
};

}  // namespace Vesk
