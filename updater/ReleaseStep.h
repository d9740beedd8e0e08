#pragma once

#include <QString>

#include "ApplyJournal.h"
#include "BundleTree.h"
#include "UpdateUtility.h"

namespace Vesk {

// The decisions of one entry of an update run whose release has a signed tree, apart from
// the window: a patch goes only onto the bundle it was made from, and the bundle ends on the
// tree or stays as it was. Each refusal names the bundle-relative path that stopped it.
class ReleaseStep {
public:
    ReleaseStep() = delete;

    // The bundle's version is the one the entry's patch was made from (as the manifest says:
    // checked before anything is fetched, and again from the signed tree).
    static bool CheckBaseVersion(const UpdateEntry& entry, const QString& bundleVersion, ApplyFailure& failure);
    // Reads the downloaded tree (its digest and signature already checked): it must be the
    // entry's, made from the bundle's version, and every path its patch replaces or removes
    // must be as the base release has it.
    static bool AcceptTree(const QString& treeFile, const UpdateEntry& entry, const QString& bundle,
                           const QString& bundleVersion, BundleTree& tree, ApplyFailure& failure);
    // The full-file patch says, inside its signed bytes, the tree's base and version.
    static bool CheckPatchBase(const QString& zipPath, const BundleTree& tree, ApplyFailure& failure);
    // The same without a tree: a statement the patch carries must say `base` to `version`;
    // a patch without one passes only when none is `required` (an older publisher's, no key).
    static bool CheckPatchBase(const QString& zipPath, const QString& base, const QString& version, bool required,
                               ApplyFailure& failure);
    // The unpacked (or rebuilt) files over the bundle, ending exactly on the tree.
    static bool Apply(const QString& unpackDir, const QString& bundle, const BundleTree& tree, ApplyFailure& failure);
};

}  // namespace Vesk
