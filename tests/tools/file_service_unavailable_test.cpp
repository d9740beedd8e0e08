// The service's 503 answers with Retry-After: to a share of the requests, or to every
// request for a while.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FileService.h"
#include "TestSupport.h"

using testsupport::FileService;
using testsupport::FileServiceOptions;

namespace {

// Lets the unique_ptr below release the easy handle with curl_easy_cleanup when answers() returns.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One reply as the tests compare it. The status stays 0 when curl_easy_perform fails, so a
// transfer error shows up as 0 rather than as an HTTP status.
struct Answer {
    long status = 0;
    std::string retry_after;  // the header's value, "" without one
    bool operator==(const Answer& o) const { return status == o.status && retry_after == o.retry_after; }
};

// Lets gtest print Answer values when an EXPECT_EQ on the vectors fails.
std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << a.status << " [" << a.retry_after << "]";
}

// GET requests on one reused handle; each answer's status and Retry-After.
std::vector<Answer> answers(int port, const std::string& path, int count) {
    // One handle is reused for every request, and each option is set again on every pass of the
    // loop.
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::vector<Answer> out;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    for (int i = 0; i < count; ++i) {
        // This is declared fresh for each request, so the Retry-After search sees only this
        // reply's headers.
        std::string headers;
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(
            curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
        curl_easy_setopt(
            curl.get(), CURLOPT_HEADERFUNCTION, +[](char* data, size_t s, size_t n, void* target) {
                static_cast<std::string*>(target)->append(data, s * n);
                return s * n;
            });
        curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &headers);
        Answer a;
        if (curl_easy_perform(curl.get()) == CURLE_OK)
            curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &a.status);
        // The match is case-sensitive and needs one space after the colon, so a header spelled
        // differently is read as "".
        const std::string name = "Retry-After: ";
        const size_t at = headers.find(name);
        if (at != std::string::npos)
            a.retry_after = headers.substr(at + name.size(), headers.find("\r\n", at) - at - name.size());
        out.push_back(a);
    }
    return out;
}

// Wall-clock milliseconds, the scale that each log line's ms is checked against.
long long epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each case starts its own service with the case's fail options and extra arguments, sends four
// GETs to /ask_auth, and checks both the replies and the service's request log. With fail_every 2
// the expected replies fail on the second and fourth request, and with 1 they fail on every
// request. In "unavailable later" no 503 is expected within the four requests.
TEST(FileServiceUnavailable, AnswersCarryTheRetryAfterTheyWereGiven) {
    const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
    const struct {
        const char* name;
        int fail_status;
        int fail_every;
        std::vector<std::string> args;
        std::vector<Answer> expected;  // ask_auth without credential headers is 403 when served
        const char* fault;             // the log's fault text of the 503 answers
    } cases[] = {
        {"a share of the requests",
         503,
         2,
         {"--retry-after", "30"},
         {{403, ""}, {503, "30"}, {403, ""}, {503, "30"}},
         "fail"},
        {"a share, another status",
         429,
         2,
         {"--retry-after", "7"},
         {{403, ""}, {429, "7"}, {403, ""}, {429, "7"}},
         "fail"},
        {"a share without Retry-After", 503, 2, {}, {{403, ""}, {503, ""}, {403, ""}, {503, ""}}, "fail"},
        {"unavailable from the start, a date",
         0,
         0,
         {"--unavailable-for", "600", "--retry-after", date},
         {{503, date}, {503, date}, {503, date}, {503, date}},
         "unavailable"},
        {"unavailable without Retry-After",
         0,
         0,
         {"--unavailable-for", "600"},
         {{503, ""}, {503, ""}, {503, ""}, {503, ""}},
         "unavailable"},
        {"unavailable later",
         0,
         0,
         {"--unavailable-after", "600", "--unavailable-for", "60", "--retry-after", "30"},
         {{403, ""}, {403, ""}, {403, ""}, {403, ""}},
         ""},
        {"a malformed value is sent as given",
         503,
         1,
         {"--retry-after", "soon"},
         {{503, "soon"}, {503, "soon"}, {503, "soon"}, {503, "soon"}},
         "fail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileServiceOptions o;
        o.fail_status = c.fail_status;
        o.fail_every = c.fail_every;
        o.extra_args = c.args;
        // The service is built per case and destroyed at the end of each pass, so no case sees
        // another case's log.
        FileService service(o);
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
        // before and after bracket the four requests, so every logged time must fall between them.
        const long long before = epoch_ms();
        EXPECT_EQ(answers(service.port(), "/ask_auth", 4), c.expected);
        const long long after = epoch_ms();
        const auto log = service.requests();
        ASSERT_EQ(log.size(), 4u);
        long long last = 0;
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].retry_after, c.expected[i].retry_after) << i;
            // Replies of 403 log an empty fault; every other reply logs the case's fault text.
            EXPECT_EQ(log[i].fault, c.expected[i].status == 403 ? "" : c.fault) << i;
            // Each line tells when it was written, in order.
            EXPECT_GE(log[i].ms, before) << i;
            EXPECT_LE(log[i].ms, after) << i;
            // The times must not decrease, so the lines appear in the order they were written.
            EXPECT_GE(log[i].ms, last) << i;
            last = log[i].ms;
        }
    }
}

// Each bad option value must make the program exit with status 2.
TEST(FileServiceUnavailable, BadValuesAreRefusedAtStart) {
    const std::string program =
        testsupport::env("BREVINDAL_BUILD_DIR") + "/tools/file_service/brevindal_file_service";
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::write_file(dir.file("good.key"), FileService::TEST_KEY_HEX));
    // Port 0 and a valid key file, so the only invalid input in each run is the option under test.
    const std::string base = "--port 0 --storage " + dir.file("s") + " --key-file " + dir.file("good.key");
    const std::string cases[] = {
        "--retry-after ''",     "--retry-after " + std::string(65, '9'), "--unavailable-for -1",
        "--unavailable-for 1x", "--unavailable-after 99999999",
    };
    for (const auto& c : cases) {
        // std::system runs the line through a shell, so '' reaches the program as an empty
        // argument. All output is discarded.
        const int rc = std::system((program + " " + base + " " + c + " >/dev/null 2>&1").c_str());
        // A run killed by a signal fails here, since WEXITSTATUS means something only after a
        // normal exit.
        ASSERT_TRUE(WIFEXITED(rc)) << c;
        EXPECT_EQ(WEXITSTATUS(rc), 2) << c;
    }
}

}  // namespace
