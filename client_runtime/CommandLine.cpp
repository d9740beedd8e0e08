/*
 * Implements the family's shared first look at the arguments. CheckOptions decides from argv
 * alone, and Answer turns that verdict into output and an exit status, with -1 telling the caller
 * to go on running.
 */
#include "CommandLine.h"

#include <cstdio>
#include <cstring>

namespace Vesk {
namespace CommandLine {

Verdict CheckOptions(int argc, const char* const* argv, OptionMark mark) {
    Verdict verdict;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            verdict.action = HELP;
            verdict.reason.clear();
            return verdict;
        }
        // With single dashes a lone "-" is not an option but "-v" is; under DOUBLE_DASH_ONLY only
        // arguments starting with "--" count.
        const bool option = mark == SINGLE_OR_DOUBLE_DASH ? (arg[0] == '-' && arg[1] != '\0')
                                                          : std::strncmp(arg, "--", 2) == 0;
        // Only the first unknown option becomes the reason, but the loop goes on, so a later -h
        // still wins.
        if (option && verdict.action == RUN) {
            verdict.action = REFUSED;
            verdict.reason = std::string("unknown option: ") + arg;
        }
    }
    return verdict;
}

int Answer(const Verdict& verdict, const char* program, const char* usage) {
    switch (verdict.action) {
        case HELP:
            std::fputs(usage, stdout);
            std::fflush(stdout);
            return 0;
        case REFUSED:
            std::fprintf(stderr, "%s: %s\n%s", program, verdict.reason.c_str(), usage);
            std::fflush(stderr);
            return 2;
        case RUN:
            break;
    }
    return -1;
}

}  // namespace CommandLine
}  // namespace Vesk
