#pragma once

#include <QStringList>

namespace Vesk {

// publish_patch's command line: the options parsed and checked, the one job they name run
// (publishing, --verify, --generate-key, --print-public-key) and its result printed.
class PublishCommandLine {
public:
    PublishCommandLine() = delete;

    // The exit status (PublishStatus); needs the application object.
    static int Run(const QStringList& arguments);
};

}  // namespace Vesk
