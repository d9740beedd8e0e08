// Uploads through the engine's interface to our file service on loopback.
#include <gtest/gtest.h>

#include <future>

#include "FileService.h"
#include "TestSupport.h"
#include "net_engine_support.h"

using namespace nettest;
using testsupport::FileService;
using testsupport::FileServiceOptions;

namespace {

// Fixture for the loopback tests. ranges_of_total and the service queries dereference service_, so
// start() must run before them. TearDown runs before the members are destroyed, so the engine is
// shut down while track_ and progress_ still exist.
class EndToEndTest : public ::testing::Test {
protected:
    void TearDown() override {
        progress_.release();  // a worker a failed test left held would hold up the shutdown
        destroy_upload_sdk();
    }

    // Starts the service and the engine (with its worker unless `direct`).
    void start(FileServiceOptions options = {}, bool direct = false) {
        // A new FileService on each call, so a second start() replaces and destroys the previous
        // service. Its base URL gives the three endpoints written to config_ under the "qa" name.
        service_ = std::make_unique<FileService>(options);
        std::string error;
        ASSERT_TRUE(service_->start(&error)) << error;
        const std::string base = service_->base_url();
        write_config(config_.path(), "qa", {base + "/ask_auth", base + "/upload", base});
        if (direct)
            ASSERT_TRUE(start_engine_without_worker(data_.path(), config_.path(), "qa"));
        else
            ASSERT_TRUE(init_upload_sdk(data_.path(), config_.path(), nullptr, "qa"));
    }

    // The seed is passed to pattern_bytes; later checks rebuild the expected content with the same
    // size and seed.
    std::string make_file(const std::string& name, size_t size, unsigned seed = 7) {
        const std::string path = files_.file(name);
        EXPECT_TRUE(testsupport::write_file(path, pattern_bytes(size, seed)));
        return path;
    }

    // Sends biz "log" and the order id; fetch_file later looks the file up with these values.
    int upload(const std::string& path, const std::string& order = "o1") {
        std::map<std::string, std::string> headers = {{"X-Key-Biz", "log"}, {"X-Key-Order-Id", order}};
        return upload_file(path.c_str(), headers);
    }

    // Keeps only ranges ending in "/total", so files of different sizes in one test are counted
    // apart. For total 700000 the suffix is "/700000": "bytes 0-1023/700000" passes, and ranges of
    // a 2097152-byte file do not. The size check keeps the compare start from underflowing.
    std::vector<std::string> ranges_of_total(size_t total) {
        std::vector<std::string> out;
        const std::string suffix = "/" + std::to_string(total);
        for (const std::string& r : service_->upload_ranges())
            if (r.size() > suffix.size() && r.compare(r.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(r);
        return out;
    }
    // Reads the info log from the data folder the engine was started with.
    std::string info_log() const { return testsupport::read_file(data_.file("upload_info.log")); }

    TrackCapture track_;
    ProgressRecorder progress_;
    testsupport::TempDir data_, config_, files_;
    std::unique_ptr<FileService> service_;
};

}  // namespace

// A 1000-byte file fits in the first request, so a single range 0-999/1000 is sent and progress
// reports 100 once.
TEST_F(EndToEndTest, SmallFileTravelsInOneRequest) {
    start();
    const std::string path = make_file("small.log", 1000);
    ASSERT_EQ(upload(path), 0);
    ASSERT_TRUE(progress_.wait_for(path, 100));

    EXPECT_EQ(service_->upload_ranges(), (std::vector<std::string>{"bytes 0-999/1000"}));
    EXPECT_EQ(service_->count("/ask_auth"), 1);
    EXPECT_EQ(service_->count("/try_upload"), 1);
    auto stored = service_->stored_files();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content(), testsupport::read_file(path));
    EXPECT_EQ(stored[0].file_name, "small.log");
    EXPECT_TRUE(stored[0].digest_matches);
    EXPECT_EQ(stored[0].header("X-Key-Biz"), "log");
    EXPECT_EQ(stored[0].header("X-Key-Order-Id"), "o1");
    EXPECT_EQ(stored[0].header("X-Track-Step"), "698");
    EXPECT_EQ(progress_.of(path), (std::vector<int>{100}));
}

TEST_F(EndToEndTest, LargeFileFollowsTheRangeSequence) {
    start();
    const std::string path = make_file("large.log", 1000000);
    ASSERT_EQ(upload(path), 0);
    ASSERT_TRUE(progress_.wait_for(path, 100));

    // A 1024-byte probe comes first, then 262144-byte chunks (1024 + 262144 - 1 = 263167), and the
    // last chunk takes the rest, 787456 to 999999.
    EXPECT_EQ(service_->upload_ranges(), (std::vector<std::string>{
                                             "bytes 0-1023/1000000",
                                             "bytes 1024-263167/1000000",
                                             "bytes 263168-525311/1000000",
                                             "bytes 525312-787455/1000000",
                                             "bytes 787456-999999/1000000",
                                         }));
    auto stored = service_->stored_files();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content(), testsupport::read_file(path));
    // The values equal next offset × 100 / size with the fraction dropped: 1024 gives 0, 263168
    // gives 26, 525312 gives 52 and 787456 gives 78.
    EXPECT_EQ(progress_.of(path), (std::vector<int>{0, 26, 52, 78, 100}));
    // One track code per answer: four for the partial answers, then one for the answer that
    // completes the file.
    EXPECT_EQ(track_.codes(), (std::vector<int>{201, 201, 201, 201, 0}));
    // The service's answers, as the engine logged them, moved the offset.
    auto lines = lines_with(data_.file("upload_info.log"), "upload partly succ.");
    ASSERT_EQ(lines.size(), 4u);
    // Only the first and last partial lines are checked; their offsets are where the ranges above
    // start.
    EXPECT_NE(lines[0].find("uploaded offset: 0, return next offset: 1024, uploaded size: 1024"),
              std::string::npos);
    EXPECT_NE(lines[3].find("uploaded offset: 525312, return next offset: 787456, uploaded size: 262144"),
              std::string::npos);
    EXPECT_NE(info_log().find("upload file succeed for " + path + ", spend_time: "), std::string::npos);

    // The metadata query finds it.
    std::vector<filemeta> metas;
    // Looks the file up by the biz, the order id and the file name used for the upload.
    ASSERT_EQ(fetch_file({"log", "", "o1", "large.log"}, metas), 0);
    ASSERT_EQ(metas.size(), 1u);
    EXPECT_NE(metas[0].fileurl.find("large.log"), std::string::npos);
    EXPECT_NE(metas[0].detail.find("1000000"), std::string::npos);
}

TEST_F(EndToEndTest, FileTheServiceHoldsIsNotSentAgain) {
    start();
    const std::string first = make_file("twice.log", 5000);
    ASSERT_EQ(upload(first), 0);
    ASSERT_TRUE(progress_.wait_for(first, 100));
    // Same name and content from another folder: same X-File-Md5.
    testsupport::TempDir other;
    const std::string second = other.file("twice.log");
    ASSERT_TRUE(testsupport::write_file(second, testsupport::read_file(first)));
    ASSERT_EQ(upload(second), 0);
    ASSERT_TRUE(progress_.wait_for(second, 100));

    // try_upload is asked for both files, but the service already holds the content, so the second
    // file sends no range, nothing new is stored, and its progress goes straight to 100.
    EXPECT_EQ(service_->upload_ranges().size(), 1u);
    EXPECT_EQ(service_->count("/try_upload"), 2);
    EXPECT_EQ(service_->stored_files().size(), 1u);
    EXPECT_NE(info_log().find("try upload file=" + second + " succ.\n"), std::string::npos);
    EXPECT_EQ(progress_.of(second), (std::vector<int>{100}));
}

// Each failure mode gets a fresh service and an engine without its worker, so upload_file runs on
// this thread and its result can be checked directly.
TEST_F(EndToEndTest, ServerErrorAndDroppedConnectionResetTheSession) {
    struct Case {
        const char* name;
        FileServiceOptions options;
        int track_code;
        int mark_code;
    };
    // Requests: 1 ask_auth, 2 try_upload, 3 probe chunk (stores the session), 4 next chunk.
    FileServiceOptions fail;
    // Every fourth request fails or is dropped. In the order noted above, that is the chunk after
    // the probe, once the session has been stored.
    fail.fail_status = 500;
    fail.fail_every = 4;
    FileServiceOptions drop;
    drop.drop_every = 4;
    const Case cases[] = {
        {"500", fail, 210, 500},
        {"drop", drop, 209, 52},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // start() replaces service_ but keeps data_, so upload.db persists across cases; the file
        // name differs per case to keep rows apart.
        start(c.options, /*direct=*/true);
        const std::string path = make_file(std::string(c.name) + ".log", 600000);
        resume_record* record = queue_record(path, {{"X-Key-Biz", "log"}, {"X-Track-Step", "698"}});
        ASSERT_NE(record, nullptr);

        // The failed attempt returns -1 and must clear session, token, URL and offset, both in
        // memory and in the stored row.
        EXPECT_EQ(g_uploader.upload_file(record), -1);
        EXPECT_TRUE(record->session_id.empty());
        EXPECT_TRUE(record->token.empty());
        EXPECT_TRUE(record->url.empty());
        EXPECT_EQ(record->offset, 0u);
        StoredRow row = stored_row(data_.file("upload.db"), path);
        EXPECT_TRUE(row.exists);
        EXPECT_TRUE(row.session_id.empty() && row.token.empty() && row.url.empty());
        EXPECT_EQ(track_.codes().back(), c.track_code);
        EXPECT_EQ(track_.failure_codes().back(), c.mark_code);

        // The next attempt starts over: a new credential, try_upload, a chunk from byte 0.
        g_uploader.upload_file(record);
        EXPECT_EQ(service_->count("/ask_auth"), 2);
        EXPECT_EQ(service_->count("/try_upload"), 2);
        const auto ranges = service_->upload_ranges();
        ASSERT_GE(ranges.size(), 3u);
        EXPECT_EQ(ranges[2].rfind("bytes 0-", 0), 0u) << ranges[2];
        // Shuts the engine down and empties the global record list, so the next case starts with
        // no record carried over.
        destroy_upload_sdk();
        g_uploader.records.clear();
    }
}

// A wrong total fails the attempt but keeps session, token and URL. Only the probe is sent, and
// nothing is stored.
TEST_F(EndToEndTest, WrongTotalFailsAndKeepsTheSession) {
    FileServiceOptions options;
    options.wrong_total = true;
    start(options, /*direct=*/true);
    const std::string path = make_file("total.log", 300000);
    resume_record* record = queue_record(path, {{"X-Key-Biz", "log"}, {"X-Track-Step", "698"}});
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(g_uploader.upload_file(record), -1);
    EXPECT_FALSE(record->session_id.empty());
    EXPECT_FALSE(record->token.empty());
    EXPECT_FALSE(record->url.empty());
    EXPECT_EQ(track_.codes(), (std::vector<int>{210}));
    EXPECT_EQ(track_.failure_codes(), (std::vector<int>{-1}));
    EXPECT_EQ(service_->upload_ranges().size(), 1u);
    EXPECT_TRUE(service_->stored_files().empty());
}

TEST_F(EndToEndTest, CancelStopsTheUploadAfterTheCurrentChunk) {
    start();
    // 8 × 262144 bytes needs eight full chunks after the probe, so a cancel that took effect late
    // would show up as more ranges of this total.
    const size_t size = 8 * 262144;
    const std::string path = make_file("cancel.log", size);
    // The cancel arrives while the worker is between the probe and the first full chunk.
    progress_.hold_at_first_report(path);
    ASSERT_EQ(upload(path), 0);
    ASSERT_TRUE(progress_.wait_held());
    // Counted while the worker is held after its first report, so only the probe has been sent by
    // then.
    const size_t sent_at_cancel = ranges_of_total(size).size();
    EXPECT_EQ(cancel_upload(path.c_str()), 0);  // a message: answered while the worker is held
    progress_.release();
    // Waits until the engine has taken in the cancel message before checking that the row is gone.
    g_uploader.wait_until_taken_in();
    EXPECT_FALSE(stored_row(data_.file("upload.db"), path).exists);

    // Once a later file went through, the cancelled one had every chance to go on.
    const std::string sentinel = make_file("sentinel.log", 2000, 9);
    ASSERT_EQ(upload(sentinel), 0);
    ASSERT_TRUE(progress_.wait_for(sentinel, 100));
    EXPECT_EQ(sent_at_cancel, 1u);  // the probe
    // No range of the cancelled file's total was sent after the probe, even though the sentinel
    // went through.
    EXPECT_EQ(ranges_of_total(size).size(), sent_at_cancel);
    // Every report for the cancelled file stays below 100.
    for (int p : progress_.of(path)) EXPECT_LT(p, 100);
    auto stored = service_->stored_files();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].file_name, "sentinel.log");
}

TEST_F(EndToEndTest, ChangedContentStartsTheFileAgain) {
    start();
    const size_t old_size = 8 * 262144, new_size = 700000;
    const std::string path = make_file("changing.log", old_size);
    // The changed file is offered while the worker is between the probe and the first full chunk.
    progress_.hold_at_first_report(path);
    ASSERT_EQ(upload(path), 0);
    ASSERT_TRUE(progress_.wait_held());
    // Replaces the content with other bytes of a smaller size while the first upload is held; the
    // file is then offered again.
    ASSERT_TRUE(testsupport::write_file(path, pattern_bytes(new_size, 99)));
    ASSERT_EQ(upload(path), 0);  // a message: answered while the worker is held
    progress_.release();
    ASSERT_TRUE(progress_.wait_for(path, 100));

    auto stored = service_->stored_files();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content(), pattern_bytes(new_size, 99));
    // The old total never gets past its probe, and the new content starts over with its own
    // 1024-byte probe from byte 0.
    EXPECT_EQ(ranges_of_total(old_size).size(), 1u);  // the probe of the old content only
    const auto fresh = ranges_of_total(new_size);
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(fresh[0], "bytes 0-1023/700000");
    // One credential request for each content.
    EXPECT_EQ(service_->count("/ask_auth"), 2);
    int completions = 0;
    // Counts the reports of 100, so the file is shown complete exactly once, for the new content.
    for (int p : progress_.of(path)) completions += p == 100;
    EXPECT_EQ(completions, 1);
}
