// The file name a download is stored under, taken from a URL in the manifest: it must
// name a file inside the download folder, never the folder itself or anything above.

#include <QDir>
#include <QString>
#include <cstdlib>

#include "HttpTransfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString url = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    const QString name = Vesk::CHttpTransfer::DownloadFileName(url);
    if (name.isEmpty()) return 0;
    if (name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String("..")) abort();

    const QString folder = QStringLiteral("/download/update_patch/");
    const QString path = QDir::cleanPath(folder + name);
    if (!path.startsWith(folder) || path.size() <= folder.size()) abort();
    return 0;
}
