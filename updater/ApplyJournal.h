#pragma once

#include <QString>

namespace Vesk {

class BundleTree;

// Where and why an apply stopped: the bundle-relative path and what was wrong with it.
struct ApplyFailure {
    QString path;
    QString why;
    // The bundle is not as the release expects it (its base, or the release after the
    // apply): a full install mends it.
    bool notTheRelease = false;
};

// The crash-safe copy of an unpacked patch over a bundle. Every change is written to a
// journal before it is made, with a fingerprint (device, inode, size and modification time)
// of each file the copy puts in place; a recovery after a killed process undoes the half-made copy (or, once
// it was complete, removes the backups). It undoes only what the updater did: a file whose content no longer
// matches its fingerprint is left alone and logged.
//
// The journal lives inside the bundle, so whoever starts next (another user, or the bundle
// moved) finds it, and it names the bundle's identity (device and inode of its folder).
// Applies and recoveries of one bundle exclude each other across processes and users with
// a lock on the bundle's folder. The version file is copied last, so a bundle whose apply did
// not finish never claims the new version.
class ApplyJournal {
public:
    ApplyJournal() = delete;

    // The journal of updates over `bundle`: a hidden file in its root folder.
    static QString PathFor(const QString& bundle);
    // Copies the tree `src` over `dst`, overwriting. All or nothing: on a failure every
    // replaced file is restored and every added file and folder removed. False also when an
    // interrupted update is still pending or another process holds the bundle.
    static bool Apply(const QString& src, const QString& dst, const QString& journalPath);
    // With the signed tree of the release: the bundle becomes exactly `tree`. Files come
    // from `src` (each one the tree lists as a file), modes, links and folders from the tree,
    // and every path the tree does not list (hidden names apart) goes; removals, mode and
    // link changes are journalled like copies. Before the journal commits, the whole bundle
    // is compared with the tree; the version file is written only once the rest holds. Any
    // difference undoes everything; `failure` names the path.
    static bool Apply(const QString& src, const QString& dst, const QString& journalPath, const BundleTree& tree,
                      ApplyFailure* failure);
    // Settles an interrupted Apply over `bundle` and removes its journal. A journal of
    // another bundle is left alone; one that cannot be read is moved to `asideFolder` (the
    // updater's data folder when empty), never left in the bundle. True when
    // nothing is pending for `bundle` any more; false (with a log line naming each file
    // that could not be restored) otherwise, or when another process holds the bundle.
    static bool Recover(const QString& bundle, const QString& journalPath, const QString& asideFolder = QString());
    // Test seam: Apply and Recover stop as if killed after this many changes to the bundle
    // (negative: never).
    static void SetStopAfterChangesForTest(int changes);
    // Changes to bundles this process made so far (Apply and Recover).
    static long ChangesMadeForTest();
    // The bundle-relative path of the file copied last.
    static const char* const VERSION_FILE;
};

}  // namespace Vesk
