/*
 * Tests for the CTrack reporter. They check how GetTrackJsonData lays out each kind of mark, how
 * the order prefix follows the environment, and how TrackOrderState fills in the order id, uid and
 * roomid. They also check that records are queued only between Start and Stop, that a restart gets
 * a reporter that drains its queue, and that queued records never reach a listening address. Each
 * record's text is captured through the observer hook. wait_drained polls the queue under
 * queue_mutex, and ListeningPort counts connections made to a loopback socket.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "track.h"

namespace {

// Polls until the reporter has taken everything queued, or `limit` passed.
bool wait_drained(CTrack& t, std::chrono::seconds limit) {
    // The deadline is on the steady clock, so a change to the wall clock cannot stretch or cut the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            // The lock is scoped to the empty check alone, so queue_mutex is free during each 5 ms
            // sleep.
            std::lock_guard<std::mutex> lock(t.queue_mutex);
            if (t.queue.empty()) return true;
        }
        // The timeout is tested only after the empty check, so a queue that empties at the last
        // moment still counts as drained.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// roomid 3000000000 is above INT32_MAX (2147483647). kHead expects it as 3000000000, which it
// would not be if the value were read as signed.
TrackData sample_data() {
    TrackData d;
    d.order_id = "qa8888888888";
    d.ver = 1;
    d.terminal = 4;
    d.ts = 1700000000123LL;
    d.step = 698;
    d.roomid = 3000000000u;  // beyond int32: written unsigned
    d.uid = 88888888;
    d.code = 201;
    d.delay = 0;
    return d;
}

// The record text expected up to "mark":, with members in this fixed order. Each case appends its
// mark, then "}}" to close body and the record.
const char kHead[] =
    "{\"order_id\":\"qa8888888888\",\"ver\":1,\"terminal\":4,\"ts\":1700000000123,\"body\":{\"step\":698,"
    "\"roomid\":3000000000,\"uid\":88888888,\"code\":201,\"delay\":0,\"client_ver\":\"2.0.1\",\"mark\":";

TEST(Track, JsonForEveryKindOfMark) {
    CTrack t;
    t.client_ver = "2.0.1";
    TrackData d = sample_data();

    TrackMarkUploadSuccData succ;
    succ.file_name = "log_1_A1_a.log";
    succ.total_time = 3;
    succ.speed = 1048576;
    succ.file_size = 1000000;
    succ.ratio = 52;

    TrackMarkUploadFailData fail;
    fail.file_name = "log_1_A1_a.log";
    fail.code = -1;
    fail.detail = "bad \"range\"\\";

    TrackMarkHeader other;
    other.type = 3;
    other.file_name = "x";

    struct mark_case {
        const char* name;
        const TrackMarkHeader* mark;
        std::string expected_mark;
    };
    // A null mark and a header of type 3 both give an empty mark object. The success mark's
    // members come out as total_time, speed, ratio, file_size, file_name, not in the order they
    // were set. The failure detail must have its quotes and backslash escaped.
    const mark_case cases[] = {
        {"success", &succ,
         "{\"total_time\":3,\"speed\":1048576,\"ratio\":52,\"file_size\":1000000,\"file_name\":\"log_1_A1_a."
         "log\"}"},
        {"failure", &fail,
         "{\"code\":-1,\"detail\":\"bad \\\"range\\\"\\\\\",\"file_name\":\"log_1_A1_a.log\"}"},
        {"null", nullptr, "{}"},
        {"type 3", &other, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // out starts as "stale", so the equality check proves GetTrackJsonData replaces the string
        // rather than appending to it.
        std::string out = "stale";
        t.GetTrackJsonData(&d, c.mark, out);
        EXPECT_EQ(out, std::string(kHead) + c.expected_mark + "}}");
    }
}

TEST(Track, OrderPrefixPerEnvironment) {
    CTrack t;
    // Environments 1, 2 and 3 give rd, qa and pd. Both 0 and 5 fall outside them and get the same
    // fallback string.
    const std::pair<int, const char*> cases[] = {
        {1, "rd"}, {2, "qa"}, {3, "pd"}, {0, "unkown"}, {5, "unkown"}};
    for (const auto& c : cases) {
        t.environment = c.first;
        EXPECT_EQ(t.GetOrderPrefix(), c.second) << c.first;
    }
}

// A started reporter whose records are captured as they are queued.
struct observed_track {
    CTrack t;
    std::vector<std::string> seen;
    observed_track() {
        t.environment = 3;
        t.terminal = 4;
        t.client_ver = "1.0.0";
        // The tests read seen straight after TrackOrderState returns, so they rely on the observer
        // being called during that call.
        t.observer = [this](const std::string& text) { seen.push_back(text); };
    }
    // Parses the newest captured record; seen must not be empty.
    rapidjson::Document last() {
        rapidjson::Document doc;
        doc.Parse(seen.back().c_str());
        return doc;
    }
};

TEST(Track, OrderIdRuleAndUnknownIds) {
    observed_track o;
    o.t.Start();
    struct order_case {
        const char* name;
        TrackStep step;
        std::string order_id;
        const char* expected;
    };
    // The order id becomes prefix plus order_id only for step 12 with a non-empty order. Step 698
    // keeps the default 8888888888 even when an order is set.
    const order_case cases[] = {
        {"own step and order", 12, "A77", "pdA77"},
        {"default step", 698, "A77", "pd8888888888"},
        {"empty order", 12, "", "pd8888888888"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        o.t.order_id = c.order_id;
        // With uid and roomid zero, the record carries 88888888 for both.
        o.t.uid = 0;
        o.t.roomid = 0;
        // Milliseconds since the epoch, taken before the call; the record's ts must not be
        // earlier.
        const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        o.t.TrackOrderState(c.step, ServerRespFailed, nullptr);
        ASSERT_FALSE(o.seen.empty());
        auto doc = o.last();
        ASSERT_TRUE(doc.IsObject());
        EXPECT_STREQ(doc["order_id"].GetString(), c.expected);
        EXPECT_EQ(doc["ver"].GetInt(), 1);
        EXPECT_EQ(doc["terminal"].GetInt(), 4);
        EXPECT_GE(doc["ts"].GetInt64(), before);
        EXPECT_EQ(doc["body"]["step"].GetInt(), c.step);
        // ServerRespFailed comes out as code 210.
        EXPECT_EQ(doc["body"]["code"].GetInt(), 210);
        EXPECT_EQ(doc["body"]["uid"].GetUint(), 88888888u);
        EXPECT_EQ(doc["body"]["roomid"].GetUint(), 88888888u);
        EXPECT_EQ(doc["body"]["delay"].GetInt(), 0);
    }
    // Nonzero uid and roomid pass through unchanged.
    o.t.uid = 5;
    o.t.roomid = 6;
    o.t.TrackOrderState(1, UploadSucc, nullptr);
    auto doc = o.last();
    EXPECT_EQ(doc["body"]["uid"].GetUint(), 5u);
    EXPECT_EQ(doc["body"]["roomid"].GetUint(), 6u);
    o.t.Stop();
}

TEST(Track, NothingIsQueuedWhileStopped) {
    observed_track o;
    // Before Start, TrackOrderState neither calls the observer nor queues anything.
    o.t.TrackOrderState(1, UploadSucc, nullptr);
    EXPECT_TRUE(o.seen.empty());
    {
        std::lock_guard<std::mutex> lock(o.t.queue_mutex);
        EXPECT_TRUE(o.t.queue.empty());
    }
    o.t.Start();
    o.t.TrackOrderState(1, UploadSucc, nullptr);
    EXPECT_EQ(o.seen.size(), 1u);
    o.t.Stop();
    EXPECT_FALSE(o.t.running);
    EXPECT_EQ(o.t.thread, nullptr);
    // After Stop, records are dropped again, even after a repeated Stop.
    o.t.Stop();  // a second stop does nothing
    o.t.TrackOrderState(1, UploadSucc, nullptr);
    EXPECT_EQ(o.seen.size(), 1u);
}

TEST(Track, RestartAfterStopEmptiesTheQueueAndRunsANewReporter) {
    CTrack t;
    t.Start();
    // Stop straight after Start must not wait for work that never comes.
    t.Stop();  // wakes and ends an idle reporter at once
    t.Start();
    ASSERT_NE(t.thread, nullptr);
    // The 100 records go to the restarted reporter; draining them shows the new thread is
    // consuming the queue.
    for (int i = 0; i < 100; ++i) t.TrackOrderState(i, UploadPartlySucc, nullptr);
    // The reporter drains what was queued: poll with a generous deadline.
    EXPECT_TRUE(wait_drained(t, std::chrono::seconds(30)));
    t.Stop();
}

// A loopback port that listens, to count the connections anyone made to it.
class ListeningPort {
public:
    ListeningPort() {
        // Non-blocking, so the accept loop in connections() ends when nothing is pending instead
        // of blocking. The zeroed port lets the kernel choose one, which getsockname reads back.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // ok_ is true only if all four steps succeed; the && chain stops at the first failure.
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && listen(fd_, 64) == 0;
        port_ = ntohs(addr.sin_port);
    }
    ~ListeningPort() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/track"; }
    // Connections the kernel completed so far, whether or not the peer has closed them since.
    int connections() {
        int count = 0;
        // Each pending connection is accepted and closed at once. The loop ends at the first
        // failed accept, which on this socket includes "nothing pending".
        for (int fd; (fd = accept(fd_, nullptr, nullptr)) >= 0; ++count) close(fd);
        return count;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    int port_ = 0;
};

// Records are built and queued for the reporter, which drops them: nothing leaves the machine,
// even with a track address that answers.
TEST(Track, NothingIsTransmitted) {
    ListeningPort service;
    ASSERT_TRUE(service.ok());
    CTrack t;
    t.track_url = service.url();
    std::atomic<int> queued{0};
    t.observer = [&queued](const std::string&) { ++queued; };
    t.Start();
    TrackMarkUploadFailData fail;
    fail.file_name = "log_1_A1_a.log";
    fail.detail = "refused";
    // Three failure records, each with a mark; the observer counts them as they are queued.
    for (int i = 0; i < 3; ++i) t.TrackOrderState(i, CurlPerformFailed, &fail);
    EXPECT_EQ(queued, 3);
    EXPECT_TRUE(wait_drained(t, std::chrono::seconds(60)));
    t.Stop();  // joins the reporter: whatever it did with the records is done
    // UploadTrack called directly with the listening URL still returns true, while the port sees
    // no connection at all.
    EXPECT_TRUE(t.UploadTrack(service.url(), "{}", 1));
    EXPECT_EQ(service.connections(), 0);
}

}  // namespace
