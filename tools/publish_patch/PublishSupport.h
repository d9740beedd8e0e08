#pragma once

#include <QJsonObject>
#include <QString>
#include <QVector>

#include "DeltaPatch.h"
#include "PatchPublisher.h"

// What every room of the publisher shares: the system's reasons, the checks of files and
// names, the bundle's version file and the manifest as the publisher reads them.
namespace Vesk {
namespace Publishing {

inline const QString VERSION_FILE = QStringLiteral("Contents/Resources/version");

QString SystemError();
// Why `path` cannot be used as a folder: the system's reason, or that it is something else.
QString FolderProblem(const QString& path);
// Why `path` cannot be read as a regular file; empty when it can.
QString FileProblem(const QString& path);
// A name the updater can fetch, store and run as published: one path segment that URL
// decoding leaves as it is, that is not hidden, and that fits an entry name.
QString FileNameProblem(const QString& name);
// Reads the bundle's version file as the updater does (up to a zero byte).
bool ReadBundleVersion(const QString& bundle, QString& version);
// The manifest as a JSON object, bounded in size.
bool ReadManifest(const QString& path, QJsonObject& root, PublishStatus& status, QString& error);
// Why the updater would refuse to rebuild these results from a delta patch (a file larger than
// one carried whole may be, or all results together larger than one delta may give); empty
// when it would not. Such a release is published with its full-file patch alone.
QString DeltaSizeProblem(const QVector<DeltaPatch::Source>& sources);

}  // namespace Publishing
}  // namespace Vesk
