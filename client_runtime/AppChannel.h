#pragma once

#include <QObject>
#include <QString>

#include "AppConstants.h"

namespace Vesk {

class SingleApplication;

// Probing another program of the family and sending it a command. Static only.
class AppChannel : public QObject {
    Q_OBJECT
public:
    // True when a live process holds the single-instance key of `key`. A segment
    // left behind by a crashed holder is cleared and does not count.
    static bool IsAppRunning(const QString& key);
    // The same answer by reading only (three system calls, nothing created or removed), for a
    // probe asked often: whether a process is attached to the key's segment. A crashed holder's
    // segment (no process attached) is not running, and is left for IsAppRunning to clear.
    static bool IsAppAttached(const QString& key);
    // A descriptor that becomes readable when the process holding `key` ends (a Linux process
    // handle), for the caller to watch and close; -1 when none runs or the system has no such
    // handles (the caller then probes).
    static int WatchApp(const QString& key);
    // Sends `msg` (UTF-8, one connection, no reply) to the program holding `key`;
    // false when it is not running or the send fails.
    static bool SendAppMsg(const QString& key, const QString& msg);

    // The shared-memory key and local server name used for an identifier:
    // "<identifier>_<scope>" when BREVINDAL_INSTANCE_SCOPE is set and not empty,
    // else the identifier itself. Lets tests with real processes run side by side.
    static QString InstanceKey(const QString& identifier);

private:
    friend class SingleApplication;
    AppChannel() = default;

    // Both take an already scoped key.
    static bool IsSegmentHeld(const QString& scopedKey);
    static bool WriteCommand(const QString& serverName, const QString& msg);
};

}  // namespace Vesk
