/*
 * Holds the checks an update run makes on one signed-tree entry. Each returns false with an
 * ApplyFailure holding the bundle-relative path (or none), the reason, and whether the bundle is
 * simply not the release's base. The run calls CheckBaseVersion before fetching, AcceptTree once
 * the tree is verified, CheckPatchBase once the patch is verified, and Apply last; a failure with
 * that flag set lets the run turn to a full installer instead of ending.
 */
#include "ReleaseStep.h"

#include <QDebug>

#include "FileUtility.h"
#include "ZipUtility.h"

namespace Vesk {

bool ReleaseStep::CheckBaseVersion(const UpdateEntry& entry, const QString& bundleVersion, ApplyFailure& failure) {
    // With no patch base in the manifest there is nothing to compare, and the entry passes.
    if (entry.patchBase.isEmpty() || entry.patchBase == bundleVersion.trimmed()) return true;
    failure = {QString::fromLatin1(ApplyJournal::VERSION_FILE),
               "is " + bundleVersion.trimmed() + ", the release " + entry.version + " is made from " + entry.patchBase,
               true};
    qCritical() << "release" << entry.version << "is not for this bundle:" << failure.path << failure.why;
    return false;
}

bool ReleaseStep::AcceptTree(const QString& treeFile, const UpdateEntry& entry, const QString& bundle,
                             const QString& bundleVersion, BundleTree& tree, ApplyFailure& failure) {
    QString why;
    if (!BundleTree::Read(treeFile, tree, why)) {
        // The flag stays false for an unreadable or wrong tree, so these are plain failures,
        // unlike a base that differs.
        failure = {QString(), "the bundle tree of " + entry.version + " cannot be used: " + why};
    } else if (tree.version != entry.version) {
        failure = {QString(), "the bundle tree is of " + tree.version + ", not of " + entry.version};
    } else if (!tree.baseVersion.isEmpty() && tree.baseVersion != bundleVersion.trimmed()) {
        failure = {QString::fromLatin1(ApplyJournal::VERSION_FILE),
                   "is " + bundleVersion.trimmed() + ", the release is made from " + tree.baseVersion, true};
    } else if (!tree.CheckBase(bundle, failure.path, failure.why)) {
        failure.notTheRelease = true;
    } else {
        return true;
    }
    qCritical() << "release" << entry.version << "not applied:" << failure.path << failure.why;
    return false;
}

bool ReleaseStep::CheckPatchBase(const QString& zipPath, const BundleTree& tree, ApplyFailure& failure) {
    QString base;
    QString version;
    // An unreadable statement and a statement of other versions fail alike.
    if (ZipUtility::ReadPatchBase(zipPath, base, version) && base == tree.baseVersion && version == tree.version)
        return true;
    failure = {QString(), "the patch does not say it takes " + tree.baseVersion + " to " + tree.version};
    qCritical() << failure.why;
    return false;
}

bool ReleaseStep::CheckPatchBase(const QString& zipPath, const QString& base, const QString& version,
                                 bool required, ApplyFailure& failure) {
    QString saidBase;
    QString saidVersion;
    if (!ZipUtility::ReadPatchBase(zipPath, saidBase, saidVersion)) {
        if (!required) return true;
        failure = {QString(), "the patch does not say which release it takes to " + version};
    } else if (saidBase == base && saidVersion == version) {
        return true;
    } else {
        failure = {QString::fromLatin1(ApplyJournal::VERSION_FILE),
                   "is " + base + ", the patch takes " + saidBase + " to " + saidVersion, true};
    }
    qCritical() << failure.why;
    return false;
}

bool ReleaseStep::Apply(const QString& unpackDir, const QString& bundle, const BundleTree& tree,
                        ApplyFailure& failure) {
    // The journal beside the bundle lets RecoverUpdate undo an interrupted copy at the next start.
    return FileUtility::UpdateFile(unpackDir, bundle, FileUtility::JournalPath(bundle), tree, &failure);
}

}  // namespace Vesk
