// The stand-in main client's command line: help and refusals come before anything is
// started or written; arguments without "--" (the updater's noCheckUpdate=1) still pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandCheck.h"
#include "TestSupport.h"

namespace {

struct command_case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out_has;     // empty: standard output must be empty
    std::string err_has;     // empty: not looked at
    bool records_its_start;  // the start record (BREVINDAL_STANDIN_ARGS_FILE) was written
};

TEST(MainClientStandinCommandLine, AnswersHelpRefusesWrongOptionsAndNamesFilesItCannotWrite) {
    const std::string program = testsupport::env("BREVINDAL_BUNDLE_DIR") + "/Contents/MacOS/brevindal";
    const std::string missing = "/nonexistent-brevindal-folder/ready";

    const command_case cases[] = {
        {"--help", {"--help"}, 0, "usage: brevindal", "", false},
        {"-h among other options", {"--uid", "1", "-h"}, 0, "usage: brevindal", "", false},
        {"unknown option",
         {"--frobnicate", "1"},
         2,
         "",
         "brevindal: unknown option: --frobnicate\nusage:",
         false},
        {"missing value",
         {"--quit-after"},
         2,
         "",
         "brevindal: missing value after --quit-after\nusage:",
         false},
        {"not a number", {"--uid", "abc"}, 2, "", "brevindal: not a number after --uid: abc\nusage:", false},
        {"order id without a file",
         {"--order-id", "X"},
         2,
         "",
         "--order-id needs a preceding --add\nusage:",
         false},
        {"ready file in a missing folder",
         {"--ready-file", missing, "--quit-after", "0"},
         1,
         "",
         "brevindal: cannot write " + missing + ": No such file or directory",
         true},
        // As the updater restarts the client: one key=value argument, which is recorded.
        {"updater's restart argument", {"noCheckUpdate=1", "--quit-after", "0"}, 0, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string record = dir.file("starts.jsonl");
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = testsupport::run_command(
            argv, {"XDG_DATA_HOME=" + dir.file("data"), "BREVINDAL_STANDIN_ARGS_FILE=" + record,
                   "BREVINDAL_INSTANCE_SCOPE=" + testsupport::unique_name("standin_cli")});
        ASSERT_FALSE(r.timed_out);
        testsupport::expect_status_and_output(r, c.exit_code, c.out_has);
        if (!c.err_has.empty()) EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_EQ(testsupport::file_exists(record), c.records_its_start);
        if (c.records_its_start) {
            EXPECT_NE(testsupport::read_file(record).find("\"args\":["), std::string::npos);
        } else {
            // Refused or answered before the key, the data folder or the queue.
            EXPECT_FALSE(testsupport::file_exists(dir.file("data")));
        }
    }
}

}  // namespace
