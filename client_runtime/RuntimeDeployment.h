#pragma once

#include <QByteArray>
#include <QString>

namespace Vesk {

// A deployment host: BREVINDAL_<name> from the environment when set and not empty,
// else the value compiled in from the build setting of the same name.
inline QString RuntimeDeploymentSetting(const char* name, const char* builtIn) {
    const QString value = qEnvironmentVariable((QByteArray("BREVINDAL_") + name).constData());
    return value.isEmpty() ? QString::fromUtf8(builtIn) : value;
}

}  // namespace Vesk

#define BREVINDAL_RUNTIME_SETTING(NAME) ::Vesk::RuntimeDeploymentSetting(#NAME, BREVINDAL_DEFAULT_##NAME)
