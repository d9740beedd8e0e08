// What the service stores is the content whose digest the engine announced: a file that
// changes after its digest, before or during its upload, is digested again and uploaded
// anew, and no progress 100 is reported for a mix of old and new bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "FileService.h"
#include "TestSupport.h"
#include "md5.h"
#include "net_engine_support.h"

using namespace nettest;
using testsupport::FileService;

namespace {

const std::map<std::string, std::string> kHeaders = {
    {"X-Key-Biz", "log"}, {"X-Key-Order-Id", "o1"}, {"X-Track-Step", "698"}};

// Progress reports of the engine, with a hook the test may run at the first partial report
// (on the thread driving the worker's passes, which is the test's own here).
struct progress_log {
    std::vector<int> reports;
    std::function<void()> at_first_partial;

    static void callback(const char*, int percent, void* self) {
        auto* log = static_cast<progress_log*>(self);
        log->reports.push_back(percent);
        if (percent < 100 && log->at_first_partial) {
            auto hook = std::move(log->at_first_partial);
            log->at_first_partial = nullptr;
            hook();
        }
    }
};

// Worker passes on this thread until the record of `path` is gone; false when a bounded
// number of passes did not finish it. Without the pause no back-off takes real time.
bool drive_until_done(const std::string& path, int max_passes = 5000) {
    for (int pass = 0; pass < max_passes; ++pass) {
        bool queued = false;
        for (const auto& r : g_uploader.records) queued = queued || r.file_path == path;
        if (!queued) return true;
        g_uploader.worker_pass();
    }
    return false;
}

void rewrite_in_place_keeping_times(const std::string& path, const std::string& content) {
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
}

void write_through_shared_mapping(const std::string& path, const std::string& content) {
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* map = mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    memcpy(map, content.data(), content.size());
    munmap(map, content.size());
    close(fd);
}

void append(const std::string& path, const std::string& tail) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    close(fd);
}

class SentDigestTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(service_.start(&error)) << error;
        const std::string base = service_.base_url();
        write_config(config_.path(), "qa", {base + "/ask_auth", base + "/upload", base});
        ASSERT_TRUE(start_engine_without_worker(data_.path(), config_.path(), "qa"));
        register_progress(&progress_log::callback, &progress_);
    }
    void TearDown() override {
        register_progress(nullptr, nullptr);
        destroy_upload_sdk();
    }

    FileService service_;
    testsupport::TempDir data_, config_, files_;
    progress_log progress_;
};

}  // namespace

TEST_F(SentDigestTest, AFileChangedAfterItsDigestReachesTheServiceWholeAndNew) {
    enum class moment { before_first_attempt, after_first_chunk };
    struct change_case {
        const char* name;
        size_t size;
        moment when;
        // The new content from the old one, and how it gets into the file.
        std::function<std::string(const std::string&)> new_content;
        std::function<void(const std::string& path, const std::string& content)> write;
        // Credentials the upload takes: 1 when the change is seen before anything is sent,
        // 2 when it is found by the digest of the bytes sent; 0 either.
        int sessions;
    };
    auto flipped = [](const std::string& old) {
        std::string c = old;
        for (size_t i = 0; i < c.size(); i += 4096) c[i] = static_cast<char>(c[i] ^ 0x5a);
        return c;
    };
    auto appended = [](const std::string& old) { return old + pattern_bytes(70000, 3); };
    const change_case cases[] = {
        {"rewritten in place, times put back", 700000, moment::before_first_attempt, flipped,
         rewrite_in_place_keeping_times, 1},
        {"appended to", 700000, moment::before_first_attempt, appended,
         [](const std::string& path, const std::string& content) { append(path, content.substr(700000)); },
         1},
        {"written through a shared mapping", 700000, moment::before_first_attempt, flipped,
         write_through_shared_mapping, 0},
        {"a small file rewritten before its only chunk", 3000, moment::before_first_attempt, flipped,
         rewrite_in_place_keeping_times, 1},
        {"rewritten between chunks, times put back", 700000, moment::after_first_chunk, flipped,
         rewrite_in_place_keeping_times, 2},
        {"written through a shared mapping between chunks", 700000, moment::after_first_chunk, flipped,
         write_through_shared_mapping, 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = files_.file("changed" + std::to_string(n++) + ".log");
        const std::string old_content = pattern_bytes(c.size, 11 + n);
        ASSERT_TRUE(testsupport::write_file(path, old_content));
        const std::string new_content = c.new_content(old_content);
        ASSERT_NE(MD5::md5(new_content), MD5::md5(old_content));
        const size_t stored_before = service_.stored_files().size();
        const int sessions_before = service_.count("/ask_auth");
        progress_.reports.clear();

        ASSERT_NE(queue_record(path, kHeaders), nullptr);
        if (c.when == moment::before_first_attempt)
            c.write(path, new_content);
        else
            progress_.at_first_partial = [&] { c.write(path, new_content); };
        ASSERT_TRUE(drive_until_done(path));

        const auto stored = service_.stored_files();
        ASSERT_EQ(stored.size(), stored_before + 1) << "the service completed a file other than the new one";
        EXPECT_EQ(MD5::md5(stored.back().content()), MD5::md5(new_content));
        EXPECT_TRUE(stored.back().digest_matches);
        EXPECT_EQ(std::count(progress_.reports.begin(), progress_.reports.end(), 100), 1);
        EXPECT_EQ(progress_.reports.back(), 100);
        if (c.sessions > 0) EXPECT_EQ(service_.count("/ask_auth") - sessions_before, c.sessions);
    }
}

TEST_F(SentDigestTest, AnUnchangedFileIsReadOnceForItsDigestAndOnceForSending) {
    const std::string path = files_.file("plain.log");
    const std::string content = pattern_bytes(1000000, 5);
    ASSERT_TRUE(testsupport::write_file(path, content));
    g_uploader.files_digested = 0;
    g_uploader.bytes_digested_unsent = 0;
    ASSERT_NE(queue_record(path, kHeaders), nullptr);
    ASSERT_TRUE(drive_until_done(path));

    EXPECT_EQ(g_uploader.files_digested.load(), 1u);  // the admission
    EXPECT_EQ(g_uploader.bytes_digested_unsent.load(), 0u);
    const auto stored = service_.stored_files();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(MD5::md5(stored[0].content()), MD5::md5(content));
    EXPECT_EQ(progress_.reports.back(), 100);
}

TEST_F(SentDigestTest, AResumedUploadDigestsTheHeldPrefixOnce) {
    const std::string path = files_.file("resumed.log");
    const std::string content = pattern_bytes(2000000, 9);
    ASSERT_TRUE(testsupport::write_file(path, content));
    resume_record* record = queue_record(path, kHeaders);
    ASSERT_NE(record, nullptr);
    // The probe and two full chunks, then the engine stops between chunks.
    int reports = 0;
    progress_.at_first_partial = nullptr;
    register_progress(
        [](const char*, int, void* count) {
            if (++*static_cast<int*>(count) == 3) g_uploader.running = false;
        },
        &reports);
    ASSERT_EQ(g_uploader.upload_file(record), 1);
    const uint32_t held = record->offset;
    ASSERT_EQ(held, 1024u + 2 * 262144u);
    destroy_upload_sdk();

    // A new run knows nothing of what was sent: its probe's answer names what the service holds.
    ASSERT_TRUE(start_engine_without_worker(data_.path(), config_.path(), "qa"));
    register_progress(&progress_log::callback, &progress_);
    g_uploader.files_digested = 0;
    g_uploader.bytes_digested_unsent = 0;
    ASSERT_TRUE(drive_until_done(path));
    EXPECT_EQ(g_uploader.files_digested.load(), 0u);
    // The new run's probe sent bytes 0-1023 itself; the rest of the held prefix is read once.
    EXPECT_EQ(g_uploader.bytes_digested_unsent.load(), held - 1024u);
    const auto stored = service_.stored_files();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(MD5::md5(stored[0].content()), MD5::md5(content));
    EXPECT_TRUE(stored[0].digest_matches);
    EXPECT_EQ(std::count(progress_.reports.begin(), progress_.reports.end(), 100), 1);
}
