// Every script we ship answers -h/--help and refuses wrong arguments before it installs,
// builds or starts anything: the tools those steps would run are replaced on PATH by stubs
// that leave a mark, and no mark may appear.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CommandCheck.h"
#include "TestSupport.h"

namespace {

struct script_case {
    const char* name;
    std::vector<std::string> command;  // relative to the source tree, then arguments
    int exit_code;
    std::string out_has;  // empty: standard output must be empty
    std::string err_has;  // empty: standard error must be empty
};

TEST(ScriptsCommandLine, AnswerHelpAndRefuseWrongArgumentsBeforeDoingAnything) {
    const std::string src = testsupport::env("BREVINDAL_SOURCE_DIR");
    testsupport::TempDir dir;
    const std::string stubs = dir.file("stubs");
    const std::string mark = dir.file("mark");
    ASSERT_EQ(mkdir(stubs.c_str(), 0700), 0);
    for (const char* tool : {"apt-get", "sudo", "dpkg-query", "cmake", "ctest", "ninja", "xvfb-run", "g++",
                             "clang", "clang++", "import"}) {
        const std::string path = stubs + "/" + tool;
        ASSERT_TRUE(testsupport::write_file(path, "#!/bin/sh\necho \"$0 $*\" >> '" + mark + "'\nexit 1\n"));
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    const std::string missing = dir.file("no-such-build");
    const std::string build = dir.file("build");

    const script_case cases[] = {
        {"bench.sh --help", {"scripts/bench.sh", "--help"}, 0, "\n  md5 ", ""},
        {"bench.sh lists upload", {"scripts/bench.sh", "-h"}, 0, "\n  upload ", ""},
        {"bench.sh unknown benchmark",
         {"scripts/bench.sh", "uplaod"},
         2,
         "",
         "bench.sh: unknown benchmark: uplaod\nusage:"},
        {"bench.sh unknown option",
         {"scripts/bench.sh", "--fast"},
         2,
         "",
         "bench.sh: unknown option: --fast\nusage:"},
        {"demo.sh --help", {"scripts/demo.sh", "--help"}, 0, "usage: scripts/demo.sh", ""},
        {"demo.sh unknown option",
         {"scripts/demo.sh", "--fast"},
         2,
         "",
         "demo.sh: unknown option: --fast\nusage:"},
        {"demo.sh argument", {"scripts/demo.sh", "now"}, 2, "", "demo.sh: unexpected argument: now\nusage:"},
        {"demo_updater.sh -h",
         {"scripts/demo_updater.sh", "-h"},
         0,
         "usage: scripts/demo_updater.sh BUILD_DIR",
         ""},
        {"demo_updater.sh without folder",
         {"scripts/demo_updater.sh"},
         2,
         "",
         "demo_updater.sh: missing BUILD_DIR\nusage:"},
        {"demo_updater.sh missing folder",
         {"scripts/demo_updater.sh", missing},
         1,
         "",
         "demo_updater.sh: cannot use build folder " + missing + ": No such file or directory"},
        {"demo_updater.sh unknown option",
         {"scripts/demo_updater.sh", "--x"},
         2,
         "",
         "unknown option: --x\nusage:"},
        {"test.sh --help", {"scripts/test.sh", "--help"}, 0, "usage: scripts/test.sh", ""},
        {"test.sh unknown option",
         {"scripts/test.sh", "--frob"},
         2,
         "",
         "test.sh: unknown ctest option for this command: --frob"},
        {"test.sh missing value",
         {"scripts/test.sh", "-R"},
         2,
         "",
         "test.sh: missing value after -R\nusage:"},
        {"sanitize.sh --help", {"scripts/sanitize.sh", "--help"}, 0, "usage: scripts/sanitize.sh", ""},
        {"sanitize.sh unknown option",
         {"scripts/sanitize.sh", "--frob"},
         2,
         "",
         "unknown ctest option for this command"},
        {"fuzz.sh --help", {"scripts/fuzz.sh", "--help"}, 0, "harnesses: fuzz_", ""},
        {"fuzz.sh missing value",
         {"scripts/fuzz.sh", "--seconds"},
         2,
         "",
         "fuzz.sh: missing value after --seconds\nusage:"},
        {"fuzz.sh bad value",
         {"scripts/fuzz.sh", "--seconds", "ten"},
         2,
         "",
         "--seconds takes a whole number"},
        {"fuzz.sh unknown harness",
         {"scripts/fuzz.sh", "fuzz_nothing"},
         2,
         "",
         "fuzz.sh: unknown harness: fuzz_nothing"},
        {"fuzz.sh unknown option", {"scripts/fuzz.sh", "--fast"}, 2, "", "fuzz.sh: unknown option: --fast"},
        {"draw.sh --help", {"tools/artwork/draw.sh", "--help"}, 0, "usage: tools/artwork/draw.sh", ""},
        {"draw.sh unknown option",
         {"tools/artwork/draw.sh", "--x"},
         2,
         "",
         "draw.sh: unknown option: --x\nusage:"},
        {"screens.sh --help",
         {"tools/artwork/screens.sh", "--help"},
         0,
         "usage: tools/artwork/screens.sh",
         ""},
        {"screens.sh without folder",
         {"tools/artwork/screens.sh"},
         2,
         "",
         "screens.sh: missing BUILD_DIR\nusage:"},
        {"screens.sh missing folder",
         {"tools/artwork/screens.sh", missing},
         1,
         "",
         "screens.sh: cannot use build folder " + missing + ": No such file or directory"},
        {"trickle_server.py --help",
         {"tools/artwork/trickle_server.py", "--help"},
         0,
         "usage: trickle_server.py",
         ""},
        {"trickle_server.py missing value",
         {"tools/artwork/trickle_server.py", dir.file("port")},
         2,
         "",
         "the following arguments are required: fraction"},
        {"trickle_server.py unwritable port file",
         {"tools/artwork/trickle_server.py", missing + "/port", "0.5"},
         1,
         "",
         "cannot write " + missing + "/port: No such file or directory"},
        {"plot.py --help", {"bench/upload/plot.py", "--help"}, 0, "usage: plot.py", ""},
        {"plot.py missing value",
         {"bench/upload/plot.py", dir.file("upload.txt")},
         2,
         "",
         "the following arguments are required: svg"},
        {"plot.py missing file",
         {"bench/upload/plot.py", missing + "/upload.txt", dir.file("upload.svg")},
         1,
         "",
         "cannot read " + missing + "/upload.txt: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool python =
            c.command[0].size() > 3 && c.command[0].compare(c.command[0].size() - 3, 3, ".py") == 0;
        std::vector<std::string> argv{python ? "/usr/bin/python3" : "/bin/bash", src + "/" + c.command[0]};
        argv.insert(argv.end(), c.command.begin() + 1, c.command.end());
        const auto r = testsupport::run_command(
            argv, {"PATH=" + stubs + ":/usr/bin:/bin", "BREVINDAL_BUILD=" + build}, 60000);
        ASSERT_FALSE(r.timed_out);
        testsupport::expect_status_and_output(r, c.exit_code, c.out_has);
        testsupport::expect_error_output(r, c.err_has);
        EXPECT_EQ(testsupport::read_file(mark), "") << "installed, built or started something";
        EXPECT_FALSE(testsupport::file_exists(build));
    }
}

// Every benchmark the list shows is taken by name: the script goes on to its set-up (here
// stubs that record the call and fail) instead of calling a listed name unknown.
TEST(ScriptsCommandLine, BenchTakesEveryListedBenchmarkByName) {
    const std::string src = testsupport::env("BREVINDAL_SOURCE_DIR");
    testsupport::TempDir dir;
    const std::string stubs = dir.file("stubs");
    const std::string mark = dir.file("mark");
    ASSERT_EQ(mkdir(stubs.c_str(), 0700), 0);
    for (const char* tool : {"apt-get", "sudo", "dpkg-query", "cmake", "ctest", "ninja"}) {
        const std::string path = stubs + "/" + tool;
        ASSERT_TRUE(testsupport::write_file(path, "#!/bin/sh\necho \"$0 $*\" >> '" + mark + "'\nexit 1\n"));
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(src + "/bench"))
        if (std::filesystem::exists(entry.path() / "run.sh"))
            names.push_back(entry.path().filename().string());
    ASSERT_GE(names.size(), 2u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::filesystem::remove(mark);
        const auto r = testsupport::run_command(
            {"/bin/bash", src + "/scripts/bench.sh", name},
            {"PATH=" + stubs + ":/usr/bin:/bin", "BREVINDAL_BUILD=" + dir.file("build")}, 60000);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.err.find("unknown benchmark"), std::string::npos) << r.err;
        EXPECT_NE(testsupport::read_file(mark), "") << "stopped before its set-up";
    }
}

}  // namespace
