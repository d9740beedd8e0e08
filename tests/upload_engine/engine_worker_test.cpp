#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core_test_support.h"
#include "md5.h"
#include "test_seams.h"

using coretest::engine_session;
using coretest::make_file;
using coretest::read_rows;

namespace {

using headers = std::map<std::string, std::string>;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

headers log_headers() {
    return {{"X-Key-Biz", "log"}, {"X-Key-Uid", "1"}};
}

// Progress reports as the host sees them.
struct progress_log {
    std::mutex m;
    std::map<std::string, int> hundreds;
    std::vector<std::thread::id> threads;
    bool record_still_queued = true;

    static void callback(const char* path, int percent, void* user) {
        auto* self = static_cast<progress_log*>(user);
        // Runs on the worker thread, which owns the queue.
        bool queued = std::any_of(g_uploader.records.begin(), g_uploader.records.end(),
                                  [path](const resume_record& r) { return r.file_path == path; });
        std::lock_guard<std::mutex> lock(self->m);
        if (percent == 100) ++self->hundreds[path];
        self->threads.push_back(std::this_thread::get_id());
        self->record_still_queued = self->record_still_queued && queued;
    }
    int count(const std::string& path) {
        std::lock_guard<std::mutex> lock(m);
        return hundreds[path];
    }
};

// Stands in for the chunked protocol. Where a real upload makes its checks between two
// chunks, the fake makes them whenever the engine's worker is woken (by a host request or
// cancel, or by the engine stopping); it completes when the test says so, and gives up only
// after a bound no test comes near.
struct fake_protocol {
    std::atomic<bool> complete{false};
    std::atomic<bool> uploading{false};
    std::atomic<int> calls{0};
    std::atomic<int> last_result{-100};
    std::vector<std::string> md5s;  // written on the worker; read after it ended or under a wait

    int run(resume_record* record) {
        md5s.push_back(record->md5);
        const std::string path = record->file_path;  // the record may vanish during the checks
        ++calls;
        uploading = true;
        int result = -1;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(g_uploader.wake_mutex);
                const bool woken = g_uploader.wake_cv.wait_until(lock, give_up, [this] {
                    return complete || g_uploader.wake_pending || !g_uploader.running;
                });
                if (!woken) break;
                g_uploader.wake_pending = false;
            }
            if (complete) {
                g_uploader.delete_record(path.c_str());
                result = 0;
                break;
            }
            if (g_uploader.check_upload_params() || g_uploader.check_cancel_request(path.c_str()) ||
                !g_uploader.running) {
                result = 1;
                break;
            }
        }
        last_result = result;
        uploading = false;
        return result;
    }
    void finish() {
        complete = true;
        g_uploader.wake_worker();
    }
    void install() {
        set_attempt_seam(g_uploader, [this](resume_record* r) { return run(r); });
    }
};

class EngineWorker : public ::testing::Test {
protected:
    void SetUp() override { register_progress(&progress_log::callback, &progress); }
    void TearDown() override {
        session.destroy();
        register_progress(nullptr, nullptr);
    }
    engine_session session;
    progress_log progress;
    fake_protocol fake;
};

TEST_F(EngineWorker, CompletedFileReportsHundredExactlyOnce) {
    fake.finish();
    fake.install();
    ASSERT_TRUE(session.init());
    std::string a = make_file(session.data, "a.log", 2000);
    std::string b = make_file(session.data, "b.log", 10);
    headers h = log_headers();
    ASSERT_EQ(coretest::offer(a.c_str(), h), 0);
    h = log_headers();
    ASSERT_EQ(coretest::offer(b.c_str(), h), 0);
    ASSERT_TRUE(wait_until([&] { return progress.count(a) >= 1 && progress.count(b) >= 1; }));
    session.destroy();  // joins the worker: any further report would have happened by now

    EXPECT_EQ(progress.count(a), 1);
    EXPECT_EQ(progress.count(b), 1);
    EXPECT_EQ(fake.calls, 2);
    EXPECT_TRUE(progress.record_still_queued);
    for (auto id : progress.threads) EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_TRUE(g_uploader.records.empty());
    EXPECT_TRUE(read_rows(session.db_path()).empty());
}

TEST_F(EngineWorker, SameFileWhileUploadingContinuesChangedFileStartsOver) {
    fake.install();
    ASSERT_TRUE(session.init());
    std::string a = make_file(session.data, "a.log", 2000, 'a');
    headers h = log_headers();
    ASSERT_EQ(coretest::offer(a.c_str(), h), 0);
    ASSERT_TRUE(wait_until([&] { return fake.uploading.load(); }));

    h = log_headers();
    EXPECT_EQ(coretest::offer(a.c_str(), h), 0);  // answered between two chunks
    EXPECT_TRUE(fake.uploading);
    EXPECT_EQ(fake.calls, 1);

    make_file(session.data, "a.log", 2000, 'b');
    h = log_headers();
    EXPECT_EQ(coretest::offer(a.c_str(), h), 0);
    ASSERT_TRUE(wait_until([&] { return fake.calls == 2 && fake.uploading; }));
    fake.finish();
    ASSERT_TRUE(wait_until([&] { return progress.count(a) >= 1; }));
    session.destroy();

    ASSERT_EQ(fake.md5s.size(), 2u);
    EXPECT_NE(fake.md5s[0], fake.md5s[1]);
    EXPECT_EQ(fake.md5s[1], MD5::md5file(a.c_str()));
    EXPECT_EQ(progress.count(a), 1);
    EXPECT_TRUE(g_uploader.records.empty());
}

TEST_F(EngineWorker, CancelOfTheUploadingFileStopsItWithoutProgress) {
    fake.install();
    ASSERT_TRUE(session.init());
    std::string a = make_file(session.data, "a.log", 2000);
    headers h = log_headers();
    ASSERT_EQ(coretest::offer(a.c_str(), h), 0);
    ASSERT_TRUE(wait_until([&] { return fake.uploading.load(); }));
    EXPECT_EQ(cancel_upload(a.c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return !fake.uploading; }));
    session.destroy();

    EXPECT_EQ(fake.last_result, 1);
    EXPECT_EQ(fake.calls, 1);
    EXPECT_EQ(progress.count(a), 0);
    EXPECT_TRUE(g_uploader.records.empty());
    EXPECT_TRUE(read_rows(session.db_path()).empty());
}

TEST_F(EngineWorker, CancelOfQueuedAndUnknownPaths) {
    ASSERT_TRUE(session.init());  // every attempt fails: files stay queued
    std::string a = make_file(session.data, "a.log", 10);
    std::string b = make_file(session.data, "b.log", 10);
    headers h = log_headers();
    ASSERT_EQ(coretest::offer(a.c_str(), h), 0);
    h = log_headers();
    ASSERT_EQ(coretest::offer(b.c_str(), h), 0);
    EXPECT_EQ(cancel_upload(b.c_str()), 0);
    EXPECT_EQ(cancel_upload(session.data.file("never-queued.log").c_str()), 0);
    session.destroy();

    ASSERT_EQ(g_uploader.records.size(), 1u);
    EXPECT_EQ(g_uploader.records.front().file_path, a);
    auto rows = read_rows(session.db_path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].file_path, a);
}

TEST_F(EngineWorker, InvalidFileIsAnsweredMinusThreeAndLeavesNoTrace) {
    ASSERT_TRUE(session.init());
    std::string empty = make_file(session.data, "empty.log", 0);
    headers h = log_headers();
    EXPECT_EQ(upload_file(empty.c_str(), h), -3);  // at once, from a stat
    h = log_headers();
    EXPECT_EQ(upload_file(session.data.file("missing.log").c_str(), h), -3);
    // A file that passed the host's stat and is empty by the time the worker digests it: the
    // worker's answer comes through the refusal callback.
    struct refusals {
        std::mutex m;
        std::vector<std::pair<std::string, int>> seen;
        std::vector<std::thread::id> threads;
        static void callback(const char* path, int result, void* user) {
            auto* self = static_cast<refusals*>(user);
            std::lock_guard<std::mutex> lock(self->m);
            self->seen.emplace_back(path, result);
            self->threads.push_back(std::this_thread::get_id());
        }
    } refused;
    register_refusal(&refusals::callback, &refused);
    h = log_headers();
    EXPECT_EQ(g_uploader.upload_file(empty.c_str(), h), 0);  // past the host's checks
    EXPECT_TRUE(h.empty());
    coretest::settle();
    register_refusal(nullptr, nullptr);
    session.destroy();
    ASSERT_EQ(refused.seen.size(), 1u);
    EXPECT_EQ(refused.seen[0], std::make_pair(empty, -3));
    EXPECT_NE(refused.threads[0], std::this_thread::get_id());
    EXPECT_TRUE(g_uploader.records.empty());
    EXPECT_TRUE(read_rows(session.db_path()).empty());
    EXPECT_NE(session.error_log().find("file=" + empty + " is invalid, return failure.\n"),
              std::string::npos);
}

TEST_F(EngineWorker, DestroyWhileUploadingReturnsAfterTheCurrentChunk) {
    fake.install();
    ASSERT_TRUE(session.init());
    std::string a = make_file(session.data, "a.log", 2000);
    headers h = log_headers();
    ASSERT_EQ(coretest::offer(a.c_str(), h), 0);
    ASSERT_TRUE(wait_until([&] { return fake.uploading.load(); }));
    session.destroy();
    EXPECT_FALSE(fake.uploading);
    EXPECT_EQ(fake.last_result, 1);
    EXPECT_EQ(progress.count(a), 0);
    EXPECT_EQ(read_rows(session.db_path()).size(), 1u);

    // The record comes back with the next initialisation.
    set_attempt_seam(g_uploader, [](resume_record*) { return -1; });
    ASSERT_TRUE(session.init());
    session.destroy();
    ASSERT_EQ(g_uploader.records.size(), 1u);
    EXPECT_EQ(g_uploader.records.front().file_path, a);
}

// The loop's pass logic, driven directly on an engine object without a thread.
class WorkerPass : public ::testing::Test {
protected:
    void SetUp() override {
        set_attempt_seam(u, [this](resume_record* r) {
            attempts.push_back({pass, r->file_path});
            auto it = results.find(r->file_path);
            return it == results.end() ? -1 : it->second;
        });
        u.register_progress(&WorkerPass::on_progress, this);
    }
    void add(const std::string& path) {
        resume_record r;
        r.file_path = path;
        u.records.push_back(r);
    }
    void run_passes(int n) {
        for (int i = 0; i < n; ++i) {
            ++pass;
            u.worker_pass();
        }
    }
    static void on_progress(const char* path, int percent, void* self) {
        static_cast<WorkerPass*>(self)->reports.push_back(std::string(path) + ":" + std::to_string(percent));
    }

    uploader u;
    int pass = 0;
    std::map<std::string, int> results;
    std::vector<std::pair<int, std::string>> attempts;
    std::vector<std::string> reports;
};

TEST_F(WorkerPass, TwoDueRecordsAreTakenOnePerPassInQueueOrder) {
    add("a");
    add("b");
    results["a"] = 0;
    run_passes(1);
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].second, "a");
    EXPECT_EQ(reports, (std::vector<std::string>{"a:100"}));
    ASSERT_EQ(u.records.size(), 1u);
    EXPECT_EQ(u.records.front().wait_ticks, 11);  // counted up behind the chosen one, still due
    run_passes(1);
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[1], std::make_pair(2, std::string("b")));
}

TEST_F(WorkerPass, InterruptedUploadLeavesTheRecordAndGoesOnAtOnce) {
    add("a");
    results["a"] = 1;
    ++pass;
    EXPECT_TRUE(u.worker_pass());
    EXPECT_EQ(u.records.front().wait_ticks, 11);
    EXPECT_EQ(u.records.front().retry_ticks, 10);
    EXPECT_TRUE(reports.empty());
    ++pass;
    EXPECT_TRUE(u.worker_pass());  // still due
    EXPECT_EQ(attempts.size(), 2u);
}

TEST_F(WorkerPass, AFailingRecordIsTriedWhenDueAndItsWaitDoublesUpToALimit) {
    // The plain doubling schedule, which the jitter draws within (the fleet benchmark's comparison).
    u.fixed_backoff = true;
    struct Case {
        const char* name;
        int32_t wait_ticks;  // the record's counters before the first pass
        int32_t retry_ticks;
        int passes;
        std::vector<int> attempted_in;  // the passes that tried the record
        int32_t retry_after;
        int32_t wait_after;
    };
    const Case cases[] = {
        {"a new record is tried at once, then after 20, 40 and 80 passes",
         10,
         10,
         141,
         {1, 21, 61, 141},
         160,
         0},
        {"a wait at or below 9000 doubles", 5120, 5120, 1, {1}, 10240, 0},
        {"a wait above 9000 stays", 10240, 10240, 1, {1}, 10240, 0},
        {"nothing is tried before the record is due", 0, 40, 40, {40}, 80, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u.records.clear();
        attempts.clear();
        pass = 0;
        add("a");
        u.records.front().wait_ticks = c.wait_ticks;
        u.records.front().retry_ticks = c.retry_ticks;
        run_passes(c.passes);
        std::vector<int> at;
        for (const auto& a : attempts) at.push_back(a.first);
        EXPECT_EQ(at, c.attempted_in);
        ASSERT_EQ(u.records.size(), 1u);
        EXPECT_EQ(u.records.front().retry_ticks, c.retry_after);
        EXPECT_EQ(u.records.front().wait_ticks, c.wait_after);
    }
}

TEST_F(WorkerPass, CancelAnswersForTheCurrentPathOnly) {
    add("a");
    add("b");
    u.cancel_upload("b");                       // a message: nothing waits for the worker
    EXPECT_FALSE(u.check_cancel_request("a"));  // carried out, but not the current file
    ASSERT_EQ(u.records.size(), 1u);
    u.cancel_upload("a");
    EXPECT_TRUE(u.check_cancel_request("a"));
    EXPECT_TRUE(u.records.empty());
    u.cancel_upload("x");
    EXPECT_FALSE(u.check_cancel_request(nullptr));
    EXPECT_FALSE(u.check_cancel_request("x"));  // inbox already empty
    EXPECT_EQ(u.check_upload_params(), 0);
}

TEST_F(WorkerPass, MessagesAreTakenInDuringThePauseWithoutCountingAPass) {
    testsupport::TempDir dir;
    const std::string f = make_file(dir, "f.log", 10);
    add("queued");
    u.records.front().wait_ticks = 0;
    u.running = true;
    u.pass_clock = std::chrono::steady_clock::now();
    headers h{{"X-Key-Biz", "log"}};
    // Both return at once, with no worker running.
    EXPECT_EQ(u.upload_file(f.c_str(), h), 0);
    u.cancel_upload("queued");
    EXPECT_EQ(u.records.size(), 1u);
    // The pause ends once the messages are taken in (a queued record may now be due sooner).
    u.pause_between_passes(std::chrono::seconds(60));

    ASSERT_EQ(u.records.size(), 1u);
    EXPECT_EQ(u.records.front().file_path, f);
    EXPECT_EQ(u.records.front().wait_ticks, 10);  // no pass went by
    EXPECT_TRUE(attempts.empty());
}

TEST_F(WorkerPass, APauseDoesNotSleepOnAnInboxLongerThanABatch) {
    testsupport::TempDir dir;
    const std::string f = make_file(dir, "f.log", 10);
    u.running = true;
    u.pass_clock = std::chrono::steady_clock::now();
    // More cancels of unknown paths than one look takes in, then an offer: the pause must go on
    // taking the inbox in, not sleep with the offer still waiting.
    for (int i = 0; i < 2000; ++i) u.cancel_upload(dir.file("unknown-" + std::to_string(i)).c_str());
    headers h{{"X-Key-Biz", "log"}};
    ASSERT_EQ(u.upload_file(f.c_str(), h), 0);
    {
        // Only this test's own posts wake it; they came before the pause.
        std::lock_guard<std::mutex> lock(u.wake_mutex);
        u.wake_pending = true;
    }
    auto paused = std::async(std::launch::async, [this] { u.pause_between_passes(std::chrono::minutes(5)); });
    if (paused.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the pause slept with messages waiting";
        u.running = false;
        u.wake_worker();
    }
    paused.get();
    ASSERT_EQ(u.records.size(), 1u);
    EXPECT_EQ(u.records.front().file_path, f);
}

TEST_F(WorkerPass, AnAttemptTakesABacklogInABatchAtATime) {
    testsupport::TempDir dir;
    const std::string f = make_file(dir, "f.log", 10);
    headers h{{"X-Key-Biz", "log"}};
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(u.upload_file(f.c_str(), h), 0);
    auto taken_in = [this] {
        std::lock_guard<std::mutex> lock(u.inbox_mutex);
        return u.messages_taken_in;
    };
    // As the protocol's checks run within an attempt, at every look of its transfer.
    u.attempt_path = "uploading.log";
    u.attempt_thread = std::this_thread::get_id();
    u.attempt_intake_gap = std::chrono::hours(1);
    u.check_upload_params();
    const uint64_t first = taken_in();
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, 1000u);
    for (int look = 0; look < 10; ++look) {
        u.check_upload_params();
        u.check_cancel_request("uploading.log");
    }
    EXPECT_EQ(taken_in(), first);
    // Once the gap is over, the next batch; outside an attempt, one at every look.
    u.attempt_intake_gap = std::chrono::milliseconds(0);
    u.attempt_intake_after = {};
    u.check_upload_params();
    EXPECT_GT(taken_in(), first);
    u.attempt_path.clear();
    u.attempt_thread = std::thread::id();
    u.attempt_intake_gap = std::chrono::hours(1);
    for (int look = 0; look < 10; ++look) u.check_upload_params();
    EXPECT_EQ(taken_in(), 1000u);
    EXPECT_EQ(u.records.size(), 1u);
}

}  // namespace
