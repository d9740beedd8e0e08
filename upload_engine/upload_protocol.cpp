// Chunked, resumable upload of one queued file: credential, try_upload, a probe chunk,
// then full chunks, with the service deciding where each next chunk starts.
#include <rapidjson/document.h>

#include <algorithm>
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

// Whether the body of a 200 leaves its completion standing. The service's 200 names the range it
// holds; a body that begins like one must be exactly 0-(size-1)/size. A body without a range
// (the service may send none) is no evidence either way; the request it answers decides.
bool completion_body_covers(const std::string& body, uint32_t file_size) {
    std::string text = body.substr(0, body.find(','));
    const size_t first_char = text.find_first_not_of(" \t\r\n");
    if (first_char == std::string::npos || text[first_char] < '0' || text[first_char] > '9') return true;
    text = text.substr(first_char, text.find_last_not_of(" \t\r\n") + 1 - first_char);
    const size_t dash = text.find('-');
    const size_t slash = text.find('/');
    uint64_t first = 0, last = 0, total = 0;
    if (dash == std::string::npos || slash == std::string::npos || slash < dash ||
        !strict_number(text.substr(0, dash), first) ||
        !strict_number(text.substr(dash + 1, slash - dash - 1), last) ||
        !strict_number(text.substr(slash + 1), total))
        return false;
    return first == 0 && total == file_size && last + 1 == file_size;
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

int uploader::upload_file(resume_record* record) {
    // Preparation.
    const std::string file_path = record->file_path;
    const std::string file_name = file_name_of(file_path);
    header_list ext;
    if (!fits_header_line(file_name) || !parse_ext_headers(record->ext_headers, ext)) {
        log_error("file name or ext_headers of file=%s cannot form request headers, upload skipped\n",
                  file_path.c_str());
        return -1;
    }
    const TrackStep step = atoi(find_header(ext, "X-Track-Step")->c_str());
    const std::pair<const char*, std::string> defaults[] = {
        {"X-Key-Biz", "default"},     {"X-Key-Uid", "0"},       {"X-Key-Order-Id", "0"},
        {"X-Key-Filekey", file_name}, {"X-Key-Telephone", "0"},
    };
    for (const auto& d : defaults)
        if (!find_header(ext, d.first)) ext.emplace_back(d.first, d.second);
    const std::string biz = *find_header(ext, "X-Key-Biz");
    const std::string uid = *find_header(ext, "X-Key-Uid");
    const std::string order_id = *find_header(ext, "X-Key-Order-Id");
    const std::string file_key = *find_header(ext, "X-Key-Filekey");
    track.uid = static_cast<uint32_t>(atoi(uid.c_str()));
    track.order_id = order_id;

    const std::string upload_key = biz + "_" + uid + "_" + order_id + "_" + file_key;
    TrackMarkUploadSuccData succ;
    succ.file_name = upload_key.c_str();
    TrackMarkUploadFailData fail;
    fail.file_name = upload_key.c_str();

    // The file is opened first: what is sent must be the content that was digested, and a file
    // that is no longer that content (written, appended, replaced) is digested again before
    // anything goes out, dropping a session that belongs to the old content.
    file_ptr file = open_regular_file(file_path.c_str());
    if (!file) {
        log_error("open file %s for upload failed\n", file_path.c_str());
        return -2;
    }
    file_identity opened;
    if (!opened_file_identity(file.get(), opened) || !record->content_identity.known() ||
        opened != record->content_identity) {
        bool restarted = false;
        if (redigest_record(record, file.get(), false, restarted) != 0) return -1;
    }

    attempt_scope attempt(*this, file_path);
    bool session_confirmed = !record->session_id.empty();
    // Whether this attempt's requests carry a credential fetched by this very attempt: a refusal
    // of those is the service's word on the file, not on an old session.
    const bool fresh_credential = !session_confirmed;
    if (!session_confirmed) {
        std::string credit;
        long credential_status = 0;
        const int got = getca(credit, fail, &record->retry_after_s, &credential_status);
        // A request or cancel taken in meanwhile may have removed this record.
        if (attempt_must_stop()) return 1;
        if (got != 0) {
            record->refused = is_refusal(credential_status);
            track.TrackOrderState(step, GetCaFailed, &fail);
            return -1;
        }
        if (!parse_credential(credit, record->session_id, record->token)) {
            fail.code = -3;
            fail.detail = "the credential text is malformed";
            log_error("credential for file=%s is malformed\n", file_path.c_str());
            track.TrackOrderState(step, GetCaFailed, &fail);
            return -1;
        }
        record->service_answered = true;
    }
    if (record->url.empty()) record->url = uploader_url;

    const int64_t client_ts = epoch_ms();
    const std::string fixed_lines[] = {
        "Session-Id: " + record->session_id,
        "X-Token: " + record->token,
        "Content-Disposition: attachment; filename=\"" + file_name + "\"",
        "X-Client-Ts: " + std::to_string(client_ts),
        "X-File-Md5: " + MD5::md5(record->md5 + file_key),
        "X-Sdk-Version: " + std::to_string(MAJOR_VERSION) + "_" + std::to_string(MINOR_VERSION) + "_" +
            std::to_string(REVISION_VERSION),
    };

    // libcurl drops a "name: " line with nothing after the colon; "name;" is how it sends a
    // header whose value is empty, so every member still reaches the service.
    std::vector<std::string> ext_lines;
    ext_lines.reserve(ext.size());
    for (const auto& h : ext) ext_lines.push_back(h.second.empty() ? h.first + ";" : h.first + ": " + h.second);

    curl_easy_ptr curl(curl_easy_init());
    if (!curl) {
        log_error("curl_easy_init failed for file=%s\n", file_path.c_str());
        return -1;
    }
    allow_http_only(curl.get());
    const int64_t upload_start = steady_ms();
    std::vector<char> buffer(static_cast<size_t>(chunk_size));
    const uint32_t file_size = static_cast<uint32_t>(record->file_size);
    std::string response_headers;
    std::string response_body;
    // Highest next offset the service has named in this attempt, and how many 201 answers in a
    // row did not take the chunk they answered: a service that keeps acknowledging without
    // holding more must not keep the worker sending.
    uint32_t held_mark = record->offset;
    int stalled_answers = 0;

    for (;;) {
        // Chunk bounds: a small probe until the service acknowledged a chunk of this session.
        uint64_t base = file_size;
        if (file_size > static_cast<uint32_t>(chunk_size))
            base = record->chunk_acked ? static_cast<uint32_t>(chunk_size) : PROBE_CHUNK_SIZE;
        if (base > buffer.size()) base = buffer.size();
        const uint32_t offset = record->offset;
        const uint32_t end = offset + base > file_size ? file_size : static_cast<uint32_t>(offset + base);
        const uint32_t length = end - offset;

        if (!digest_held_bytes(record, file.get(), offset, buffer, bytes_digested_unsent)) {
            log_error("read file %s before offset %u failed\n", file_path.c_str(), offset);
            return -1;
        }
        if (length > 0) {
            if (fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0 ||
                fread(buffer.data(), 1, length, file.get()) != length) {
                log_error("read file %s at offset %u failed\n", file_path.c_str(), offset);
                return -1;
            }
        }
        if (end == file_size && record->sent_digest.hex_with(buffer.data(), length) != record->md5) {
            // The chunk that would complete the file: the service is to hold exactly the content
            // announced, so a file that changed under the upload is digested again and starts over.
            bool restarted = false;
            fail.code = -1;
            fail.detail = "the bytes read for upload differ from the digested content";
            track.TrackOrderState(step, ServerRespFailed, &fail);
            redigest_record(record, file.get(), true, restarted);
            return -1;
        }

        slist_builder headers;
        bool built = true;
        for (const std::string& line : fixed_lines) built = built && headers.append(line);
        char range[96];
        snprintf(range, sizeof(range), "X-Content-Range: bytes %u-%u/%d", offset, end - 1, record->file_size);
        built = built && headers.append(range);
        built = built && headers.append("Content-Type: application/octet-stream");
        for (const std::string& line : ext_lines) built = built && headers.append(line);
        if (!built) {
            log_error("build request headers for file=%s failed\n", file_path.c_str());
            return -1;
        }
        watch_transfer(curl.get());
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, REQUEST_TIMEOUT_S);
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, write_header);
        curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &response_headers);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_data);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response_body);
        const int64_t chunk_start = steady_ms();

        if (!session_confirmed) {
            std::string try_url = fileservice_url + "/try_upload";
            curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(curl.get(), CURLOPT_URL, try_url.c_str());
            const CURLcode code = retry_dns_resolve(curl.get(), try_url, 2);
            if (attempt_interrupted || (code == CURLE_ABORTED_BY_CALLBACK && !running)) return 1;
            if (code != CURLE_OK) {
                record->session_id.clear();
                perform_curl_failed(code, step, fail, record);
                return -1;
            }
            long status = 0;
            curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
            if (status != 200) {
                fail.code = static_cast<int32_t>(status);
                fail.detail = "try upload failed with http status: " + std::to_string(status);
                log_error("%s\n", fail.detail.c_str());
                track.TrackOrderState(step, ServerRespFailed, &fail);
                record->session_id.clear();
                record->retry_after_s = answer_retry_after(status, response_headers);
                record->refused = is_refusal(status);
                return -1;
            }
            log_info("get response succ: %s.\n", answer_excerpt(response_body).c_str());
            int status_code = 0;
            std::string msg;
            if (!parse_status_answer(response_body, status_code, msg)) {
                fail.code = -1;
                fail.detail = "try upload answer is malformed";
                log_error("%s\n", fail.detail.c_str());
                track.TrackOrderState(step, ServerRespFailed, &fail);
                record->session_id.clear();
                return -1;
            }
            if (status_code < 0) {
                const std::string text = "try upload failed, status: " + std::to_string(status_code) +
                                         ", msg: " + answer_excerpt(msg) + "\n";
                log_error("%s\n", text.c_str());
                fail.code = status_code;
                fail.detail = msg;
                track.TrackOrderState(step, ServerRespFailed, &fail);
                record->session_id.clear();
                return -1;
            }
            record->service_answered = true;
            if (status_code == 0) {
                delete_record(file_path.c_str());
                log_info("try upload file=%s succ.\n", file_path.c_str());
                return 0;
            }
            response_headers.clear();
            response_body.clear();
            if (!running) return 1;
        }

        // Chunk request; a zero-length chunk still goes out (the service answers it with completion).
        curl_easy_setopt(curl.get(), CURLOPT_URL, record->url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, buffer.data());
        const CURLcode code = retry_dns_resolve(curl.get(), record->url, 3);
        if (attempt_interrupted || (code == CURLE_ABORTED_BY_CALLBACK && !running)) return 1;
        if (code != CURLE_OK) {
            perform_curl_failed(code, step, fail, record);
            if (!is_unreachable(code)) {
                record->unreachable_in_row = 0;
            } else if (++record->unreachable_in_row >= MAX_UNREACHABLE_IN_ROW) {
                // The node that holds the session's bytes may be gone for good (the service moved,
                // a node was retired): the file starts again through the configured addresses.
                log_error("file=%s: the session's address was unreachable %d times in a row, session dropped\n",
                          file_path.c_str(), record->unreachable_in_row);
                record->unreachable_in_row = 0;
                reset_record(record);
            }
            return -1;
        }
        record->unreachable_in_row = 0;
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);

        if (status == 201) {
            record->chunk_acked = true;
            std::string held = response_body.substr(0, response_body.find(','));
            unsigned first = 0, last = 0, total = 0;
            const int parsed = get_content_range(held, first, last, total);
            // A last byte at or past the end would move the offset beyond the file.
            if (parsed != 0 || total != file_size || last >= file_size) {
                char text[96];
                snprintf(text, sizeof(text), ", ret_size=%u, file_size=%d", total, record->file_size);
                fail.code = -1;
                fail.detail = "get content range failed, body: " + answer_excerpt(held) + text;
                log_error("%s\n", fail.detail.c_str());
                track.TrackOrderState(step, ServerRespFailed, &fail);
                return -1;
            }
            record->service_answered = true;
            const uint32_t next_offset = last + 1;
            // What the service now holds of this chunk is the part below its answer.
            if (next_offset > offset)
                record->sent_digest.update(buffer.data(), std::min<uint32_t>(length, next_offset - offset));
            // Real progress: the held range passes the attempt's highest mark by a fair share of
            // the chunk; less (a byte per answer) is a service that takes nothing worth sending for.
            const uint32_t needed = std::max<uint32_t>(1, length / PROGRESS_SHARE_DIVISOR);
            const bool advanced = next_offset >= held_mark && next_offset - held_mark >= needed;
            held_mark = std::max(held_mark, next_offset);
            if (advanced) {
                stalled_answers = 0;
            } else if (++stalled_answers >= MAX_STALLED_ANSWERS) {
                char text[160];
                snprintf(
                    text, sizeof(text),
                    "the service held range does not advance: %d answers in a row, body: ", stalled_answers);
                fail.code = -1;
                fail.detail = text + answer_excerpt(held);
                log_error("%s\n", fail.detail.c_str());
                track.TrackOrderState(step, ServerRespFailed, &fail);
                // The session stays: the next attempt asks again where to go on, after the back-off,
                // which grows: answers that take nothing are a fault of the service, not a one-off.
                record->service_answered = false;
                return -1;
            }
            const int64_t now = steady_ms();
            const int64_t speed = static_cast<int64_t>(length) * 1000 / (now - chunk_start + 10);
            const int rate = static_cast<int>(speed / 1024);
            const long long total_time = (now - upload_start) / 1000;
            // 100 means complete and comes only after the 200 (from the worker): a host may delete
            // the file at 100, and the final request can still fail and need it again.
            const int ratio = std::min(99, static_cast<int>(next_offset * 100.0 / file_size));
            log_info(
                "upload partly succ. uploaded offset: %u, return next offset: %u, uploaded size: %u, "
                "file_size: "
                "%d, responsedata: %s, rate: %d kb/s, total_spend_time: %lld\n",
                offset, next_offset, length, record->file_size, answer_excerpt(held).c_str(), rate, total_time);
            succ.total_time = static_cast<int32_t>(total_time);
            succ.speed = static_cast<int32_t>(speed);
            succ.file_size = record->file_size;
            succ.ratio = ratio;
            track.TrackOrderState(step, UploadPartlySucc, &succ);
            report_progress(file_path.c_str(), ratio);
            record->offset = next_offset;

            if (!session_confirmed) {
                // The address that answered is where a restarted engine resumes this session.
                char* ip = nullptr;
                long port = 0;
                curl_easy_getinfo(curl.get(), CURLINFO_PRIMARY_IP, &ip);
                curl_easy_getinfo(curl.get(), CURLINFO_PRIMARY_PORT, &port);
                const std::string stored_url = stored_session_url(record->url, ip ? ip : "", port);
                sql_statement update(
                    db, "UPDATE upload_resume SET session_id=?, token=?, url=? WHERE file_path=?;");
                update.bind_text(1, record->session_id);
                update.bind_text(2, record->token);
                update.bind_text(3, stored_url);
                update.bind_text(4, file_path);
                update.step();
                session_confirmed = true;
            }
            response_headers.clear();
            response_body.clear();
            // Only an answer that holds more counts as progress and restarts the back-off.
            if (advanced) {
                record->wait_ticks = TICKS_AFTER_PROGRESS;
                record->retry_ticks = TICKS_AFTER_PROGRESS;
                record->isolated_failures = 0;
            }
            // Taking in a request may drop this very record: from here on it is not touched.
            if (check_upload_params() != 0) return 1;
            if (check_cancel_request(file_path.c_str())) return 1;
            if (!running) return 1;
            continue;
        }

        if (status == 200) {
            // Only the service's answer to the chunk that ends at the file's last byte completes
            // it, and a range in that answer must be the whole file: anything else answering 200
            // (a captive portal, a proxy's page) has not stored it.
            const char* why = nullptr;
            if (end != file_size)
                why = "a 200 answer to a chunk that does not end the file";
            else if (!completion_body_covers(response_body, file_size))
                why = "a 200 answer whose range is not the whole file";
            if (why) {
                fail.code = -1;
                fail.detail = std::string(why) + " (bytes " + std::to_string(offset) + "-" +
                              std::to_string(static_cast<int64_t>(end) - 1) + "/" + std::to_string(file_size) +
                              "), body: " + answer_excerpt(response_body);
                log_error("file=%s: %s\n", file_path.c_str(), fail.detail.c_str());
                track.TrackOrderState(step, ServerRespFailed, &fail);
                // The session stays: the real service may still hold its bytes.
                record->service_answered = false;
                return -1;
            }
            delete_record(file_path.c_str());
            const int64_t now = steady_ms();
            const long long total_time = (now - upload_start) / 1000;
            log_info("upload file succeed for %s, spend_time: %lld, upload size: %u\n", file_path.c_str(),
                     total_time, length);
            succ.total_time = static_cast<int32_t>(total_time);
            succ.speed = static_cast<int32_t>(static_cast<int64_t>(length) * 1000 / (now - chunk_start + 10));
            succ.file_size = record->file_size;
            succ.ratio = 100;
            track.TrackOrderState(step, UploadSucc, &succ);
            return 0;
        }

        // An error page may be large: the log takes its start.
        std::string text = "http return status code: " + std::to_string(status) +
                           ", the whole header: " + answer_excerpt(response_headers) +
                           ", body: " + answer_excerpt(response_body);
        log_error("%s\n", text.c_str());
        fail.code = static_cast<int32_t>(status);
        fail.detail = std::move(text);
        track.TrackOrderState(step, ServerRespFailed, &fail);
        reset_record(record);
        record->retry_after_s = answer_retry_after(status, response_headers);
        // A refusal of a session this attempt fetched is about the file; one of an older session
        // may only mean the service forgot it, and the next attempt starts with a fresh one.
        record->refused = fresh_credential && is_refusal(status);
        return -1;
    }
}
