// Credential request (ask_auth), the address fallback shared by every engine request,
// and the common reaction to a failed upload transfer.
#include <openssl/rand.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "backoff.h"
#include "base64.h"
#include "curl_handles.h"
#include "json_bounded.h"
#include "md5.h"
#include "session_rules.h"
#include "test_seams.h"
#include "upload_file.h"

namespace {

// Mixing scheme shared with the credential service.
constexpr unsigned char FIRST_ADDEND = 0x5A;
constexpr unsigned char SECOND_ADDEND = 0x33;
constexpr unsigned char SUBTRAHEND_BASE = 0xC3;
constexpr unsigned RULE1_MASK = 0x00;
constexpr unsigned RULE2_MASK = 0x01;
constexpr unsigned RULE3_MASK = 0x03;
constexpr unsigned RULE4_MASK = 0x07;

constexpr int FALLBACK_ATTEMPTS = 3;
constexpr std::chrono::milliseconds FALLBACK_PAUSE(100);
constexpr long REQUEST_TIMEOUT_S = 30;

std::string fallback_url(const std::string& host, int kind) {
    switch (kind) {
        case 1:
            return "http://" + host + ":9501/ask_auth";
        case 2:
            return "http://" + host + ":11001/try_upload";
        case 3:
            return "http://" + host + ":23620/upload";
        case 4:
            return "http://" + host + ":11001/fetch_meta";
        default:
            return std::string();
    }
}

// The answer with its "msg" member left out, for the log: "msg" is the credential.
std::string without_credential(const rapidjson::Document& doc) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        if (it->name == "msg") continue;
        writer.Key(it->name.GetString(), it->name.GetStringLength());
        it->value.Accept(writer);
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

namespace {

// Appends unless the text would pass `cap`; a short count makes libcurl end the transfer
// with CURLE_WRITE_ERROR, so an endless answer cannot grow the process.
size_t append_capped(void* data, size_t size, size_t count, void* target, size_t cap) {
    const size_t length = size * count;
    if (!target || length == 0) return length;
    std::string& text = *static_cast<std::string*>(target);
    if (length > cap || text.size() > cap - length) return 0;
    try {
        text.append(static_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return length;
}

}  // namespace

size_t write_data(void* data, size_t size, size_t count, void* target) {
    return append_capped(data, size, count, target, MAX_ANSWER_BODY);
}

size_t write_header(void* data, size_t size, size_t count, void* target) {
    return append_capped(data, size, count, target, MAX_ANSWER_HEADERS);
}

std::string make_ca_token(const unsigned char nonce[32], const unsigned char key[32]) {
    unsigned char mixed[32];
    for (unsigned i = 0; i < 32; ++i) {
        unsigned char b = nonce[i];
        if ((i & RULE1_MASK) == 0) b = static_cast<unsigned char>(b ^ key[i]);
        if ((i & RULE2_MASK) == 0)
            b = static_cast<unsigned char>(b & static_cast<unsigned char>(key[i] + FIRST_ADDEND));
        if ((i & RULE3_MASK) == 0)
            b = static_cast<unsigned char>(b | static_cast<unsigned char>(key[i] + SECOND_ADDEND));
        if ((i & RULE4_MASK) == 0) b = static_cast<unsigned char>(SUBTRAHEND_BASE - b);
        mixed[i] = b;
    }
    return Base64::encode(MD5::md5(mixed, sizeof(mixed)));
}

int uploader::getca(std::string& credit, TrackMarkUploadFailData& fail, int64_t* retry_after_s,
                    long* http_status) {
    if (retry_after_s) *retry_after_s = -1;
    if (http_status) *http_status = 0;
    if (!secret_key_valid) {
        fail.code = -1;
        fail.detail = "credential key is not configured";
        log_error("%s\n", fail.detail.c_str());
        return -1;
    }

    // The nonce makes each credential request's key unique: drawn from the system's cryptographic
    // source, so that clients started in the same instant never send the same one.
    unsigned char nonce[32];
    if (RAND_bytes(nonce, sizeof(nonce)) != 1) {
        fail.code = -1;
        fail.detail = "no random bytes for the credential request";
        log_error("%s\n", fail.detail.c_str());
        return -1;
    }
    const std::string x_key = Base64::encodeFromArray(reinterpret_cast<const char*>(nonce), sizeof(nonce));
    const std::string x_token = make_ca_token(nonce, secret_key);

    curl_easy_ptr curl(curl_easy_init());
    curl_slist_ptr headers;
    if (!curl || !slist_append(headers, "X-Key: " + x_key) || !slist_append(headers, "X-Token: " + x_token)) {
        fail.code = CURLE_OUT_OF_MEMORY;
        fail.detail = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
        log_error("prepare credential request failed: %s.\n", fail.detail.c_str());
        return -1;
    }

    std::string url;
    {
        std::lock_guard<std::mutex> lock(caproxy_mutex);
        url = caproxy_url;
    }
    const std::string configured_url = url;
    std::string response;
    std::string response_headers;
    watch_transfer(curl.get());
    allow_http_only(curl.get());
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "curl/7.47.0");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, REQUEST_TIMEOUT_S);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_data);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, write_header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &response_headers);

    const CURLcode code = retry_dns_resolve(curl.get(), url, 1);
    if (url != configured_url) {
        // Later credential requests of this process go straight to the fallback.
        std::lock_guard<std::mutex> lock(caproxy_mutex);
        caproxy_url = url;
    }
    if (code != CURLE_OK) {
        fail.code = code;
        fail.detail = curl_easy_strerror(code);
        if (code == CURLE_ABORTED_BY_CALLBACK)
            log_info("credential request stopped: the engine is stopping or the file was withdrawn\n");
        else
            log_error("curl_easy_perform failed: %s, url=%s.\n", fail.detail.c_str(), url.c_str());
        return -1;
    }

    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        char text[128];
        snprintf(text, sizeof(text), "get credit data failed with http status: %ld", status);
        log_error("%s\n", text);
        if (retry_after_s) *retry_after_s = answer_retry_after(status, response_headers);
        if (http_status) *http_status = status;
        fail.code = -2;
        fail.detail = text;
        return -2;
    }

    rapidjson::Document doc;
    if (!parse_json_bounded(doc, response.data(), response.size()) || !doc.IsObject()) {
        // Nothing of the answer is logged: it may still carry a credential.
        fail.code = -3;
        fail.detail = "get credit data failed, the answer is not a JSON object";
        log_error("%s\n", fail.detail.c_str());
        return -3;
    }
    log_info("get response succ: %s.\n", without_credential(doc).c_str());

    auto status_code = doc.FindMember("status_code");
    auto msg = doc.FindMember("msg");
    if (status_code == doc.MemberEnd() || !status_code->value.IsInt() || msg == doc.MemberEnd() ||
        !msg->value.IsString()) {
        fail.code = -3;
        fail.detail = "get credit data failed, the answer lacks an integer status_code or a string msg";
        log_error("%s\n", fail.detail.c_str());
        return -3;
    }
    const int service_status = status_code->value.GetInt();
    const std::string message(msg->value.GetString(), msg->value.GetStringLength());
    if (service_status != 0) {
        fail.code = service_status;
        fail.detail =
            "get credit data failed, status: " + std::to_string(service_status) + ", msg: " + message;
        log_error("%s\n", fail.detail.c_str());
        return -3;
    }
    credit = message;
    return 0;
}

namespace {

std::atomic<void (*)(CURL*, int)> g_request_seam{nullptr};

}  // namespace

void set_request_seam(void (*hook)(CURL* curl, int kind)) {
    g_request_seam.store(hook);
}

void run_request_seam(CURL* curl, int kind) {
    if (auto hook = g_request_seam.load()) hook(curl, kind);
}

std::string uploader::configured_address(int kind) {
    switch (kind) {
        case 1: {
            // Never rewritten when it is https: such an address has no fallback.
            std::lock_guard<std::mutex> lock(caproxy_mutex);
            return caproxy_url;
        }
        case 2:
        case 4:
            return fileservice_url;
        case 3:
            return uploader_url;
        default:
            return std::string();
    }
}

CURLcode uploader::retry_dns_resolve(void* curl, std::string& url, int kind) {
    // The last guard of every request: one configured for https never goes over plain http
    // (a stored session's address, a fallback), since it carries a credential or the file.
    if (!url_keeps_tls(configured_address(kind), url)) {
        log_error("request refused: its address is configured for https, url=%s is not\n", url.c_str());
        return CURLE_UNSUPPORTED_PROTOCOL;
    }
    run_request_seam(static_cast<CURL*>(curl), kind);
    CURLcode code = perform_request(static_cast<CURL*>(curl));
    for (int attempt = 0; code == CURLE_COULDNT_RESOLVE_HOST && attempt < FALLBACK_ATTEMPTS; ++attempt) {
        // An upload attempt that is to end gives up its fallback too.
        if (attempt_must_stop()) break;
        // The fallback addresses speak plain http only: an https address has none, so that a
        // network blocking name lookups cannot make the client send in the clear. The failure
        // takes the back-off, and the next attempt resolves the name again.
        if (url_is_https(url)) {
            log_error("could not resolve host of url=%s; an https address has no fallback\n", url.c_str());
            break;
        }
        if (attempt > 0) std::this_thread::sleep_for(FALLBACK_PAUSE);
        const std::string& host = track.environment == 2 ? upload_back_ip : upload_back_host;
        const std::string fallback = fallback_url(host, kind);
        if (!fallback.empty()) url = fallback;
        log_info("could not resolve host, retry with url=%s\n", url.c_str());
        curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_URL, url.c_str());
        code = perform_request(static_cast<CURL*>(curl));
    }
    return code;
}

namespace {

int transfer_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<uploader*>(self)->attempt_must_stop() ? 1 : 0;
}

}  // namespace

void uploader::watch_transfer(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, transfer_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
}

bool uploader::attempt_must_stop() {
    // Requests of the host's thread (the metadata query) are not the worker's to stop.
    if (attempt_thread.load() != std::this_thread::get_id()) return false;
    if (!running || attempt_interrupted) return true;
    // Offers and cancels that came are taken in here too, so that a request the service holds
    // open delays them a second at most. Either may remove records, this one included.
    if (check_upload_params() != 0 ||
        check_cancel_request(attempt_path.empty() ? nullptr : attempt_path.c_str()))
        attempt_interrupted = true;
    return attempt_interrupted || !running;
}

void uploader::perform_curl_failed(CURLcode code, TrackStep step, TrackMarkUploadFailData& fail,
                                   resume_record* record) {
    fail.code = code;
    fail.detail = curl_easy_strerror(code);
    track.TrackOrderState(step, CurlPerformFailed, &fail);
    log_error("curl_easy_perform failed: %s.\n", fail.detail.c_str());
    // The service dropped the connection without a reply: its session is not to be trusted any more.
    if (code == CURLE_GOT_NOTHING && record) reset_record(record);
}
