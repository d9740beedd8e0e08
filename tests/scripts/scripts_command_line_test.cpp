// Every script we ship answers -h/--help and refuses wrong arguments before it installs,
// builds or starts anything: the tools those steps would run are replaced on PATH by stubs
// that leave a mark, and no mark may appear.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "CommandCheck.h"
#include "TestSupport.h"

namespace {

// Name and modification time of every file in a folder, to show that nothing was rewritten.
std::map<std::string, std::filesystem::file_time_type> Snapshot(const std::string& folder) {
    // Keying by file name means comparing two snapshots catches a file that was added, removed or
    // given a new write time; only the folder's own entries are listed, not those of its
    // subfolders.
    std::map<std::string, std::filesystem::file_time_type> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files[entry.path().filename().string()] = entry.last_write_time();
    return files;
}

// Gives false for a folder that no longer exists, so a program that removed its HOME or temporary
// folder fails the check as well.
bool IsEmptyFolder(const std::string& folder) {
    return std::filesystem::is_directory(folder) && std::filesystem::is_empty(folder);
}

// Stand-ins for the tools the scripts install or build with: each records its call in `mark`
// and fails, so a script that gets past its argument check shows it without doing anything.
::testing::AssertionResult MakeToolStubs(const std::string& stubs, const std::string& mark,
                                         std::initializer_list<const char*> tools) {
    // Mode 0700 on a fresh path inside the temporary folder; if the folder already exists, mkdir
    // fails and the stubs are reported as not made.
    if (mkdir(stubs.c_str(), 0700) != 0) return ::testing::AssertionFailure() << "mkdir " << stubs;
    for (const char* tool : tools) {
        const std::string path = stubs + "/" + tool;
        // Each stub appends its own path and arguments as one line to the mark file and exits 1,
        // so a non-empty mark names the tool a script reached and that step does nothing.
        if (!testsupport::write_file(path, "#!/bin/sh\necho \"$0 $*\" >> '" + mark + "'\nexit 1\n") ||
            chmod(path.c_str(), 0755) != 0)
            return ::testing::AssertionFailure() << "stub " << path;
    }
    // Success only once every listed tool is written and made executable; the first failure stops
    // the loop and names that stub's path.
    return ::testing::AssertionSuccess();
}

// One script run: the command to launch, the exit status it must give, and text that must appear
// on standard output and standard error.
struct script_case {
    const char* name;
    // The first element also picks the interpreter below: a ".py" ending runs under python3,
    // anything else under bash.
    std::vector<std::string> command;  // relative to the source tree, then arguments
    int exit_code;
    std::string out_has;  // empty: standard output must be empty
    std::string err_has;  // empty: standard error must be empty
};

TEST(ScriptsCommandLine, AnswerHelpAndRefuseWrongArgumentsBeforeDoingAnything) {
    // Scripts are run from the source tree named by this variable, not from the build folder.
    const std::string src = testsupport::env("BREVINDAL_SOURCE_DIR");
    testsupport::TempDir dir;
    const std::string stubs = dir.file("stubs");
    const std::string mark = dir.file("mark");
    // Besides package and build tools, compilers, xvfb-run and import are shadowed, so a script
    // that goes past its argument check to compile, start a display or take a screenshot leaves a
    // mark.
    ASSERT_TRUE(MakeToolStubs(stubs, mark, {"apt-get", "sudo", "dpkg-query", "cmake", "ctest", "ninja", "xvfb-run",
                                            "g++", "clang", "clang++", "import"}));
    // Never created, so cases that name it must fail with "No such file or directory" instead of
    // going on.
    const std::string missing = dir.file("no-such-build");
    // Handed to every script as BREVINDAL_BUILD and never created; after each case it must still
    // not exist, which shows no script began a build there.
    const std::string build = dir.file("build");
    const std::string fixtures = src + "/tests/updater/data";
    // Taken before any case runs and compared once after all of them, so a fixture rewritten by
    // make_fixtures.sh or any other script is caught.
    const auto fixturesBefore = Snapshot(fixtures);

    // Cases with an empty name are allowed; the trace of the command and its first argument still
    // identifies them.
    std::vector<script_case> cases = {
        {".ci/run --help", {".ci/run", "--help"}, 0, "usage: .ci/run", ""},
        {".ci/run -h", {".ci/run", "-h"}, 0, "usage: .ci/run", ""},
        {".ci/run argument", {".ci/run", "all"}, 2, "", "run: unexpected argument: all\nusage:"},
        {"make_fixtures.sh --help",
         {"tests/updater/data/make_fixtures.sh", "--help"},
         0,
         "usage: tests/updater/data/make_fixtures.sh",
         ""},
        {"make_fixtures.sh -h", {"tests/updater/data/make_fixtures.sh", "-h"}, 0, "Regenerates the zip", ""},
        {"make_fixtures.sh argument",
         {"tests/updater/data/make_fixtures.sh", "now"},
         2,
         "",
         "make_fixtures.sh: unexpected argument: now\nusage:"},
        {"common.sh --help", {"scripts/common.sh", "--help"}, 0, "usage: source scripts/common.sh", ""},
        {"common.sh run", {"scripts/common.sh"}, 2, "", "common.sh: sourced by the other scripts, not run"},
        {"demo.sh --keep --help", {"scripts/demo.sh", "--keep", "--help"}, 0, "--keep  keep the working", ""},
        {"demo_updater.sh --keep missing folder",
         {"scripts/demo_updater.sh", "--keep", missing},
         1,
         "",
         "demo_updater.sh: cannot use build folder " + missing + ": No such file or directory"},
        {"exit.py --help", {"bench/exit/exit.py", "--help"}, 0, "usage: exit.py BUILD_DIR", ""},
        {"fleet.py --help", {"bench/fleet/fleet.py", "--help"}, 0, "usage: fleet.py BUILD_DIR", ""},
        {"soak.py --help", {"bench/soak/soak.py", "-h"}, 0, "usage: soak.py BUILD_DIR", ""},
        {"soak.py without folder",
         {"bench/soak/soak.py"},
         2,
         "",
         "soak.py: expected one argument, BUILD_DIR"},
    };
    // Every benchmark runner: help, a missing build folder, an option it does not know.
    for (const auto& entry : std::filesystem::directory_iterator(src + "/bench")) {
        // Only folders holding a run.sh count as benchmarks; each adds four cases, so a bench tree
        // with three such folders adds twelve.
        if (!std::filesystem::exists(entry.path() / "run.sh")) continue;
        const std::string runner = "bench/" + entry.path().filename().string() + "/run.sh";
        // The trailing newline means the usage line must end right after BUILD_DIR, with nothing
        // more on it.
        cases.push_back({"", {runner, "--help"}, 0, "usage: " + runner + " BUILD_DIR\n", ""});
        cases.push_back({"", {runner, "-h"}, 0, "usage: " + runner + " BUILD_DIR\n", ""});
        // Errors name the runner as "run.sh:", not by its path under bench, while the usage line
        // after it does use the path.
        cases.push_back({"", {runner}, 2, "", "run.sh: missing BUILD_DIR\nusage: " + runner});
        cases.push_back({"", {runner, "--fast"}, 2, "", "run.sh: unknown option: --fast\nusage:"});
    }
    // Appended after the generated runner cases; the order only changes the order the cases run
    // in.
    const std::vector<script_case> others = {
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
         "usage: scripts/demo_updater.sh [--keep] BUILD_DIR",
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
    cases.insert(cases.end(), others.begin(), others.end());
    for (const auto& c : cases) {
        // Two traces, because the generated cases have no name: the command and its first argument
        // always identify a failing run.
        SCOPED_TRACE(c.command[0] + (c.command.size() > 1 ? " " + c.command[1] : std::string()));
        SCOPED_TRACE(c.name);
        // Cleared before each case so a line left by an earlier case is not blamed on this one;
        // removing a mark that was never written is not an error.
        std::filesystem::remove(mark);
        // The size check keeps compare inside the string: "bench/soak/soak.py" ends in ".py" and
        // runs under python3, while "run.sh" or "scripts/test.sh" run under bash, whatever the
        // file's mode or first line.
        const bool python =
            c.command[0].size() > 3 && c.command[0].compare(c.command[0].size() - 3, 3, ".py") == 0;
        std::vector<std::string> argv{python ? "/usr/bin/python3" : "/bin/bash", src + "/" + c.command[0]};
        argv.insert(argv.end(), c.command.begin() + 1, c.command.end());
        // The stub folder comes first on PATH, so the stubs shadow the real tools in /usr/bin and
        // /bin; each run may take up to 60000 ms.
        const auto r = testsupport::run_command(
            argv, {"PATH=" + stubs + ":/usr/bin:/bin", "BREVINDAL_BUILD=" + build}, 60000);
        // A run that hangs ends the whole test here, and the cases after it are not run.
        ASSERT_FALSE(r.timed_out);
        testsupport::expect_status_and_output(r, c.exit_code, c.out_has);
        testsupport::expect_error_output(r, c.err_has);
        // Any stub that was called would have added a line, so a mark that reads back empty means
        // no install, build or start was tried.
        EXPECT_EQ(testsupport::read_file(mark), "") << "installed, built or started something";
        EXPECT_FALSE(testsupport::file_exists(build));
    }
    // Compared only once, after every case, so the failure does not say which case wrote the
    // fixture.
    EXPECT_EQ(Snapshot(fixtures), fixturesBefore) << "a fixture was written";
}

// --keep is taken: the demo goes on to its set-up (stubs that record the call and fail)
// instead of refusing the option.
TEST(ScriptsCommandLine, DemoTakesKeep) {
    // The same set-up as the test above, with only the package and build tool stubs.
    const std::string src = testsupport::env("BREVINDAL_SOURCE_DIR");
    testsupport::TempDir dir;
    const std::string stubs = dir.file("stubs");
    const std::string mark = dir.file("mark");
    ASSERT_TRUE(MakeToolStubs(stubs, mark, {"apt-get", "sudo", "dpkg-query", "cmake", "ctest", "ninja"}));
    const auto r = testsupport::run_command(
        {"/bin/bash", src + "/scripts/demo.sh", "--keep"},
        {"PATH=" + stubs + ":/usr/bin:/bin", "BREVINDAL_BUILD=" + dir.file("build")}, 60000);
    ASSERT_FALSE(r.timed_out);
    // A refused --keep would show as "unknown option" on standard error.
    EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << r.err;
    // A non-empty mark shows a stub ran, so the script passed its argument check and went on to
    // its set-up.
    EXPECT_NE(testsupport::read_file(mark), "") << "stopped before its set-up";
}

// Every program we build answers -h and --help with its usage and status 0 before it starts
// anything: no single-instance key or command socket (its temporary folder stays empty), no
// data folder (HOME and the XDG folders stay empty), nothing in the folder it runs in.
TEST(ProgramsCommandLine, AnswerHelpBeforeStartingAnything) {
    // Programs are taken from the build folder named by this variable; each path below is relative
    // to it.
    const std::string build = testsupport::env("BREVINDAL_BUILD_DIR");
    struct program_case {
        std::string path;  // in the build folder
        std::string usage;
    };
    // Each usage text is expected on standard output for both -h and --help.
    const program_case programs[] = {
        {"Brevindal.app/Contents/MacOS/brevindal_updater", "usage: brevindal_updater appDir="},
        {"Brevindal.app/Contents/MacOS/brevindal_loguploader", "usage: brevindal_loguploader"},
        {"Brevindal.app/Contents/MacOS/brevindal", "usage: brevindal [--env TEXT]"},
        {"tools/publish_patch/publish_patch", "--print-public-key"},
        {"tools/file_service/brevindal_file_service", "usage: brevindal_file_service"},
        {"bench/md5/bench_md5", "usage: bench_md5 FILE"},
        {"bench/upload/bench_upload", "usage: bench_upload upload DATA_DIR"},
        {"bench/download/bench_download", "usage: bench_download URL DIR"},
        {"bench/patch/bench_patch_apply", "usage: bench_patch_apply"},
        {"bench/delta/bench_delta_apply", "usage: bench_delta_apply full"},
        {"bench/fleet/fleet_schedule", "usage: fleet_schedule CLIENTS FILES"},
        {"bench/soak/TickCost.app/Contents/MacOS/soak_tick_cost", "usage: soak_tick_cost"},
    };
    for (const auto& p : programs) {
        for (const char* flag : {"-h", "--help"}) {
            SCOPED_TRACE(p.path + " " + flag);
            testsupport::TempDir dir;
            // Three fresh folders for each program and flag, so files left by one run cannot hide
            // or cause a failure in the next.
            const std::string home = dir.file("home"), tmp = dir.file("tmp"), cwd = dir.file("cwd");
            for (const std::string& folder : {home, tmp, cwd}) ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            // The shell receives the working folder as $0 and the program with its flag as $@;
            // exec replaces the shell, so the status seen is the program's own.
            const auto r = testsupport::run_command(
                {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd, build + "/" + p.path, flag},
                {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share",
                 "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache",
                 "XDG_RUNTIME_DIR=" + tmp, "TMPDIR=" + tmp, "QT_QPA_PLATFORM=offscreen",
                 "BREVINDAL_INSTANCE_SCOPE=" + testsupport::unique_name("help")},
                60000);
            ASSERT_FALSE(r.timed_out);
            testsupport::expect_status_and_output(r, 0, p.usage);
            // Help must come out with nothing on standard error, not even a warning.
            testsupport::expect_error_output(r, "");
            EXPECT_TRUE(IsEmptyFolder(home)) << "wrote into HOME";
            // The temporary and runtime folder is the same one, so a socket or a lock file in
            // either fails this check.
            EXPECT_TRUE(IsEmptyFolder(tmp)) << "made a temporary file or socket";
            EXPECT_TRUE(IsEmptyFolder(cwd)) << "wrote into the folder it runs in";
        }
    }
}

// Every benchmark the list shows is taken by name: the script goes on to its set-up (here
// stubs that record the call and fail) instead of calling a listed name unknown.
TEST(ScriptsCommandLine, BenchTakesEveryListedBenchmarkByName) {
    const std::string src = testsupport::env("BREVINDAL_SOURCE_DIR");
    testsupport::TempDir dir;
    const std::string stubs = dir.file("stubs");
    const std::string mark = dir.file("mark");
    ASSERT_TRUE(MakeToolStubs(stubs, mark, {"apt-get", "sudo", "dpkg-query", "cmake", "ctest", "ninja"}));
    std::vector<std::string> names;
    // Benchmarks are found by the same rule as the runner cases above: a folder under bench
    // holding a run.sh.
    for (const auto& entry : std::filesystem::directory_iterator(src + "/bench"))
        if (std::filesystem::exists(entry.path() / "run.sh"))
            names.push_back(entry.path().filename().string());
    // At least two benchmarks must be found, so a missing or nearly empty bench tree fails instead
    // of passing on no cases.
    ASSERT_GE(names.size(), 2u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Cleared for each name so that only this run's stub calls count.
        std::filesystem::remove(mark);
        const auto r = testsupport::run_command(
            {"/bin/bash", src + "/scripts/bench.sh", name},
            {"PATH=" + stubs + ":/usr/bin:/bin", "BREVINDAL_BUILD=" + dir.file("build")}, 60000);
        ASSERT_FALSE(r.timed_out);
        // A listed name refused by bench.sh would show as "unknown benchmark" on standard error.
        EXPECT_EQ(r.err.find("unknown benchmark"), std::string::npos) << r.err;
        // A mark shows the script accepted the name and went on to its set-up, where a stub
        // recorded the call.
        EXPECT_NE(testsupport::read_file(mark), "") << "stopped before its set-up";
    }
}

}  // namespace
