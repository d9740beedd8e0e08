// Credential request (ask_auth) with its header derivation, the address fallback, the
// transfer-failure reaction and the libcurl write callback.
#include <gtest/gtest.h>

#include <memory>

#include "TestSupport.h"
#include "base64.h"
#include "curl_handles.h"
#include "net_engine_support.h"
#include "net_scripted_server.h"
#include "sql_statement.h"

using namespace nettest;

namespace {

// Turns pairs of hex digits into bytes. A last unpaired digit is ignored, and a pair with no
// leading hex digit makes stoul throw.
std::vector<unsigned char> hex_bytes(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A fixture that writes a configuration and starts the engine without its worker, so tests call
// getca, retry_dns_resolve and perform_curl_failed directly. TearDown destroys the engine after
// each test.
class CredentialTest : public ::testing::Test {
protected:
    void TearDown() override { destroy_upload_sdk(); }

    void start(const EngineUrls& urls, const char* env = "qa", bool with_key = true,
               const std::string& extra = std::string()) {
        write_config(config_.path(), env, urls, with_key, extra);
        ASSERT_TRUE(start_engine_without_worker(data_.path(), config_.path(), env));
    }
    void start_with(ScriptedServer& server, bool with_key = true) {
        // The scripted server's address serves as the credential, upload and file-service URL.
        start({server.url("/ask_auth"), server.url("/upload"), server.url("")}, "qa", with_key);
    }
    std::string info_log() const { return testsupport::read_file(data_.file("upload_info.log")); }
    std::string error_log() const { return testsupport::read_file(data_.file("upload_error.log")); }

    // Collects the tracking events sent during the test; codes() and failure_codes() read them
    // back.
    TrackCapture track_;
    testsupport::TempDir data_;
    testsupport::TempDir config_;
};

// A successful ask_auth answer: status_code 0, with msg holding the credential as an escaped JSON
// string, which getca returns unescaped.
RawResponse credential_answer() {
    return {200, R"({"status_code":0,"msg":"{\"session_id\":\"sid-77\",\"token\":\"tok-88\"}"})"};
}

}  // namespace

TEST(CredentialToken, MatchesHandComputedValues) {
    struct Case {
        std::string nonce_hex, key_hex, token;
    };
    std::string zeros(64, '0');
    std::string counting, falling, repeated_ab, key_steps;
    // Builds 32-byte hex patterns: counting runs 00 to 1f, falling runs ff to e0, and key_steps
    // cycles 00, 11, ... ff twice.
    for (int i = 0; i < 32; ++i) {
        char b[3];
        snprintf(b, sizeof(b), "%02x", i);
        counting += b;
        snprintf(b, sizeof(b), "%02x", 0xff - i);
        falling += b;
        repeated_ab += "ab";
        snprintf(b, sizeof(b), "%02x", 0x11 * (i % 16));
        key_steps += b;
    }
    const Case cases[] = {
        // mixed bytes 90 00 00 00 33 00 00 00 ... (rules 3 and 4 only act on a zero key)
        {zeros, zeros, "YTAxZDg2ZGExYWRmYWJkYmUyZTdkMTU4ZGIwZWIxOTQ="},
        {counting, falling, "YWY2OWU4NDRkNTM1MjliNzE4ODE4YTY5ZjU3YjJmMjU="},
        {repeated_ab, key_steps, "NTU5Y2E5MmY5NDIyYjgzMDViODg4ZDdmZDJhNjNmMDc="},
    };
    for (const Case& c : cases) {
        auto nonce = hex_bytes(c.nonce_hex);
        auto key = hex_bytes(c.key_hex);
        // make_ca_token takes a 32-byte nonce and a 32-byte key and returns 44 characters of
        // base64.
        EXPECT_EQ(make_ca_token(nonce.data(), key.data()), c.token) << c.nonce_hex << " / " << c.key_hex;
    }
}

// write_data appends size times nmemb bytes, so 2 times 3 takes 6 bytes from "cdefgh"; a count of
// zero leaves the target as it is.
TEST(WriteData, AppendsAndReportsEveryByte) {
    std::string target = "ab";
    char data[] = "cdefgh";
    EXPECT_EQ(write_data(data, 2, 3, &target), 6u);
    EXPECT_EQ(target, "abcdefgh");
    EXPECT_EQ(write_data(data, 1, 0, &target), 0u);
    EXPECT_EQ(target, "abcdefgh");
}

// Past its cap a callback takes nothing and returns a short count, so libcurl aborts the transfer.
TEST(WriteData, BodyAndHeadersAreCapped) {
    struct Case {
        const char* name;
        size_t (*callback)(void*, size_t, size_t, void*);
        size_t cap;
    };
    const Case cases[] = {{"body", write_data, MAX_ANSWER_BODY},
                          {"headers", write_header, MAX_ANSWER_HEADERS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string piece(1000, 'x');
        // The target starts 1000 bytes below the cap, so the first piece fills it exactly.
        std::string target(c.cap - 1000, 'a');
        EXPECT_EQ(c.callback(&piece[0], 1, piece.size(), &target), piece.size());
        EXPECT_EQ(target.size(), c.cap);
        EXPECT_EQ(c.callback(&piece[0], 1, 1, &target), 0u);
        EXPECT_EQ(target.size(), c.cap);
        std::string empty;
        // A size of cap+1 with one member exceeds the cap on its own, so even an empty target
        // takes nothing.
        EXPECT_EQ(c.callback(&piece[0], c.cap + 1, 1, &empty), 0u);
        EXPECT_TRUE(empty.empty());
    }
}

// Each getca sends a GET whose X-Key is a base64 nonce of 32 bytes and whose X-Token is derived
// from that nonce and the configured key.
TEST_F(CredentialTest, SendsDerivedHeadersAndReturnsTheCredential) {
    ScriptedServer server([](const RawRequest&) { return credential_answer(); });
    start_with(server);
    std::string first, second;
    TrackMarkUploadFailData fail;
    ASSERT_EQ(g_uploader.getca(first, fail), 0);
    ASSERT_EQ(g_uploader.getca(second, fail), 0);
    EXPECT_EQ(first, R"({"session_id":"sid-77","token":"tok-88"})");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto key = key_bytes();
    for (const RawRequest& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/ask_auth");
        EXPECT_EQ(r.header("User-Agent"), "curl/7.47.0");
        const std::string x_key = r.header("X-Key");
        const std::string x_token = r.header("X-Token");
        // 44 base64 characters decode to the 32-byte nonce.
        ASSERT_EQ(x_key.size(), 44u);
        ASSERT_EQ(x_token.size(), 44u);
        const std::string nonce = Base64::decode(x_key);
        ASSERT_EQ(nonce.size(), 32u);
        EXPECT_EQ(x_token, make_ca_token(reinterpret_cast<const unsigned char*>(nonce.data()), key.data()));
        // X-Key comes before X-Token.
        size_t key_pos = 0, token_pos = 0;
        for (size_t i = 0; i < r.header_lines.size(); ++i) {
            if (r.header_lines[i].rfind("X-Key:", 0) == 0) key_pos = i;
            if (r.header_lines[i].rfind("X-Token:", 0) == 0) token_pos = i;
        }
        EXPECT_LT(key_pos, token_pos);
    }
    // Each request draws a fresh nonce.
    EXPECT_NE(requests[0].header("X-Key"), requests[1].header("X-Key"));

    // The answer is logged without its credential.
    EXPECT_NE(info_log().find("get response succ: {\"status_code\":0}.\n"), std::string::npos);
    EXPECT_EQ(info_log().find("sid-77"), std::string::npos);
    EXPECT_EQ(info_log().find("tok-88"), std::string::npos);
}

TEST_F(CredentialTest, WithoutKeySendsNothing) {
    // Start-up refuses a configuration without a key; an engine whose key is not set (as before
    // its start) still sends nothing unsigned.
    ScriptedServer server([](const RawRequest&) { return credential_answer(); });
    start_with(server);
    // With secret_key_valid cleared, getca answers -1 before opening any connection and leaves
    // credit untouched.
    g_uploader.secret_key_valid = false;
    std::string credit = "unchanged";
    TrackMarkUploadFailData fail;
    EXPECT_EQ(g_uploader.getca(credit, fail), -1);
    EXPECT_EQ(fail.code, -1);
    EXPECT_EQ(fail.detail, "credential key is not configured");
    EXPECT_EQ(credit, "unchanged");
    EXPECT_TRUE(server.requests().empty());
}

// A refused connection gives -1 with the curl code and its text in fail. caproxy_url keeps the
// configured value, since here no fallback is taken.
TEST_F(CredentialTest, RefusedConnectionIsATransferFailureWithoutFallback) {
    testsupport::DeadPort dead;
    const std::string url = dead.base() + "/ask_auth";
    start({url, url, url});
    std::string credit = "unchanged";
    TrackMarkUploadFailData fail;
    EXPECT_EQ(g_uploader.getca(credit, fail), -1);
    EXPECT_EQ(fail.code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(fail.detail, curl_easy_strerror(CURLE_COULDNT_CONNECT));
    EXPECT_EQ(credit, "unchanged");
    EXPECT_NE(error_log().find("curl_easy_perform failed: " + fail.detail + ", url=" + url + ".\n"),
              std::string::npos);
    // caproxy_url is read under caproxy_mutex because a resolution fallback can rewrite it.
    std::lock_guard<std::mutex> lock(g_uploader.caproxy_mutex);
    EXPECT_EQ(g_uploader.caproxy_url, url);
}

// A non-200 status gives -2. A service refusal gives -3 with the service's status_code, and a
// malformed body gives -3 with code -3. credit is never changed, and detail is never empty.
TEST_F(CredentialTest, ServiceRefusalsAndMalformedAnswers) {
    struct Case {
        int http_status;
        std::string body;
        int result;
        int code;
        std::string detail;  // empty: not checked
    };
    const Case cases[] = {
        {403, "{}", -2, -2, "get credit data failed with http status: 403"},
        {500, R"({"status_code":0,"msg":"x"})", -2, -2, "get credit data failed with http status: 500"},
        {200, R"({"status_code":1001,"msg":"key mismatch"})", -3, 1001,
         "get credit data failed, status: 1001, msg: key mismatch"},
        {200, "", -3, -3, ""},
        {200, "not json at all", -3, -3, ""},
        {200, "[1,2]", -3, -3, ""},
        {200, R"({"status_code":0,"msg":"{\"session_id\":)", -3, -3, ""},
        {200, R"({"status_code":"0","msg":"x"})", -3, -3, ""},
        {200, R"({"status_code":0.5,"msg":"x"})", -3, -3, ""},
        {200, R"({"status_code":0})", -3, -3, ""},
        {200, R"({"status_code":0,"msg":7})", -3, -3, ""},
        {200, R"({"msg":"x"})", -3, -3, ""},
    };
    // current is shared with the server's handler and guarded by m; each case is put in place
    // before its request.
    Case current = cases[0];
    std::mutex m;
    ScriptedServer server([&](const RawRequest&) {
        std::lock_guard<std::mutex> lock(m);
        return RawResponse{current.http_status, current.body};
    });
    start_with(server);
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(m);
            current = c;
        }
        std::string credit = "unchanged";
        TrackMarkUploadFailData fail;
        EXPECT_EQ(g_uploader.getca(credit, fail), c.result) << c.http_status << " " << c.body;
        EXPECT_EQ(fail.code, c.code) << c.body;
        if (!c.detail.empty()) EXPECT_EQ(fail.detail, c.detail);
        EXPECT_FALSE(fail.detail.empty());
        EXPECT_EQ(credit, "unchanged");
    }
    EXPECT_NE(error_log().find("get credit data failed with http status: 403\n"), std::string::npos);
}

TEST_F(CredentialTest, UnresolvableHostFallsBackAndKeepsTheRewrittenUrl) {
    ScriptedServer server([](const RawRequest&) { return credential_answer(); });
    // Kinds without a fallback retry the unchanged URL; the fallback address itself is
    // unresolvable here, so every attempt fails the same way.
    start({"http://ca.brevindal.invalid/ask_auth", server.url("/upload"), server.url("")}, "qa", true,
          "\"upload_back_ip\":\"ip.brevindal.invalid\",\"upload_back_host\":\"host.brevindal.invalid\",");
    struct Case {
        int kind;
        std::string expected_url;
    };
    const std::string original = "http://fs.brevindal.invalid/some/path";
    // Kinds 1 to 4 replace scheme and host with the fallback address and a port and path fixed for
    // each kind; kinds 0 and 5 keep the URL.
    const Case qa_cases[] = {
        {0, original},
        {5, original},
        {1, "http://ip.brevindal.invalid:9501/ask_auth"},
        {2, "http://ip.brevindal.invalid:11001/try_upload"},
        {3, "http://ip.brevindal.invalid:23620/upload"},
        {4, "http://ip.brevindal.invalid:11001/fetch_meta"},
    };
    for (const Case& c : qa_cases) {
        const size_t lines_before =
            lines_with(data_.file("upload_info.log"), "could not resolve host").size();
        curl_easy_ptr curl(curl_easy_init());
        std::string url = original;
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        // The result of the last attempt is returned, which here is still a resolution failure.
        EXPECT_EQ(g_uploader.retry_dns_resolve(curl.get(), url, c.kind), CURLE_COULDNT_RESOLVE_HOST);
        EXPECT_EQ(url, c.expected_url) << "kind " << c.kind;
        // Bounded: three tries of the fallback after the first attempt.
        EXPECT_EQ(lines_with(data_.file("upload_info.log"), "could not resolve host").size() - lines_before,
                  3u);
    }
    // Any other environment than 2 takes the fallback host name instead of the address.
    g_uploader.track.environment = 3;
    curl_easy_ptr curl(curl_easy_init());
    std::string url = original;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    g_uploader.retry_dns_resolve(curl.get(), url, 1);
    EXPECT_EQ(url, "http://host.brevindal.invalid:9501/ask_auth");
}

TEST_F(CredentialTest, ResolvedFallbackIsUsedByLaterCredentialRequests) {
    // The fallback goes to a fixed port; here it is aimed at a loopback name that
    // resolves but has nothing listening, which is enough to see where it went.
    start({"http://ca.brevindal.invalid/ask_auth", "http://x/upload", "http://x"}, "qa", true,
          "\"upload_back_ip\":\"127.0.0.1\",");
    std::string credit;
    TrackMarkUploadFailData fail;
    g_uploader.getca(credit, fail);
    std::string url;
    {
        std::lock_guard<std::mutex> lock(g_uploader.caproxy_mutex);
        url = g_uploader.caproxy_url;
    }
    // getca moved to the fallback address on port 9501 and stored it in caproxy_url.
    EXPECT_EQ(url, "http://127.0.0.1:9501/ask_auth");
    EXPECT_EQ(lines_with(data_.file("upload_info.log"), "could not resolve host").size(), 1u);
    g_uploader.getca(credit, fail);
    // The second request went straight to the fallback: no new resolution failure.
    EXPECT_EQ(lines_with(data_.file("upload_info.log"), "could not resolve host").size(), 1u);
}

// perform_curl_failed puts the curl code and its text into fail for any error. Only
// CURLE_GOT_NOTHING clears the record's session, token, url and offset, in memory and in the
// upload_resume row.
TEST_F(CredentialTest, FailedTransferResetsTheSessionOnlyOnAnEmptyReply) {
    ScriptedServer server([](const RawRequest&) { return credential_answer(); });
    start_with(server);
    testsupport::TempDir files;
    const std::string path = files.file("a.log");
    ASSERT_TRUE(testsupport::write_file(path, "hello"));
    resume_record* record = queue_record(path, {{"X-Track-Step", "698"}, {"X-Key-Biz", "log"}});
    ASSERT_NE(record, nullptr);
    // Gives the record and its database row a session for the later call to clear.
    auto set_session = [&] {
        record->session_id = "s";
        record->token = "t";
        record->url = "http://127.0.0.1:1/upload";
        record->offset = 1024;
        sql_statement update(
            g_uploader.db, "UPDATE upload_resume SET session_id='s', token='t', url='u' WHERE file_path=?;");
        update.bind_text(1, path);
        update.step();
    };
    set_session();

    TrackMarkUploadFailData fail;
    fail.file_name = "k";
    // Each call, with 698 as its step, sends tracking code 209 with the curl code as the failure
    // code.
    g_uploader.perform_curl_failed(CURLE_OPERATION_TIMEDOUT, 698, fail, record);
    EXPECT_EQ(fail.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(fail.detail, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(record->session_id, "s");
    EXPECT_EQ(record->offset, 1024u);
    EXPECT_EQ(stored_row(data_.file("upload.db"), path).session_id, "s");

    g_uploader.perform_curl_failed(CURLE_GOT_NOTHING, 698, fail, record);
    EXPECT_EQ(fail.code, CURLE_GOT_NOTHING);
    EXPECT_TRUE(record->session_id.empty());
    EXPECT_TRUE(record->token.empty());
    EXPECT_TRUE(record->url.empty());
    EXPECT_EQ(record->offset, 0u);
    StoredRow row = stored_row(data_.file("upload.db"), path);
    EXPECT_TRUE(row.exists);
    EXPECT_TRUE(row.session_id.empty() && row.token.empty() && row.url.empty());

    EXPECT_EQ(track_.codes(), (std::vector<int>{209, 209}));
    EXPECT_EQ(track_.failure_codes(), (std::vector<int>{CURLE_OPERATION_TIMEDOUT, CURLE_GOT_NOTHING}));
    EXPECT_NE(error_log().find(std::string("curl_easy_perform failed: ") +
                               curl_easy_strerror(CURLE_GOT_NOTHING) + ".\n"),
              std::string::npos);
}
