// The file service's command line: help, wrong options and files it cannot use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandCheck.h"
#include "TestSupport.h"

namespace {

// One invocation of the program. exit_code is the exact status expected, and out_has and err_has
// are the texts the CommandCheck helpers look for.
struct command_case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out_has;  // empty: standard output must be empty
    std::string err_has;  // empty: standard error must be empty
};

TEST(FileServiceCommandLine, AnswersHelpRefusesWrongOptionsAndNamesFilesItCannotUse) {
    const std::string program =
        testsupport::env("BREVINDAL_BUILD_DIR") + "/tools/file_service/brevindal_file_service";
    testsupport::TempDir dir;
    const std::string key = dir.file("key");
    // A key file of 64 'a' characters and a newline that can be read, so that the request-log case
    // fails on the log and not on the key.
    ASSERT_TRUE(testsupport::write_file(key, std::string(64, 'a') + "\n"));
    // The parent folder "missing" never exists; the last check proves that no case created it.
    const std::string missing = dir.file("missing/file");
    const std::string storage = dir.file("storage");

    // The expectations: 0 for help, wherever it stands among the options, 2 for wrong or
    // incomplete options with the usage text following, and 1 for a file or folder the program
    // cannot use, named with the system's error text.
    const command_case cases[] = {
        {"--help", {"--help"}, 0, "usage: brevindal_file_service", ""},
        {"-h", {"-h"}, 0, "usage: brevindal_file_service", ""},
        {"help after other options", {"--port", "0", "--help"}, 0, "usage: brevindal_file_service", ""},
        {"unknown option",
         {"--frobnicate"},
         2,
         "",
         "brevindal_file_service: unknown option: --frobnicate\nusage:"},
        {"missing value", {"--port"}, 2, "", "brevindal_file_service: missing value after --port\nusage:"},
        {"bad value", {"--port", "x"}, 2, "", "bad port: x\nusage:"},
        {"missing key file",
         {"--port", "0", "--storage", storage, "--key-file", missing},
         1,
         "",
         "cannot read key file " + missing + ": No such file or directory"},
        {"request log in a missing folder",
         {"--port", "0", "--storage", storage, "--key-file", key, "--request-log", missing},
         1,
         "",
         "cannot open request log " + missing + ": No such file or directory"},
        {"missing static folder",
         {"--port", "0", "--static", missing},
         1,
         "",
         "static folder not found: " + missing + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        // The trace labels every failure inside the loop with the case's name.
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = testsupport::run_command(argv);
        // The default timeout of run_command applies, and a hung program stops the loop here
        // instead of being checked for output.
        ASSERT_FALSE(r.timed_out);
        testsupport::expect_status_and_output(r, c.exit_code, c.out_has);
        testsupport::expect_error_output(r, c.err_has);
    }
    // Nothing was started or written by any of them.
    EXPECT_FALSE(testsupport::file_exists(dir.file("missing")));
}

}  // namespace
