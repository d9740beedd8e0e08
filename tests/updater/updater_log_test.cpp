// The updater's own log: every run appends to update/updater.log in its data folder, owner
// only, and a log that has reached its cap is moved aside by the next run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "LogFile.h"
#include "TestSupport.h"

namespace {

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(UpdaterLog, EachRunAppendsToItsLogAndTheCapHoldsAcrossRuns) {
    testsupport::TempDir dir;
    // A bundle with no client beside the updater: a run without a job settles the bundle, finds
    // no client to start and ends, leaving nothing running.
    const std::string macos = dir.file("Brevindal.app/Contents/MacOS/");
    std::filesystem::create_directories(macos);
    std::filesystem::create_directories(dir.file("Brevindal.app/Contents/Resources"));
    std::filesystem::copy_file(testsupport::env("BREVINDAL_BUNDLE_DIR") + "/Contents/MacOS/brevindal_updater",
                               macos + "brevindal_updater");
    const std::string log = dir.file("data/Brevindal/update/updater.log");
    auto run = [&] {
        const auto r =
            testsupport::run_command({macos + "brevindal_updater"},
                                     {"XDG_DATA_HOME=" + dir.file("data"), "QT_QPA_PLATFORM=offscreen",
                                      "BREVINDAL_INSTANCE_SCOPE=" + testsupport::unique_name("updater_log")});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    };

    run();
    EXPECT_EQ(Count(testsupport::read_file(log), "brevindal_updater started"), 1u);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    run();
    EXPECT_EQ(Count(testsupport::read_file(log), "brevindal_updater started"), 2u);

    // Earlier runs filled it to its cap: the next run moves it aside and starts a new one.
    const std::string full(Vesk::LogFile::DEFAULT_CAP, 'o');
    ASSERT_TRUE(testsupport::write_file(log, full));
    run();
    EXPECT_EQ(testsupport::read_file(log + ".1"), full);
    const std::string fresh = testsupport::read_file(log);
    EXPECT_EQ(Count(fresh, "brevindal_updater started"), 1u);
    EXPECT_LE(fresh.size(), static_cast<size_t>(Vesk::LogFile::DEFAULT_CAP));
}

}  // namespace
