/*
 * Keeps one process-wide, lock-guarded list of course-service base URLs whose first entry is the
 * one in use. Callers promote a host that answered, and demote the current one after a failure,
 * which rotates it to the back.
 */
#include "AvailableServerConfig.h"

#include "RuntimeDeployment.h"

namespace Vesk {

const QString HTTP_COURSE_SERVICE_HOST_PD =
    QStringLiteral("https://") + BREVINDAL_RUNTIME_SETTING(PD_SERVER_HOST) + QStringLiteral(":9667/");
const QString HTTP_COURSE_SERVICE_HOST_PD_V2 =
    QStringLiteral("http://") + BREVINDAL_RUNTIME_SETTING(PD_SERVER_ADDRESS) + QStringLiteral(":9668/");
const QString HTTP_COURSE_SERVICE_HOST_PD_V4 = HTTP_COURSE_SERVICE_HOST_PD;

AvailableServerConfig::AvailableServerConfig()
    : m_listCourseService{HTTP_COURSE_SERVICE_HOST_PD, HTTP_COURSE_SERVICE_HOST_PD_V2,
                          HTTP_COURSE_SERVICE_HOST_PD_V4} {}

AvailableServerConfig* AvailableServerConfig::Get() {
    static AvailableServerConfig cfg;
    return &cfg;
}

QString AvailableServerConfig::currentAvailableCourseService() const {
    QReadLocker locker(&m_lock);
    // The constructor fills three entries, and neither setter shrinks the list below one, so
    // first() always has an entry.
    return m_listCourseService.first();
}

QStringList AvailableServerConfig::allAvailableCourseService() const {
    QReadLocker locker(&m_lock);
    return m_listCourseService;
}

void AvailableServerConfig::setCurrentAvailableCourseService(const QString& host) {
    QWriteLocker locker(&m_lock);
    m_listCourseService.removeAll(host);
    m_listCourseService.prepend(host);
}

void AvailableServerConfig::setCurrentUnavailable(const QString& host) {
    QWriteLocker locker(&m_lock);
    if (m_listCourseService.first() != host) return;
    // Example: [H, V2, H] with H failing becomes [V2, H, H]; a second report about H then changes
    // nothing, since V2 is first.
    m_listCourseService.append(m_listCourseService.takeFirst());
}

}  // namespace Vesk
