#pragma once
// The options every program of the family answers the same way: "-h" and "--help" print
// the usage and end with status 0; an unknown option prints the reason and the usage and
// ends with status 2. Looked at before anything else starts, so asking for help takes no
// single-instance key, starts no process and writes no file.
#include <string>

namespace Vesk {
namespace CommandLine {

enum Action { RUN, HELP, REFUSED };

struct Verdict {
    Action action = RUN;
    std::string reason;  // one line, for REFUSED
};

// Which arguments count as options. The updater's arguments are key=value pairs and a bare
// word is a key of its own (even "-v"), so only "--" marks an option there.
enum OptionMark { SINGLE_OR_DOUBLE_DASH, DOUBLE_DASH_ONLY };

// Looks at argv[1..]: help wins wherever it stands; the first other option is refused.
// Arguments that are not options are left to the program.
Verdict CheckOptions(int argc, const char* const* argv, OptionMark mark);

// Prints the usage to stdout (HELP) or the reason and the usage to stderr (REFUSED) and
// returns the exit status, 0 or 2; RUN prints nothing and returns -1.
int Answer(const Verdict& verdict, const char* program, const char* usage);

}  // namespace CommandLine
}  // namespace Vesk
