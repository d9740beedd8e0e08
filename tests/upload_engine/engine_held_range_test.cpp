// A service whose 201 answers do not hold more than before cannot keep the engine sending:
// the attempt fails after a few such answers and the file waits in the normal back-off.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "net_engine_support.h"
#include "net_holding_service.h"

using namespace nettest;

namespace {

// Past this many chunk requests an answer ends the attempt anyway, so that an engine that
// never stops on its own still ends the test (and fails it).
constexpr int kServiceLimit = 40;
// One attempt: the probe, and a few chunks per answer that does not advance.
constexpr int kMostRequestsPerAttempt = 10;

class HeldRangeTest : public ::testing::Test {
protected:
    void TearDown() override { destroy_upload_sdk(); }

    void start() {
        ScriptedServer& s = service_.server();
        write_config(config_.path(), "qa", {s.url("/ask_auth"), s.url("/upload"), s.url("")});
        ASSERT_TRUE(start_engine_without_worker(data_.path(), config_.path(), "qa"));
    }

    HoldingService service_;
    testsupport::TempDir data_, config_, files_;
};

}  // namespace

TEST_F(HeldRangeTest, AnswersThatDoNotAdvanceEndTheAttemptAndTheBackOffGrows) {
    constexpr unsigned kSize = 1000000;
    const std::string whole = "0-" + std::to_string(kSize - 1) + "/" + std::to_string(kSize);
    struct stall_case {
        const char* name;
        // The answer to chunk request `index` (the probe is 0 and answered honestly).
        std::function<std::string(int index)> held;
    };
    const stall_case cases[] = {
        {"the probe's range again and again", [](int) { return std::string("0-1023/1000000"); }},
        {"the whole file held but never complete", [&](int) { return whole; }},
        {"the held range going back and forth",
         [](int index) { return std::string(index % 2 ? "0-263167/1000000" : "0-1023/1000000"); }},
    };
    start();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = service_.count("/upload");
        int case_requests = 0;
        service_.set_fault([&](const RawRequest&, int) -> std::optional<RawResponse> {
            const int index = case_requests++;
            if (index == 0) return RawResponse{201, "0-1023/1000000"};
            if (index >= kServiceLimit) return RawResponse{500, "{}"};
            return RawResponse{201, c.held(index)};
        });
        const std::string path = files_.file("stalled" + std::to_string(n++) + ".log");
        ASSERT_TRUE(testsupport::write_file(path, pattern_bytes(kSize)));
        resume_record* record =
            queue_record(path, {{"X-Key-Biz", "log"}, {"X-Key-Order-Id", "o1"}, {"X-Track-Step", "698"}});
        ASSERT_NE(record, nullptr);

        // Worker passes on this thread: each failed attempt must leave a longer wait than the last.
        std::vector<int32_t> waits;
        int sent = service_.count("/upload");
        for (int pass = 0; pass < 2000 && waits.size() < 3; ++pass) {
            g_uploader.worker_pass();
            if (record->wait_ticks != 0) continue;  // no attempt in this pass, or one still going on
            const int now_sent = service_.count("/upload");
            EXPECT_LE(now_sent - sent, kMostRequestsPerAttempt) << "one attempt kept sending";
            if (now_sent - sent > kMostRequestsPerAttempt) break;
            sent = now_sent;
            waits.push_back(record->retry_ticks);
        }
        EXPECT_EQ(waits.size(), 3u);
        if (waits.size() == 3) {
            EXPECT_LT(waits[0], waits[1]);
            EXPECT_LT(waits[1], waits[2]);
        }
        EXPECT_LE(service_.count("/upload") - before, 3 * kMostRequestsPerAttempt);
        EXPECT_TRUE(service_.completed().empty());
        g_uploader.carry_out_cancel(path.c_str());
    }
}
