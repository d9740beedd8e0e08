// Chunked, resumable upload of one queued file: credential, try_upload, a probe chunk,
// then full chunks, with the service deciding where each next chunk starts.
#include <rapidjson/document.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "backoff.h"
#include "curl_handles.h"
#include "json_bounded.h"
#include "md5.h"
#include "session_rules.h"
#include "sql_statement.h"
#include "upload_file.h"

namespace {

constexpr uint32_t PROBE_CHUNK_SIZE = 1024;
constexpr long REQUEST_TIMEOUT_S = 30;
constexpr int32_t TICKS_AFTER_PROGRESS = 20;
// 201 answers in a row that are not real progress before the attempt fails.
constexpr int MAX_STALLED_ANSWERS = 3;
// An answer is real progress when the held range passes its highest mark of the attempt by at
// least this share of the chunk it answers (1/2): a service adding a byte per answer must not
// keep the worker sending whole chunks.
constexpr uint32_t PROGRESS_SHARE_DIVISOR = 2;
// Chunk requests in a row that cannot reach the session's address before the session is dropped.
constexpr int32_t MAX_UNREACHABLE_IN_ROW = 3;
// Most of an answer's body or header text that goes into one log line.
constexpr size_t LOGGED_ANSWER_BYTES = 256;

// A 4xx other than 408 (timeout) and 429 (too many requests): the service will not take this
// request as it is, so sending it again soon changes nothing.
bool is_refusal(long status) {
    return status >= 400 && status < 500 && status != 408 && status != 429;
}

// The session's address could not be reached at all (as opposed to a reply that went wrong).
bool is_unreachable(CURLcode code) {
    return code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT ||
           code == CURLE_COULDNT_RESOLVE_HOST;
}

int64_t epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string file_name_of(const std::string& path) {
    size_t pos = path.find_last_of('\\');
    if (pos == std::string::npos) pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// A value that goes into a header line must not be able to end that line.
bool fits_header_line(const std::string& text) {
    return text.find_first_of("\r\n", 0, 2) == std::string::npos && text.find('\0') == std::string::npos;
}

using header_list = std::vector<std::pair<std::string, std::string>>;

// The ext headers in their stored order; false when the text is not an object of strings,
// lacks "X-Track-Step", or holds a name or value that would break a header line.
bool parse_ext_headers(const std::string& text, header_list& out) {
    rapidjson::Document doc;
    if (text.size() > MAX_EXT_HEADERS_TEXT || !parse_json_bounded(doc, text.data(), text.size()) ||
        !doc.IsObject() || doc.MemberCount() > MAX_EXT_HEADERS)
        return false;
    bool has_step = false;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        if (!it->value.IsString()) return false;
        std::string name(it->name.GetString(), it->name.GetStringLength());
        std::string value(it->value.GetString(), it->value.GetStringLength());
        if (!ext_header_sendable(name, value)) return false;
        if (name == "X-Track-Step") has_step = true;
        out.emplace_back(std::move(name), std::move(value));
    }
    return has_step;
}

const std::string* find_header(const header_list& headers, const char* name) {
    for (const auto& h : headers)
        if (h.first == name) return &h.second;
    return nullptr;
}

// "status_code" and "msg" of a service answer; false when the answer does not have both.
bool parse_status_answer(const std::string& body, int& status_code, std::string& msg) {
    rapidjson::Document doc;
    if (!parse_json_bounded(doc, body.data(), body.size()) || !doc.IsObject()) return false;
    auto code = doc.FindMember("status_code");
    auto text = doc.FindMember("msg");
    if (code == doc.MemberEnd() || !code->value.IsInt() || text == doc.MemberEnd() || !text->value.IsString())
        return false;
    status_code = code->value.GetInt();
    msg.assign(text->value.GetString(), text->value.GetStringLength());
    return true;
}

// Session id and token of a credential text.
bool parse_credential(const std::string& credit, std::string& session_id, std::string& token) {
    rapidjson::Document doc;
    if (!parse_json_bounded(doc, credit.data(), credit.size()) || !doc.IsObject()) return false;
    auto sid = doc.FindMember("session_id");
    auto tok = doc.FindMember("token");
    if (sid == doc.MemberEnd() || !sid->value.IsString() || tok == doc.MemberEnd() || !tok->value.IsString())
        return false;
    std::string s(sid->value.GetString(), sid->value.GetStringLength());
    std::string t(tok->value.GetString(), tok->value.GetStringLength());
    if (!session_value_usable(s) || !session_value_usable(t)) return false;
    session_id = std::move(s);
    token = std::move(t);
    return true;
}

// The start of an answer's text for a log line: at most LOGGED_ANSWER_BYTES, control bytes
// shown as '.', and the full length when it was cut.
std::string answer_excerpt(const std::string& text) {
    std::string out = text.substr(0, LOGGED_ANSWER_BYTES);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
    }
    if (text.size() > LOGGED_ANSWER_BYTES) out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

// Decimal digits only, at most 10 of them; false for anything else.
bool strict_number(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// What the body of a 200 says about the file. The service's 200 names the range it holds; a body
// that begins like one must be exactly 0-(size-1)/size. A body without a range (the service may
// send none) is no evidence either way; the request it answers decides.
enum class held_claim { none, whole_file, other };

held_claim completion_claim(const std::string& body, uint32_t file_size) {
    std::string text = body.substr(0, body.find(','));
    const size_t first_char = text.find_first_not_of(" \t\r\n");
    if (first_char == std::string::npos || text[first_char] < '0' || text[first_char] > '9')
        return held_claim::none;
    text = text.substr(first_char, text.find_last_not_of(" \t\r\n") + 1 - first_char);
    const size_t dash = text.find('-');
    const size_t slash = text.find('/');
    uint64_t first = 0, last = 0, total = 0;
    if (dash == std::string::npos || slash == std::string::npos || slash < dash ||
        !strict_number(text.substr(0, dash), first) ||
        !strict_number(text.substr(dash + 1, slash - dash - 1), last) ||
        !strict_number(text.substr(slash + 1), total))
        return held_claim::other;
    return first == 0 && total == file_size && last + 1 == file_size ? held_claim::whole_file : held_claim::other;
}

// Whether an answer is a web page (a captive portal's or a proxy's): an HTML content type, or
// a body that begins with markup. The service's own answers are a range, JSON or plain text.
bool is_web_page(const std::string& headers, const std::string& body) {
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const std::string head = lower(headers);
    for (size_t at = head.find("content-type:"); at != std::string::npos; at = head.find("content-type:", at + 1)) {
        const std::string value = head.substr(at, head.find('\n', at) - at);
        if (value.find("html") != std::string::npos) return true;
    }
    size_t first = body.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    first = body.find_first_not_of(" \t\r\n", first);
    if (first != std::string::npos && body[first] == '<') return true;
    return lower(body.substr(0, 4096)).find("<html") != std::string::npos;
}

bool is_blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Converts the leading decimal digits like atoi, without atoi's overflow.
unsigned to_unsigned(const std::string& text) {
    return static_cast<unsigned>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

int uploader::get_content_range(const std::string& text, unsigned& first, unsigned& last, unsigned& total) {
    const size_t dash = text.find('-');
    if (dash == std::string::npos) return -1;
    const size_t slash = text.find('/', dash + 1);
    if (slash == std::string::npos) return -2;
    if (slash + 1 >= text.size()) return -3;
    first = to_unsigned(text.substr(0, dash));
    last = to_unsigned(text.substr(dash + 1, slash - dash - 1));
    total = to_unsigned(text.substr(slash + 1));
    if (total == 0) return -4;
    return 0;
}

namespace {

// Ends the attempt's claim on the worker's progress callback however the attempt ends.
struct attempt_scope {
    uploader& u;
    attempt_scope(uploader& owner, const std::string& path) : u(owner) {
        u.attempt_path = path;
        u.attempt_interrupted = false;
        u.attempt_thread = std::this_thread::get_id();
    }
    ~attempt_scope() {
        u.attempt_thread = std::thread::id();
        u.attempt_path.clear();
        u.attempt_interrupted = false;
    }
};

// Brings the digest of what the service holds up to `offset`, reading from the file what this
// engine did not send itself (the prefix held from an earlier run, a range the service reports
// beyond the last chunk). A service holding less than was digested makes it start again.
bool digest_held_bytes(resume_record* record, FILE* file, uint32_t offset, std::vector<char>& buffer,
                       std::atomic<uint64_t>& unsent_counter) {
    if (record->sent_digest.length() > offset) record->sent_digest.reset();
    while (record->sent_digest.length() < offset) {
        const uint64_t at = record->sent_digest.length();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), offset - at));
        if (fseek(file, static_cast<long>(at), SEEK_SET) != 0 || fread(buffer.data(), 1, n, file) != n)
            return false;
        record->sent_digest.update(buffer.data(), n);
        unsent_counter += n;
    }
    return true;
}

}  // namespace

// What the steps of one upload attempt share: the request headers and telemetry names made
// from the record, the opened file, the transfer handle and the chunk in flight.
struct upload_attempt {
    std::string file_path;
    std::string file_name;
    header_list ext;
    TrackStep step = 0;
    std::string file_key;
    std::string upload_key;
    TrackMarkUploadSuccData succ;
    TrackMarkUploadFailData fail;
    file_ptr file;
    bool session_confirmed = false;
    std::vector<std::string> fixed_lines;
    curl_easy_ptr curl;
    int64_t upload_start = 0;
    std::vector<char> buffer;
    uint32_t file_size = 0;
    std::string response_headers;
    std::string response_body;
    // Highest next offset the service has named in this attempt, and how many 201 answers in a
    // row did not take the chunk they answered: a service that keeps acknowledging without
    // holding more must not keep the worker sending.
    uint32_t held_mark = 0;
    int stalled_answers = 0;
    // Whether this attempt's requests carry a credential it fetched itself: a refusal of those
    // is the service's word on the file, not on an old session.
    bool fresh_credential = false;
    // The extension headers as request lines, made once per attempt.
    std::vector<std::string> ext_lines;
    // The chunk in flight: bytes [offset, end) of the file.
    uint32_t offset = 0;
    uint32_t end = 0;
    uint32_t length = 0;
    int64_t chunk_start = 0;
    slist_builder request_headers;

    upload_attempt() = default;
    upload_attempt(const upload_attempt&) = delete;  // succ and fail point into upload_key
    upload_attempt& operator=(const upload_attempt&) = delete;
};

namespace {

// A step's result meaning "the attempt goes on"; every other result ends it with that result.
constexpr int GO_ON = 2;

}  // namespace

int uploader::upload_file(resume_record* record) {
    upload_attempt a;
    int result = prepare_attempt(record, a);
    if (result == GO_ON) result = open_attempt_file(record, a);
    if (result != GO_ON) return result;

    attempt_scope scope(*this, a.file_path);
    result = obtain_session(record, a);
    if (result == GO_ON) result = start_transfer(record, a);
    while (result == GO_ON) {
        result = read_next_chunk(record, a);
        if (result == GO_ON) result = prepare_chunk_request(record, a);
        if (result == GO_ON && !a.session_confirmed) result = ask_try_upload(record, a);
        long status = 0;
        if (result == GO_ON) result = send_chunk(record, a, status);
        if (result != GO_ON) break;
        if (status == 201)
            result = take_held_range(record, a);
        else if (status == 200)
            result = finish_upload(record, a);
        else
            result = refuse_answer(record, a, status);
    }
    return result;
}

int uploader::prepare_attempt(resume_record* record, upload_attempt& a) {
    a.file_path = record->file_path;
    a.file_name = file_name_of(a.file_path);
    if (!fits_header_line(a.file_name) || !parse_ext_headers(record->ext_headers, a.ext)) {
        log_error("file name or ext_headers of file=%s cannot form request headers, upload skipped\n",
                  a.file_path.c_str());
        return -1;
    }
    a.step = atoi(find_header(a.ext, "X-Track-Step")->c_str());
    const std::pair<const char*, std::string> defaults[] = {
        {"X-Key-Biz", "default"},       {"X-Key-Uid", "0"},       {"X-Key-Order-Id", "0"},
        {"X-Key-Filekey", a.file_name}, {"X-Key-Telephone", "0"},
    };
    for (const auto& d : defaults)
        if (!find_header(a.ext, d.first)) a.ext.emplace_back(d.first, d.second);
    const std::string biz = *find_header(a.ext, "X-Key-Biz");
    const std::string uid = *find_header(a.ext, "X-Key-Uid");
    const std::string order_id = *find_header(a.ext, "X-Key-Order-Id");
    a.file_key = *find_header(a.ext, "X-Key-Filekey");
    track.uid = static_cast<uint32_t>(atoi(uid.c_str()));
    track.order_id = order_id;

    a.upload_key = biz + "_" + uid + "_" + order_id + "_" + a.file_key;
    a.succ.file_name = a.upload_key.c_str();
    a.fail.file_name = a.upload_key.c_str();
    return GO_ON;
}

int uploader::open_attempt_file(resume_record* record, upload_attempt& a) {
    // The file is opened first: what is sent must be the content that was digested, and a file
    // that is no longer that content (written, appended, replaced) is digested again before
    // anything goes out, dropping a session that belongs to the old content.
    a.file = open_regular_file(a.file_path.c_str());
    if (!a.file) {
        log_error("open file %s for upload failed\n", a.file_path.c_str());
        return -2;
    }
    file_identity opened;
    if (!opened_file_identity(a.file.get(), opened) || !record->content_identity.known() ||
        opened != record->content_identity) {
        bool restarted = false;
        if (redigest_record(record, a.file.get(), false, restarted) != 0) return -1;
    }
    return GO_ON;
}

int uploader::obtain_session(resume_record* record, upload_attempt& a) {
    if (!record->session_id.empty() && !record->url.empty() && !url_keeps_tls(uploader_url, record->url)) {
        // Stored by a run configured for plain http (or its fallback): the session starts again
        // through the configured https address.
        log_error("file=%s: the stored session's address is not https as configured, session dropped\n",
                  a.file_path.c_str());
        reset_record(record);
    }
    a.session_confirmed = !record->session_id.empty();
    if (a.session_confirmed) return GO_ON;
    a.fresh_credential = true;
    std::string credit;
    long credential_status = 0;
    const int got = getca(credit, a.fail, &record->retry_after_s, &credential_status);
    // A request or cancel taken in meanwhile may have removed this record.
    if (attempt_must_stop()) return 1;
    if (got != 0) {
        record->refused = is_refusal(credential_status);
        track.TrackOrderState(a.step, GetCaFailed, &a.fail);
        return -1;
    }
    if (!parse_credential(credit, record->session_id, record->token)) {
        a.fail.code = -3;
        a.fail.detail = "the credential text is malformed";
        log_error("credential for file=%s is malformed\n", a.file_path.c_str());
        track.TrackOrderState(a.step, GetCaFailed, &a.fail);
        return -1;
    }
    record->service_answered = true;
    return GO_ON;
}

int uploader::start_transfer(resume_record* record, upload_attempt& a) {
    if (record->url.empty()) record->url = uploader_url;
    const int64_t client_ts = epoch_ms();
    a.fixed_lines = {
        "Session-Id: " + record->session_id,
        "X-Token: " + record->token,
        "Content-Disposition: attachment; filename=\"" + a.file_name + "\"",
        "X-Client-Ts: " + std::to_string(client_ts),
        "X-File-Md5: " + MD5::md5(record->md5 + a.file_key),
        "X-Sdk-Version: " + std::to_string(MAJOR_VERSION) + "_" + std::to_string(MINOR_VERSION) + "_" +
            std::to_string(REVISION_VERSION),
    };
    // libcurl drops a "name: " line with nothing after the colon; "name;" is how it sends a
    // header whose value is empty, so every member still reaches the service.
    a.ext_lines.reserve(a.ext.size());
    for (const auto& h : a.ext) a.ext_lines.push_back(h.second.empty() ? h.first + ";" : h.first + ": " + h.second);
    a.curl.reset(curl_easy_init());
    if (!a.curl) {
        log_error("curl_easy_init failed for file=%s\n", a.file_path.c_str());
        return -1;
    }
    allow_http_only(a.curl.get());
    a.upload_start = steady_ms();
    a.buffer.resize(static_cast<size_t>(chunk_size));
    a.file_size = static_cast<uint32_t>(record->file_size);
    a.held_mark = record->offset;
    a.stalled_answers = 0;
    return GO_ON;
}

int uploader::read_next_chunk(resume_record* record, upload_attempt& a) {
    // Chunk bounds: a small probe until the service acknowledged a chunk of this session.
    uint64_t base = a.file_size;
    if (a.file_size > static_cast<uint32_t>(chunk_size))
        base = record->chunk_acked ? static_cast<uint32_t>(chunk_size) : PROBE_CHUNK_SIZE;
    if (base > a.buffer.size()) base = a.buffer.size();
    a.offset = record->offset;
    a.end = a.offset + base > a.file_size ? a.file_size : static_cast<uint32_t>(a.offset + base);
    a.length = a.end - a.offset;

    if (!digest_held_bytes(record, a.file.get(), a.offset, a.buffer, bytes_digested_unsent)) {
        log_error("read file %s before offset %u failed\n", a.file_path.c_str(), a.offset);
        return -1;
    }
    if (a.length > 0) {
        if (fseek(a.file.get(), static_cast<long>(a.offset), SEEK_SET) != 0 ||
            fread(a.buffer.data(), 1, a.length, a.file.get()) != a.length) {
            log_error("read file %s at offset %u failed\n", a.file_path.c_str(), a.offset);
            return -1;
        }
    }
    if (a.end == a.file_size && record->sent_digest.hex_with(a.buffer.data(), a.length) != record->md5) {
        // The chunk that would complete the file: the service is to hold exactly the content
        // announced, so a file that changed under the upload is digested again and starts over.
        bool restarted = false;
        a.fail.code = -1;
        a.fail.detail = "the bytes read for upload differ from the digested content";
        track.TrackOrderState(a.step, ServerRespFailed, &a.fail);
        redigest_record(record, a.file.get(), true, restarted);
        return -1;
    }
    return GO_ON;
}

int uploader::prepare_chunk_request(resume_record* record, upload_attempt& a) {
    slist_builder headers;
    bool built = true;
    for (const std::string& line : a.fixed_lines) built = built && headers.append(line);
    char range[96];
    snprintf(range, sizeof(range), "X-Content-Range: bytes %u-%u/%d", a.offset, a.end - 1, record->file_size);
    built = built && headers.append(range);
    built = built && headers.append("Content-Type: application/octet-stream");
    for (const std::string& line : a.ext_lines) built = built && headers.append(line);
    if (!built) {
        log_error("build request headers for file=%s failed\n", a.file_path.c_str());
        return -1;
    }
    CURL* curl = a.curl.get();
    // The list of the previous chunk goes only after libcurl holds the new one.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    a.request_headers = std::move(headers);
    watch_transfer(curl);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, REQUEST_TIMEOUT_S);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a.response_headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.response_body);
    a.chunk_start = steady_ms();
    return GO_ON;
}

int uploader::ask_try_upload(resume_record* record, upload_attempt& a) {
    std::string try_url = fileservice_url + "/try_upload";
    curl_easy_setopt(a.curl.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(a.curl.get(), CURLOPT_URL, try_url.c_str());
    const CURLcode code = retry_dns_resolve(a.curl.get(), try_url, 2);
    if (attempt_interrupted || (code == CURLE_ABORTED_BY_CALLBACK && !running)) return 1;
    if (code != CURLE_OK) {
        record->session_id.clear();
        perform_curl_failed(code, a.step, a.fail, record);
        return -1;
    }
    long status = 0;
    curl_easy_getinfo(a.curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        a.fail.code = static_cast<int32_t>(status);
        a.fail.detail = "try upload failed with http status: " + std::to_string(status);
        log_error("%s\n", a.fail.detail.c_str());
        track.TrackOrderState(a.step, ServerRespFailed, &a.fail);
        record->session_id.clear();
        record->retry_after_s = answer_retry_after(status, a.response_headers);
        record->refused = is_refusal(status);
        return -1;
    }
    log_info("get response succ: %s.\n", answer_excerpt(a.response_body).c_str());
    int status_code = 0;
    std::string msg;
    if (!parse_status_answer(a.response_body, status_code, msg)) {
        a.fail.code = -1;
        a.fail.detail = "try upload answer is malformed";
        log_error("%s\n", a.fail.detail.c_str());
        track.TrackOrderState(a.step, ServerRespFailed, &a.fail);
        record->session_id.clear();
        return -1;
    }
    if (status_code < 0) {
        const std::string text =
            "try upload failed, status: " + std::to_string(status_code) + ", msg: " + answer_excerpt(msg) + "\n";
        log_error("%s\n", text.c_str());
        a.fail.code = status_code;
        a.fail.detail = msg;
        track.TrackOrderState(a.step, ServerRespFailed, &a.fail);
        record->session_id.clear();
        return -1;
    }
    record->service_answered = true;
    if (status_code == 0) {
        delete_record(a.file_path.c_str());
        log_info("try upload file=%s succ.\n", a.file_path.c_str());
        return 0;
    }
    a.response_headers.clear();
    a.response_body.clear();
    if (!running) return 1;
    return GO_ON;
}

int uploader::send_chunk(resume_record* record, upload_attempt& a, long& status) {
    // A zero-length chunk still goes out (the service answers it with completion).
    curl_easy_setopt(a.curl.get(), CURLOPT_URL, record->url.c_str());
    curl_easy_setopt(a.curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(a.length));
    curl_easy_setopt(a.curl.get(), CURLOPT_POSTFIELDS, a.buffer.data());
    const CURLcode code = retry_dns_resolve(a.curl.get(), record->url, 3);
    if (attempt_interrupted || (code == CURLE_ABORTED_BY_CALLBACK && !running)) return 1;
    if (code != CURLE_OK) {
        perform_curl_failed(code, a.step, a.fail, record);
        if (!is_unreachable(code)) {
            record->unreachable_in_row = 0;
        } else if (++record->unreachable_in_row >= MAX_UNREACHABLE_IN_ROW) {
            // The node that holds the session's bytes may be gone for good (the service moved,
            // a node was retired): the file starts again through the configured addresses.
            log_error("file=%s: the session's address was unreachable %d times in a row, session dropped\n",
                      a.file_path.c_str(), record->unreachable_in_row);
            record->unreachable_in_row = 0;
            reset_record(record);
        }
        return -1;
    }
    record->unreachable_in_row = 0;
    status = 0;
    curl_easy_getinfo(a.curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return GO_ON;
}

int uploader::take_held_range(resume_record* record, upload_attempt& a) {
    record->chunk_acked = true;
    std::string held = a.response_body.substr(0, a.response_body.find(','));
    unsigned first = 0, last = 0, total = 0;
    const int parsed = get_content_range(held, first, last, total);
    // A last byte at or past the end would move the offset beyond the file.
    if (parsed != 0 || total != a.file_size || last >= a.file_size) {
        char text[96];
        snprintf(text, sizeof(text), ", ret_size=%u, file_size=%d", total, record->file_size);
        a.fail.code = -1;
        a.fail.detail = "get content range failed, body: " + answer_excerpt(held) + text;
        log_error("%s\n", a.fail.detail.c_str());
        track.TrackOrderState(a.step, ServerRespFailed, &a.fail);
        return -1;
    }
    record->service_answered = true;
    const uint32_t next_offset = last + 1;
    // What the service now holds of this chunk is the part below its answer.
    if (next_offset > a.offset)
        record->sent_digest.update(a.buffer.data(), std::min<uint32_t>(a.length, next_offset - a.offset));
    // Real progress: the held range passes the attempt's highest mark by a fair share of the
    // chunk; less (a byte per answer) is a service that takes nothing worth sending for.
    const uint32_t needed = std::max<uint32_t>(1, a.length / PROGRESS_SHARE_DIVISOR);
    const bool advanced = next_offset >= a.held_mark && next_offset - a.held_mark >= needed;
    a.held_mark = std::max(a.held_mark, next_offset);
    // New ground for the session (not bytes held before and lost, nor a range going back and
    // forth across attempts): only that restarts the back-off.
    const bool new_ground = next_offset > record->held_high && next_offset - record->held_high >= needed;
    record->held_high = std::max(record->held_high, next_offset);
    if (advanced) {
        a.stalled_answers = 0;
    } else if (++a.stalled_answers >= MAX_STALLED_ANSWERS) {
        char text[160];
        snprintf(text, sizeof(text),
                 "the service held range does not advance: %d answers in a row, body: ", a.stalled_answers);
        a.fail.code = -1;
        a.fail.detail = text + answer_excerpt(held);
        log_error("%s\n", a.fail.detail.c_str());
        track.TrackOrderState(a.step, ServerRespFailed, &a.fail);
        // The session stays: the next attempt asks again where to go on, after the back-off,
        // which grows: answers that take nothing are a fault of the service, not a one-off.
        record->service_answered = false;
        return -1;
    }
    const int64_t now = steady_ms();
    const int64_t speed = static_cast<int64_t>(a.length) * 1000 / (now - a.chunk_start + 10);
    const int rate = static_cast<int>(speed / 1024);
    const long long total_time = (now - a.upload_start) / 1000;
    // 100 means complete and comes only after the 200 (from the worker): a host may delete
    // the file at 100, and the final request can still fail and need it again.
    const int ratio = std::min(99, static_cast<int>(next_offset * 100.0 / a.file_size));
    log_info(
        "upload partly succ. uploaded offset: %u, return next offset: %u, uploaded size: %u, "
        "file_size: "
        "%d, responsedata: %s, rate: %d kb/s, total_spend_time: %lld\n",
        a.offset, next_offset, a.length, record->file_size, answer_excerpt(held).c_str(), rate, total_time);
    a.succ.total_time = static_cast<int32_t>(total_time);
    a.succ.speed = static_cast<int32_t>(speed);
    a.succ.file_size = record->file_size;
    a.succ.ratio = ratio;
    track.TrackOrderState(a.step, UploadPartlySucc, &a.succ);
    report_progress(a.file_path.c_str(), ratio);
    record->offset = next_offset;

    if (!a.session_confirmed) {
        store_session(record, a);
        a.session_confirmed = true;
    }
    a.response_headers.clear();
    a.response_body.clear();
    // Only an answer that holds more than the session ever held restarts the back-off.
    if (new_ground) {
        record->wait_ticks = TICKS_AFTER_PROGRESS;
        record->retry_ticks = TICKS_AFTER_PROGRESS;
        record->isolated_failures = 0;
    }
    // Taking in a request may drop this very record: from here on it is not touched.
    if (check_upload_params() != 0) return 1;
    if (check_cancel_request(a.file_path.c_str())) return 1;
    if (!running) return 1;
    return GO_ON;
}

void uploader::store_session(resume_record* record, upload_attempt& a) {
    // The address that answered is where a restarted engine resumes this session.
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(a.curl.get(), CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(a.curl.get(), CURLINFO_PRIMARY_PORT, &port);
    const std::string stored_url = stored_session_url(record->url, ip ? ip : "", port);
    sql_statement update(db, "UPDATE upload_resume SET session_id=?, token=?, url=? WHERE file_path=?;");
    update.bind_text(1, record->session_id);
    update.bind_text(2, record->token);
    update.bind_text(3, stored_url);
    update.bind_text(4, a.file_path);
    update.step();
}

int uploader::finish_upload(resume_record* record, upload_attempt& a) {
    // Only the service's answer to the chunk that ends at the file's last byte completes it, and
    // a range in that answer must be the whole file: anything else answering 200 (a captive
    // portal, a proxy's page) has not stored it.
    const held_claim claim = completion_claim(a.response_body, a.file_size);
    const char* why = nullptr;
    if (is_web_page(a.response_headers, a.response_body))
        why = "a 200 answer that is a web page";
    else if (a.end != a.file_size)
        why = "a 200 answer to a chunk that does not end the file";
    else if (claim == held_claim::other)
        why = "a 200 answer whose range is not the whole file";
    if (why) {
        a.fail.code = -1;
        a.fail.detail = std::string(why) + " (bytes " + std::to_string(a.offset) + "-" +
                        std::to_string(static_cast<int64_t>(a.end) - 1) + "/" + std::to_string(a.file_size) +
                        "), body: " + answer_excerpt(a.response_body);
        log_error("file=%s: %s\n", a.file_path.c_str(), a.fail.detail.c_str());
        track.TrackOrderState(a.step, ServerRespFailed, &a.fail);
        if (claim == held_claim::whole_file && a.end != a.file_size) {
            // The service names the whole file as held (a session completed just before a
            // restart): a fresh session's try_upload, a JSON answer, says whether it holds it.
            reset_record(record);
            return -1;
        }
        // The session stays: the real service may still hold its bytes.
        record->service_answered = false;
        return -1;
    }
    // Empty, or the whole file's range: the service's own word that it holds the file. Any other
    // text is a completion of some peer's words, which the host confirms through the metadata
    // query before it counts the file as held.
    record->completion_unconfirmed = claim != held_claim::whole_file && !is_blank(a.response_body);
    delete_record(a.file_path.c_str());
    const int64_t now = steady_ms();
    const long long total_time = (now - a.upload_start) / 1000;
    log_info("upload file succeed for %s, spend_time: %lld, upload size: %u%s\n", a.file_path.c_str(),
             total_time, a.length, record->completion_unconfirmed ? ", to be confirmed by the metadata query" : "");
    a.succ.total_time = static_cast<int32_t>(total_time);
    a.succ.speed = static_cast<int32_t>(static_cast<int64_t>(a.length) * 1000 / (now - a.chunk_start + 10));
    a.succ.file_size = record->file_size;
    a.succ.ratio = 100;
    track.TrackOrderState(a.step, UploadSucc, &a.succ);
    return 0;
}

int uploader::refuse_answer(resume_record* record, upload_attempt& a, long status) {
    // An error page may be large: the log takes its start.
    std::string text = "http return status code: " + std::to_string(status) + ", the whole header: " +
                       answer_excerpt(a.response_headers) + ", body: " + answer_excerpt(a.response_body);
    log_error("%s\n", text.c_str());
    a.fail.code = static_cast<int32_t>(status);
    a.fail.detail = std::move(text);
    track.TrackOrderState(a.step, ServerRespFailed, &a.fail);
    reset_record(record);
    record->retry_after_s = answer_retry_after(status, a.response_headers);
    // A refusal of a session this attempt fetched is about the file; one of an older session may
    // only mean the service forgot it, and the next attempt starts with a fresh one.
    record->refused = a.fresh_credential && is_refusal(status);
    return -1;
}
