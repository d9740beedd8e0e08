#pragma once

#include <QReadWriteLock>
#include <QString>
#include <QStringList>

namespace Vesk {

// Production course-service base URLs; HTTP_COURSE_SERVICE_HOST_PD_V4 repeats the first
// so that after one failure the address-based URL is tried before the host name again.
extern const QString HTTP_COURSE_SERVICE_HOST_PD;
extern const QString HTTP_COURSE_SERVICE_HOST_PD_V2;
extern const QString HTTP_COURSE_SERVICE_HOST_PD_V4;

// The usable course-service base URLs, current one first. Safe from any thread.
class AvailableServerConfig {
public:
    // Starts from the built-in order; the process uses the instance from Get().
    AvailableServerConfig();

    static AvailableServerConfig* Get();

    QString currentAvailableCourseService() const;
    QStringList allAvailableCourseService() const;
    // Moves `host` to the front (adding it when missing), leaving it there once.
    void setCurrentAvailableCourseService(const QString& host);
    // Demotes `host` to the end, but only while it is still the current entry, so that
    // several failure reports about the same entry rotate the list once.
    void setCurrentUnavailable(const QString& host);

private:
    mutable QReadWriteLock m_lock;
    QStringList m_listCourseService;
};

}  // namespace Vesk
