// publish_patch: writes the zip difference patch between two bundle folders and adds
// the new version at the top of the update manifest; checks a published tree; makes keys.
#include <QCoreApplication>

#include "PublishCommandLine.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("publish_patch"));
    return Vesk::PublishCommandLine::Run(QCoreApplication::arguments());
}
