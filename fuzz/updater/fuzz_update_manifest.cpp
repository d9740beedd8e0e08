// Update and hotfix manifests as the update server or a local file hands them over:
// reading must not crash, must leave the result untouched on failure, and the versions
// it yields go through the comparison the update check uses.

#include <QByteArray>

#include "UpdateUtility.h"

using namespace Vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));

    UpdateInfo info;
    if (UpdateUtility::ParseUpdateInfo(bytes, info)) {
        for (const UpdateEntry& entry : info.patches) {
            UpdateUtility::CompareVersion(entry.version, info.latestVer);
        }
    } else if (!info.latestVer.isEmpty() || !info.installer.isEmpty() || !info.patches.isEmpty()) {
        abort();
    }

    HotfixInfo hotfix;
    if (UpdateUtility::ParseHotfixInfo(bytes, hotfix)) {
        if (hotfix.fileInfo.isEmpty()) abort();
    }
    return 0;
}
