// What an attempt's failure tells the back-off: the wait a service answering 503 or 429 with
// Retry-After asks for, as the engine reads it from each of the requests of an attempt, and
// whether the service answered a request before the one that failed.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "backoff.h"
#include "net_engine_support.h"
#include "net_scripted_server.h"

using namespace nettest;

namespace {

// "Wed, 21 Oct 2015 07:28:00 GMT"
const int64_t OCT_21_2015_0728 = 1445412480;

// Formats `t` as an HTTP date in UTC. gmtime_r gives UTC fields, so the literal "GMT" suffix is
// accurate. The "credential 429, a date" case uses it to ask for a wait of about two minutes from
// the real clock.
std::string http_date(time_t t) {
    char text[64];
    struct tm parts;
    gmtime_r(&t, &parts);
    strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// Each case gives raw header text and the seconds expected, measured from the fixed "now"
// OCT_21_2015_0728; -1 means no wait is imposed. For example, "07:28:30 GMT" is 30 s after that
// now. "Thu, 22 Oct" is 86400 s after it, which is clipped to RETRY_AFTER_CAP_S.
TEST(RetryAfterHeader, SecondsAndDatesAreReadCappedAndBadValuesIgnored) {
    const struct {
        const char* name;
        std::string headers;
        int64_t expected;
    } cases[] = {
        {"seconds", "HTTP/1.1 503 Busy\r\nRetry-After: 30\r\n\r\n", 30},
        {"name in any case, no space", "retry-after:30\r\n", 30},
        {"blanks around the value", "Retry-After: \t 120  \r\n", 120},
        {"zero", "Retry-After: 0\r\n", 0},
        {"above the cap", "Retry-After: 5000\r\n", RETRY_AFTER_CAP_S},
        {"far above the cap", "Retry-After: 99999999999999999999999999\r\n", RETRY_AFTER_CAP_S},
        {"just below the cap", "Retry-After: 1023\r\n", 1023},
        {"date", "Retry-After: Wed, 21 Oct 2015 07:28:30 GMT\r\n", 30},
        {"date, older form", "Retry-After: Wednesday, 21-Oct-15 07:29:00 GMT\r\n", 60},
        {"date, asctime form", "Retry-After: Wed Oct 21 07:30:00 2015\r\n", 120},
        {"date now", "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n", 0},
        {"date in the past", "Retry-After: Tue, 20 Oct 2015 07:28:00 GMT\r\n", 0},
        {"date beyond the cap", "Retry-After: Thu, 22 Oct 2015 07:28:00 GMT\r\n", RETRY_AFTER_CAP_S},
        {"the final answer's line counts",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Busy\r\nRetry-After: 7\r\n\r\n", 7},
        {"the last of two lines", "Retry-After: 3\r\nRetry-After: 9\r\n", 9},
        {"no line", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", -1},
        {"empty text", "", -1},
        {"empty value", "Retry-After:\r\n", -1},
        {"blank value", "Retry-After:   \r\n", -1},
        {"negative", "Retry-After: -5\r\n", -1},
        {"fraction", "Retry-After: 1.5\r\n", -1},
        {"number with a unit", "Retry-After: 30s\r\n", -1},
        {"plus sign", "Retry-After: +30\r\n", -1},
        {"two numbers", "Retry-After: 30 40\r\n", -1},
        {"a word", "Retry-After: soon\r\n", -1},
        {"not a date", "Retry-After: Wed, 99 Foo 2015 77:28:00 GMT\r\n", -1},
        {"overlong date text", "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT" + std::string(60, ' ') + "x\r\n",
         -1},
        {"another header of a similar name", "X-Retry-After: 30\r\nRetry-After-Ms: 30\r\n", -1},
    };
    // The fixed "now" is passed in, so the date cases do not depend on the machine's clock.
    for (const auto& c : cases)
        EXPECT_EQ(retry_after_seconds(c.headers, OCT_21_2015_0728), c.expected) << c.name;
}

// The same valid header only counts on a 503 or 429. Every other status, success or error, yields
// -1.
TEST(RetryAfterHeader, OnlyBusyAnswersImposeAWait) {
    const std::string headers = "Retry-After: 30\r\n";
    const struct {
        long status;
        int64_t expected;
    } cases[] = {{503, 30}, {429, 30}, {500, -1}, {502, -1}, {504, -1},
                 {404, -1}, {301, -1}, {200, -1}, {201, -1}};
    for (const auto& c : cases) EXPECT_EQ(answer_retry_after(c.status, headers), c.expected) << c.status;
}

// What a service that takes everything answers: a credential, "go on", the first KiB held.
RawResponse willing_answer(const RawRequest& r) {
    // The credential's session_id and token sit as JSON text inside "msg". try_upload answers
    // status_code 1, "go on". Any other target, i.e. a chunk, gets 201 with "0-1023/5000",
    // acknowledging the first KiB of the 5000-byte file.
    if (r.target == "/ask_auth")
        return {200, R"({"status_code":0,"msg":"{\"session_id\":\"s1\",\"token\":\"t1\"}"})"};
    if (r.target == "/try_upload") return {200, R"({"status_code":1,"msg":"go on"})"};
    return {201, "0-1023/5000"};
}

// One engine serves all the cases of a test. TearDown destroys it, so each test starts from
// nothing.
class RetryAfterAnswers : public ::testing::Test {
protected:
    void TearDown() override { destroy_upload_sdk(); }

    // Starts the engine (no worker) against `server` with one 5000-byte file to queue.
    bool Start(const ScriptedServer& server) {
        // All three configured addresses point at the same scripted server, so its handler sees
        // every request of an attempt.
        write_config(config_.path(), "qa", {server.url("/ask_auth"), server.url("/upload"), server.url("")});
        path_ = files_.file("attempt.log");
        return start_engine_without_worker(data_.path(), config_.path(), "qa") &&
               testsupport::write_file(path_, std::string(5000, 'a'));
    }
    // The file queued afresh; with a stored session the attempt begins with a chunk.
    resume_record* FreshRecord(const ScriptedServer& server, bool with_session) {
        // Clearing first leaves only the newly queued record, so each case's attempt starts from a
        // fresh record rather than one left by the previous case.
        g_uploader.records.clear();
        resume_record* record = queue_record(path_, {{"X-Key-Biz", "log"}, {"X-Track-Step", "1"}});
        if (record && with_session) {
            record->session_id = "s1";
            record->token = "t1";
            record->url = server.url("/upload");
        }
        return record;
    }

    testsupport::TempDir data_, config_, files_;
    std::string path_;
};

// low and high bound the record's retry_after_s after the failed attempt. Equal bounds demand an
// exact value; -1, -1 demands that no wait was recorded.
TEST_F(RetryAfterAnswers, EveryRequestOfAnAttemptPassesTheWaitOn) {
    struct Case {
        const char* name;
        const char* failing;  // the request answered with `status`
        int status;
        std::vector<std::string> headers;
        bool with_session;  // the record holds a stored session: the attempt begins with a chunk
        int64_t low, high;  // the wait the record is left with
    };
    // Computed once, before any case runs. Because of the whole-second rounding and the time taken
    // by earlier cases, the engine may read a wait a little under 120; the lower bound of 100
    // allows for that.
    const std::string in_two_minutes = http_date(time(nullptr) + 120);
    const Case cases[] = {
        {"credential 503, seconds", "/ask_auth", 503, {"Retry-After: 30"}, false, 30, 30},
        {"credential 429, a date", "/ask_auth", 429, {"Retry-After: " + in_two_minutes}, false, 100, 120},
        {"credential 503, a bad value", "/ask_auth", 503, {"Retry-After: soon"}, false, -1, -1},
        {"credential 500, seconds", "/ask_auth", 500, {"Retry-After: 30"}, false, -1, -1},
        {"try_upload 503, seconds", "/try_upload", 503, {"Retry-After: 45"}, false, 45, 45},
        {"try_upload 503, none", "/try_upload", 503, {}, false, -1, -1},
        {"chunk 503, seconds", "/upload", 503, {"Retry-After: 60"}, true, 60, 60},
        {"chunk 429, above the cap",
         "/upload",
         429,
         {"Retry-After: 5000"},
         true,
         RETRY_AFTER_CAP_S,
         RETRY_AFTER_CAP_S},
        {"chunk 500, seconds", "/upload", 500, {"Retry-After: 30"}, true, -1, -1},
    };
    // The handler captures these by reference. The loop rewrites them before each case, so one
    // server can play every case.
    std::string failing;
    int status = 0;
    std::vector<std::string> busy_headers;
    ScriptedServer server([&](const RawRequest& r) -> RawResponse {
        // Only the target named by the case fails; every other request gets the willing answer.
        // This way the failure lands at the intended step of the attempt, e.g. try_upload fails
        // only after a valid credential.
        if (r.target == failing) {
            RawResponse busy{status, R"({"status_code":1,"msg":"busy"})"};
            busy.headers = busy_headers;
            return busy;
        }
        return willing_answer(r);
    });
    ASSERT_TRUE(Start(server));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        failing = c.failing;
        status = c.status;
        busy_headers = c.headers;
        resume_record* record = FreshRecord(server, c.with_session);
        ASSERT_NE(record, nullptr);
        // Every case fails its attempt, so upload_file returns -1 throughout; only the recorded
        // wait differs.
        EXPECT_EQ(g_uploader.upload_file(record), -1);
        EXPECT_GE(record->retry_after_s, c.low);
        EXPECT_LE(record->retry_after_s, c.high);
    }
}

// answered must be true only when an earlier request of the same attempt got a valid answer.
// "try_upload 500 after the credential" is true because the credential was answered. "stored
// session, first chunk 500" is false because nothing preceded it. "second chunk 500" is true
// because the first chunk was acknowledged.
TEST_F(RetryAfterAnswers, AFailureAfterAnAnsweredRequestIsMarkedAsTheServiceHavingAnswered) {
    struct Case {
        const char* name;
        const char* failing;  // the request that fails
        int nth;              // its occurrence in the attempt (1: the first)
        int status;           // 0: the connection is closed without an answer
        const char* body;
        bool with_session;
        bool answered;
    };
    const Case cases[] = {
        {"credential 500", "/ask_auth", 1, 500, "", false, false},
        {"credential dropped", "/ask_auth", 1, 0, "", false, false},
        {"credential malformed", "/ask_auth", 1, 200, R"({"status_code":0,"msg":"nonsense"})", false, false},
        {"try_upload 500 after the credential", "/try_upload", 1, 500, "", false, true},
        {"first chunk 500 after the credential", "/upload", 1, 500, "", false, true},
        {"stored session, first chunk 500", "/upload", 1, 500, "", true, false},
        {"stored session, first chunk dropped", "/upload", 1, 0, "", true, false},
        {"stored session, a malformed acknowledgement", "/upload", 1, 201, "nonsense", true, false},
        {"stored session, second chunk 500", "/upload", 2, 500, "", true, true},
    };
    // seen counts requests per target within one case and is reset at the start of each.
    const Case* current = nullptr;
    std::map<std::string, int> seen;
    ScriptedServer server([&](const RawRequest& r) -> RawResponse {
        // Because of short-circuiting, only requests to the failing target are counted, so nth
        // counts that target alone. With nth 2 on /upload, the first chunk gets "0-1023/5000" and
        // the second one fails.
        if (current && r.target == current->failing && ++seen[r.target] == current->nth) {
            RawResponse failed{current->status, current->body};
            // A status of 0 makes the server close the connection without answering, which is what
            // the "dropped" cases need.
            failed.drop = current->status == 0;
            return failed;
        }
        return willing_answer(r);
    });
    ASSERT_TRUE(Start(server));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        seen.clear();
        resume_record* record = FreshRecord(server, c.with_session);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(g_uploader.upload_file(record), -1);
        // A malformed 200 or 201 counts as unanswered, just like a 500 or a drop when no earlier
        // request was answered.
        EXPECT_EQ(record->service_answered, c.answered);
    }
}

}  // namespace
