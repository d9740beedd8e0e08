// The updater's command line: the input is split at NUL bytes into arguments and handed
// to both parser variants. A stored key or value never holds "=", whatever the input.

#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <vector>

#include "ArgumentParser.h"
#include "FuzzQtApp.h"

namespace {

void CheckPairs(const QMap<QString, QString>& out) {
    for (auto it = out.constBegin(); it != out.constEnd(); ++it) {
        if (it.key().contains(QLatin1Char('=')) || it.value().contains(QLatin1Char('='))) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzQt::StartApp(argc, argv, "fuzz_argument_parser");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One terminated copy, so that argv holds C strings as the system passes them.
    std::vector<char> text(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
    text.push_back('\0');
    std::vector<char*> argv;
    QStringList args;
    for (size_t start = 0; start < text.size();) {
        char* arg = text.data() + start;
        argv.push_back(arg);
        const size_t length = qstrlen(arg);
        args.append(QString::fromUtf8(arg, int(length)));
        start += length + 1;
    }

    QMap<QString, QString> fromList;
    CArgumentParser::ParseArguments(args, fromList);
    CheckPairs(fromList);

    QMap<QString, QString> fromVector;
    CArgumentParser::ParseArguments(int(argv.size()), argv.data(), fromVector);
    CheckPairs(fromVector);
    return 0;
}
