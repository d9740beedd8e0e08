/*
 * Answers the file service's requests. install registers catch-all routes that all lead to handle,
 * which numbers each request, decides whether an injected fault applies, reads the body and then
 * either injects the fault or dispatches to the upload API (ask_auth, try_upload, upload,
 * fetch_meta) or to file serving. Uploads authenticate against storage_, bind a session to one
 * file, write chunks at their offsets and answer with the prefix held from byte 0; completed files
 * are served back under /stored/. serve_file streams files through content providers that can give
 * a byte range or cut, pad or trickle the body. Each request is logged through log_request under
 * its own mutex, and fault picking has a separate mutex.
 */
#include "Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Json.h"

namespace fs = std::filesystem;

namespace file_service {

namespace {

// Bodies of non-upload requests are kept up to this size; fetch_meta answers 413 when more bytes
// arrived.
constexpr std::size_t MAX_JSON_BODY = 1 << 20;
// Upload bytes collect in memory until this much is pending and then go to the data file in one
// positioned write.
constexpr std::size_t WRITE_BLOCK = 1 << 20;
// upload answers 416 for any total above this.
constexpr std::uint64_t MAX_TOTAL = 0xFFFFFFFFull;  // offsets are 32-bit on the client
const char* const JSON_TYPE = "application/json";

// Owns a file descriptor.
class Fd {
public:
    // -1 means no descriptor; the destructor closes only values of 0 or more, and copying is
    // deleted so each descriptor is closed once.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads text[begin, end) as unsigned decimal digits; an empty span, any non-digit or more than 19
// digits gives false, and the 19-digit limit keeps the value below 2^64 so out never wraps. "1024"
// gives 1024.
bool parse_decimal(const std::string& text, std::size_t begin, std::size_t end, std::uint64_t& out) {
    if (begin >= end || end - begin > 19) return false;
    out = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

// Formats "first-last/total", for example 0, 1023 and 4096 give "0-1023/4096", the body of
// upload's 200 and 201 answers.
std::string range_text(std::uint64_t first, std::uint64_t last, std::uint64_t total) {
    return std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
}

// File name from `attachment; filename="name"`.
std::string disposition_file_name(const std::string& value) {
    // For `attachment; filename="a b.txt"` the quoted form yields `a b.txt`, and an unclosed quote
    // runs to the end; an unquoted value stops at the next ';'. Without the marker the name is
    // empty, which upload replaces.
    const std::string marker = "filename=";
    auto pos = value.find(marker);
    if (pos == std::string::npos) return {};
    std::string name = value.substr(pos + marker.size());
    if (!name.empty() && name.front() == '"') {
        auto close = name.find('"', 1);
        name = name.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        auto semi = name.find(';');
        if (semi != std::string::npos) name.resize(semi);
    }
    return name;
}

// Request headers worth keeping beside a finished file: never the session's secrets, nor the
// connection facts the HTTP library adds as pseudo headers.
HeaderList storable_headers(const httplib::Request& req) {
    // Names are compared without regard to case; every other header is kept with its value, in the
    // order the request's header map holds them.
    static const char* const skipped[] = {"Session-Id",  "X-Token",    "REMOTE_ADDR",
                                          "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};
    HeaderList out;
    for (const auto& h : req.headers) {
        bool skip = false;
        for (const char* name : skipped) skip = skip || strcasecmp(h.first.c_str(), name) == 0;
        if (!skip) out.emplace_back(h.first, h.second);
    }
    return out;
}

void set_json(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, JSON_TYPE);
}

void set_text(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "text/plain");
}

// Only these four exact paths are the API; every other path, including /stored/..., counts as
// static for fault scoping and dispatch.
bool is_api_path(const std::string& path) {
    return path == "/ask_auth" || path == "/try_upload" || path == "/upload" || path == "/fetch_meta";
}

// Percent-encodes every byte except letters, digits and -_.~, so "a b.txt" becomes "a%20b.txt";
// fetch_meta uses it for the file-name segment of its URLs.
std::string url_encode_segment(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

// Compares a socket address with the textual address and port the HTTP library gave the request;
// address families other than IPv4 and IPv6 never match.
bool same_address(const sockaddr_storage& a, const std::string& ip, int port) {
    char text[INET6_ADDRSTRLEN] = {0};
    int p = -1;
    if (a.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        p = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        p = ntohs(in6->sin6_port);
    } else {
        return false;
    }
    return p == port && ip == text;
}

}  // namespace

// Accepts "bytes FIRST-LAST/TOTAL" with plain decimal numbers, so "bytes 0-1023/4096" gives 0,
// 1023 and 4096; spaces, signs and "*" are refused, and checking the order of the values is left
// to the caller.
bool parse_content_range(const std::string& text, std::uint64_t& first, std::uint64_t& last,
                         std::uint64_t& total) {
    const std::string prefix = "bytes ";
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    const auto dash = text.find('-', prefix.size());
    if (dash == std::string::npos) return false;
    const auto slash = text.find('/', dash + 1);
    if (slash == std::string::npos) return false;
    return parse_decimal(text, prefix.size(), dash, first) && parse_decimal(text, dash + 1, slash, last) &&
           parse_decimal(text, slash + 1, text.size(), total);
}

// Scans descriptors from 3 up to the process limit, capped at 65536 (4096 when the limit is
// unknown), for the socket whose local and peer addresses equal the request's. shutdown without
// close ends the connection for the client, while the descriptor stays open for its owner, who
// still closes it. Returns false when no socket matches.
bool drop_connection(const httplib::Request& req) {
    // The HTTP library keeps the socket to itself; find it by the two ends of the connection.
    const long max_fd = sysconf(_SC_OPEN_MAX) > 0 ? std::min<long>(sysconf(_SC_OPEN_MAX), 65536) : 4096;
    for (int fd = 3; fd < max_fd; ++fd) {
        sockaddr_storage local{}, peer{};
        socklen_t local_size = sizeof local, peer_size = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
        if (same_address(local, req.local_addr, req.local_port) &&
            same_address(peer, req.remote_addr, req.remote_port)) {
            ::shutdown(fd, SHUT_RDWR);
            return true;
        }
    }
    return false;
}

// The random engine is seeded from the options, so the same --seed repeats the same sequence of
// fault draws.
Service::Service(Options options) : options_(std::move(options)), rng_(options_.seed) {}

// Closes the request log only if init opened it.
Service::~Service() {
    if (log_file_) std::fclose(log_file_);
}

// Runs in order: the key and storage first, because issuing a credential needs storage_, then the
// static folder, the credential file and the request log. Any failure returns false with error
// set; api_enabled_ becomes true only once both the key and the storage are ready.
bool Service::init(std::string& error) {
    if (!options_.storage.empty()) {
        if (!read_key_file(options_.key_file, key_, error)) return false;
        if (!storage_.open(options_.storage, error)) return false;
        api_enabled_ = true;
    }
    if (!options_.static_dir.empty()) {
        std::error_code ec;
        // serve_static compares every resolved path against this canonical root.
        static_root_ = fs::canonical(options_.static_dir, ec).string();
        if (ec || !fs::is_directory(static_root_)) {
            error = "static folder not found: " + options_.static_dir + ": " +
                    (ec ? ec.message() : std::string("not a directory"));
            return false;
        }
    }
    if (!options_.issue_credential.empty()) {
        // For clients that cannot derive X-Token themselves (a plain curl upload in a benchmark).
        std::string session_id, token;
        if (!storage_.create_session(session_id, token, error)) return false;
        const std::string credential = JsonWriter()
                                           .begin_object()
                                           .field("session_id", session_id)
                                           .field("token", token)
                                           .end_object()
                                           .str();
        // The file is created or truncated with mode 0600, and errno is saved before close so that
        // a close cannot replace the error of the write.
        const int fd = ::open(options_.issue_credential.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const bool written = fd >= 0 && ::write(fd, credential.data(), credential.size()) ==
                                            static_cast<ssize_t>(credential.size());
        const int write_errno = errno;
        if (fd >= 0) ::close(fd);
        if (!written) {
            error = "cannot write the credential to " + options_.issue_credential + ": " +
                    (write_errno != 0 ? std::strerror(write_errno) : "short write");
            return false;
        }
    }
    if (!options_.request_log.empty()) {
        // Opened for appending, so successive runs add to an existing log.
        log_file_ = std::fopen(options_.request_log.c_str(), "a");
        if (!log_file_) {
            error = "cannot open request log " + options_.request_log + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Sets up the library's server before it listens: a pool of 16 worker threads, keep-alive limits,
// socket options and catch-all routes for GET and POST, all of which end in handle.
void Service::install(httplib::Server& server) {
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // A drop must reach the client as a closed connection; on a reused connection the client
    // would quietly send the request again.
    const bool drops = options_.drop_every > 0 || options_.drop_rate > 0.0 || !options_.drop_at.empty();
    // Otherwise a connection serves many requests (the library's default of 5 would make an
    // upload open a new connection every fifth chunk).
    server.set_keep_alive_max_count(!options_.keep_alive || drops ? 1 : 10000);
    // A kept-alive connection that waits 3 seconds without a new request is closed.
    server.set_keep_alive_timeout(3);
    // The library's default also sets SO_REUSEPORT, which lets a second service (a stale one, or
    // another build's test) share a fixed port and take half of its connections. Only
    // SO_REUSEADDR: a busy port is an error, a port left in TIME_WAIT by a restart is not.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Headers and body go out in separate writes; without this a reused connection waits for
    // the peer's delayed acknowledgement on every answer.
    server.set_tcp_nodelay(true);
    // GET routes have no streaming reader, so handle then works from req.body.
    server.Get(R"(/.*)",
               [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
    // POST is registered in both forms: the ContentReader form streams the body, and the plain
    // form passes a null reader.
    server.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) { handle(req, res, &reader); });
    server.Post(R"(/.*)",
                [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
}

// Path scope matches one exact path, whether it is an API path or a static one; the final return
// covers only values outside the enum.
bool Service::in_fault_scope(const std::string& path, bool api) const {
    switch (options_.fault_scope) {
        case FaultScope::Path:
            return path == options_.fault_path;
        case FaultScope::Api:
            return api;
        case FaultScope::Static:
            return !api;
        case FaultScope::All:
            return true;
    }
    return false;
}

// True inside the window [after, after + for) measured from started_; --unavailable-after 10
// --unavailable-for 5 gives 503 answers from 10 s up to 15 s after the start, and a length of 0
// turns the window off.
bool Service::unavailable_now() const {
    if (options_.unavailable_for_s <= 0) return false;
    const auto since = std::chrono::steady_clock::now() - started_;
    return since >= std::chrono::seconds(options_.unavailable_after_s) &&
           since < std::chrono::seconds(options_.unavailable_after_s + options_.unavailable_for_s);
}

// Numbers in-scope requests from 1 and picks their fault under fault_mutex_, so the counter and
// the draws stay in step across worker threads. Precedence: listed drops, listed failures,
// drop_every, fail_every, drop rate, fail rate; with drop_every 3 and fail_every 2, request 6 is
// dropped and request 4 fails.
Service::Fault Service::pick_fault() {
    std::lock_guard<std::mutex> lock(fault_mutex_);
    const std::uint64_t n = ++fault_counter_;
    // Both draws happen on every request so that a seed gives the same sequence whatever the rates.
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double drop_draw = uniform(rng_);
    const double fail_draw = uniform(rng_);
    auto listed = [n](const std::vector<std::uint64_t>& list) {
        return std::find(list.begin(), list.end(), n) != list.end();
    };
    if (listed(options_.drop_at)) return Fault::Drop;
    if (listed(options_.fail_at)) return Fault::Fail;
    if (options_.drop_every > 0 && n % static_cast<std::uint64_t>(options_.drop_every) == 0)
        return Fault::Drop;
    if (options_.fail_every > 0 && n % static_cast<std::uint64_t>(options_.fail_every) == 0)
        return Fault::Fail;
    if (drop_draw < options_.drop_rate) return Fault::Drop;
    if (fail_draw < options_.fail_rate) return Fault::Fail;
    return Fault::None;
}

// Each request gets the next seq_ and a log entry, then a fault choice, the optional delay, a body
// read, and finally either the injected fault or normal dispatch.
void Service::handle(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* reader) {
    RequestEntry entry;
    entry.seq = ++seq_;
    entry.port = req.local_port;
    entry.method = req.method;
    entry.path = req.path;
    entry.range = req.get_header_value("X-Content-Range");
    // The log carries a fingerprint made by storage rather than the raw Session-Id header.
    entry.session = Storage::fingerprint_of(req.get_header_value("Session-Id"));

    const bool api = is_api_path(req.path);
    if (!api) {
        // Ranges are ours to answer (serve_file); the HTTP library would otherwise cut any
        // answer to the requested range, a 200, an injected failure or an error text alike.
        const_cast<httplib::Request&>(req).ranges.clear();
        // For non-API requests the logged range is the Range header instead of X-Content-Range.
        entry.range = req.get_header_value("Range");
    }
    const bool in_scope = in_fault_scope(req.path, api);
    // Only in-scope requests get a fault; inside the unavailable window pick_fault is not called,
    // so the fault counter does not advance during the window.
    const Fault fault = !in_scope ? Fault::None : unavailable_now() ? Fault::Unavailable : pick_fault();
    // The delay applies to every in-scope request, faulted or not, and comes after the fault has
    // been chosen.
    if (options_.delay_ms > 0 && in_scope)
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.delay_ms));

    // An upload without a fault reads its own body inside upload and writes it as it arrives;
    // every other request is read here.
    const bool is_upload = api && req.path == "/upload" && req.method == "POST";
    std::string body;
    if (fault != Fault::None || !is_upload) {
        // Read the whole body first (so that a drop is seen as a reply that never came, not as a
        // reset while sending); a JSON request is small, anything else is counted and discarded.
        if (reader) {
            (*reader)([&](const char* data, std::size_t size) {
                entry.bytes += size;
                if (body.size() + size <= MAX_JSON_BODY) body.append(data, size);
                return true;
            });
        } else {
            // Without a reader the body is already in req.body; one over the limit is replaced by
            // an empty string, and entry.bytes still records its full size.
            body = req.body.size() <= MAX_JSON_BODY ? req.body : std::string();
            entry.bytes = req.body.size();
        }
    }

    if (fault == Fault::Drop) {
        entry.fault = "drop";
        // Logged first: a log line is always written before its request ends at the client.
        log_request(entry);
        // The socket is already shut down, so the client gets no answer; Connection: close keeps
        // the connection from being reused.
        if (!drop_connection(req)) std::fprintf(stderr, "file service: connection to drop not found\n");
        res.status = 500;
        res.set_header("Connection", "close");
        return;
    }
    // Injected failures use --fail-status and the unavailable window always uses 503; both carry
    // Retry-After when a value was given, and that value is logged.
    if (fault == Fault::Fail || fault == Fault::Unavailable) {
        const bool fail = fault == Fault::Fail;
        entry.fault = fail ? "fail" : "unavailable";
        const int status = fail ? options_.fail_status : 503;
        set_json(res, status, status_json(status, fail ? "injected failure" : "service unavailable"));
        if (!options_.retry_after.empty()) {
            res.set_header("Retry-After", options_.retry_after);
            entry.retry_after = options_.retry_after;
        }
        entry.status = res.status;
        log_request(entry);
        return;
    }

    // ask_auth and try_upload answer requests that are not POST, which here can only be GET;
    // upload and fetch_meta need POST, any other method on an API path gets 405, and without
    // storage every API path gets 503.
    if (api) {
        if (!api_enabled_) {
            set_json(res, 503, status_json(503, "upload service not configured"));
        } else if (req.path == "/ask_auth" && req.method != "POST") {
            ask_auth(req, res, entry);
        } else if (req.path == "/try_upload" && req.method != "POST") {
            try_upload(req, res, entry);
        } else if (is_upload) {
            upload(req, res, reader, entry);
        } else if (req.path == "/fetch_meta" && req.method == "POST") {
            if (entry.bytes > MAX_JSON_BODY)
                set_json(res, 413, status_json(413, "request too large"));
            else
                fetch_meta(req, res, body, entry);
        } else {
            set_json(res, 405, status_json(405, "method not allowed"));
        }
    } else if (req.method == "POST") {
        // A POST to any path outside the API finds nothing.
        set_text(res, 404, "not found\n");
    } else if (req.path.rfind("/stored/", 0) == 0 && api_enabled_) {
        // GET under /stored/ serves completed uploads only when the API is on; otherwise the path
        // goes to redirects and the static folder like any other.
        serve_stored(req, res);
    } else {
        serve_static(req, res, entry);
    }
    // The status is taken after the handler has filled res; for a served file it is set before the
    // body is streamed.
    entry.status = res.status;
    log_request(entry);
}

// Checks X-Key and X-Token against the loaded key before creating a session; the credential JSON
// goes back as the text of msg inside the usual status object, with status_code 0.
void Service::ask_auth(const httplib::Request& req, httplib::Response& res, RequestEntry& entry) {
    if (!verify_ask_auth(req.get_header_value("X-Key"), req.get_header_value("X-Token"), key_)) {
        set_json(res, 403, status_json(403, "credential check failed"));
        return;
    }
    std::string session_id, token, error;
    if (!storage_.create_session(session_id, token, error)) {
        std::fprintf(stderr, "file service: %s\n", error.c_str());
        set_json(res, 500, status_json(500, "cannot create a session"));
        return;
    }
    entry.session = Storage::fingerprint_of(session_id);
    const std::string credential =
        JsonWriter().begin_object().field("session_id", session_id).field("token", token).end_object().str();
    set_json(res, 200, status_json(0, credential));
    entry.answer = "session issued";
}

// Answers status_code 0 when a complete file with this X-File-Md5 is already stored and 1 when the
// client must upload it; the logged answer is that digit.
void Service::try_upload(const httplib::Request& req, httplib::Response& res, RequestEntry& entry) {
    if (!storage_.authenticate(req.get_header_value("Session-Id"), req.get_header_value("X-Token"))) {
        set_json(res, 403, status_json(403, "unknown session"));
        return;
    }
    if (storage_.find_complete(req.get_header_value("X-File-Md5"))) {
        set_json(res, 200, status_json(0, "file already stored"));
        entry.answer = "0";
    } else {
        set_json(res, 200, status_json(1, "upload required"));
        entry.answer = "1";
    }
}

// Checks the session, X-Content-Range and Content-Length, binds the session to the file, streams
// the body into the session's data file at its offset, records the range as held and answers with
// the prefix held from byte 0; the file is completed once that prefix reaches the total.
void Service::upload(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* reader, RequestEntry& entry) {
    // Every early answer still reads the body so that the connection stays in step.
    auto discard_body = [&] {
        if (reader) {
            (*reader)([&](const char*, std::size_t size) {
                entry.bytes += size;
                return true;
            });
        } else {
            entry.bytes = req.body.size();
        }
    };
    auto session = storage_.authenticate(req.get_header_value("Session-Id"), req.get_header_value("X-Token"));
    if (!session) {
        discard_body();
        set_json(res, 403, status_json(403, "unknown session"));
        return;
    }
    std::uint64_t first = 0, last = 0, total = 0;
    if (!parse_content_range(entry.range, first, last, total)) {
        discard_body();
        set_json(res, 400, status_json(400, "malformed X-Content-Range"));
        return;
    }
    // first == last + 1 is an empty chunk: the client asks whether the file is complete.
    if (total == 0 || total > MAX_TOTAL || last >= total || first > last + 1) {
        discard_body();
        set_json(res, 416, status_json(416, "range outside the file"));
        return;
    }
    const std::uint64_t length = last + 1 - first;
    // Content-Length must be present and equal the range's length as exact text, so "01024", or a
    // body sent without a length, is refused.
    if (!req.has_header("Content-Length") ||
        req.get_header_value("Content-Length") != std::to_string(length)) {
        discard_body();
        set_json(res, 400, status_json(400, "body length differs from the range"));
        return;
    }

    // The binding describes the file by its X-File-Md5 header, its total and its name, which falls
    // back to "upload".
    FileBinding binding;
    binding.x_file_md5 = req.get_header_value("X-File-Md5");
    binding.total = total;
    binding.file_name = disposition_file_name(req.get_header_value("Content-Disposition"));
    if (binding.file_name.empty()) binding.file_name = "upload";

    // The session's mutex is held through the whole body read and write, so chunks of one session
    // are handled one at a time while other sessions go on in parallel.
    std::lock_guard<std::mutex> lock(session->mutex);
    std::string error;
    // The same file means an equal X-File-Md5 and total. A session bound to another unfinished
    // file is refused with 409; an unbound session, or one whose other file has completed, is
    // bound anew through storage_.bind.
    const bool same_file = session->bound && session->file.x_file_md5 == binding.x_file_md5 &&
                           session->file.total == binding.total;
    if (same_file && !session->file.completed_id.empty()) {
        // Already complete: a repeated chunk is answered as before.
        discard_body();
        set_text(res, 200, range_text(0, total - 1, total));
        entry.answer = "complete " + session->file.completed_id;
        return;
    }
    if (!same_file && session->bound && session->file.completed_id.empty()) {
        discard_body();
        set_json(res, 409, status_json(409, "session belongs to another file"));
        return;
    }
    if (!same_file && !storage_.bind(*session, binding, error)) {
        discard_body();
        std::fprintf(stderr, "file service: %s\n", error.c_str());
        set_json(res, 500, status_json(500, "cannot store the upload"));
        return;
    }

    std::uint64_t received = 0;
    bool write_failed = false;
    {
        // A state query (no bytes) creates no data file: one made now could be taken later for
        // bytes that were never written.
        Fd fd(length > 0 ? ::open(storage_.data_path(*session).c_str(), O_RDWR | O_CREAT, 0644) : -1);
        if (length > 0 && fd.get() < 0) write_failed = true;
        // The body arrives in pieces; a chunk goes to the file in one positioned write.
        std::string pending;
        pending.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, WRITE_BLOCK)));
        std::uint64_t pending_offset = first;
        // Writes the pending bytes at pending_offset, repeating on short writes; a zero or failed
        // write sets write_failed, and the offset moves past the whole block either way.
        auto flush = [&] {
            std::size_t done = 0;
            while (!write_failed && done < pending.size()) {
                const ssize_t n = ::pwrite(fd.get(), pending.data() + done, pending.size() - done,
                                           static_cast<off_t>(pending_offset + done));
                if (n <= 0) write_failed = true;
                done += n > 0 ? static_cast<std::size_t>(n) : 0;
            }
            pending_offset += pending.size();
            pending.clear();
        };
        auto write_at = [&](const char* data, std::size_t size) {
            entry.bytes += size;
            // Past the announced length the request is rejected below; keep reading meanwhile.
            if (!write_failed && received + size <= length) {
                pending.append(data, size);
                if (pending.size() >= WRITE_BLOCK) flush();
            }
            // received counts every byte, including the ones that were not kept, so a body longer
            // than announced shows up as received != length.
            received += size;
            return true;
        };
        if (reader) {
            (*reader)(write_at);
        } else {
            write_at(req.body.data(), req.body.size());
        }
        // The last partial block is written only when exactly length bytes arrived; blocks flushed
        // earlier stay in the data file, but without record_held they are not counted as held.
        if (received == length) flush();
    }
    if (write_failed) {
        set_json(res, 500, status_json(500, "cannot store the upload"));
        return;
    }
    if (received != length) {
        set_json(res, 400, status_json(400, "body length differs from the range"));
        return;
    }
    // Only here is [first, last] recorded as held; an empty chunk records nothing and only reports
    // the state.
    if (length > 0 && !storage_.record_held(*session, first, last, error)) {
        std::fprintf(stderr, "file service: %s\n", error.c_str());
        set_json(res, 500, status_json(500, "cannot store the upload"));
        return;
    }

    // held equal to total completes the file, 0 gives 416, and anything between gets 201 with
    // "0-(held-1)/total", so 1024 held of 4096 gives "0-1023/4096".
    const std::uint64_t held = session->held.contiguous_from_zero();
    if (held == total) {
        StoredFile stored;
        // complete stores the file with the request's storable headers; Refused gets 422 with
        // storage's error as msg, and any other result besides Stored gets 500.
        const Completion completion = storage_.complete(*session, storable_headers(req), stored, error);
        if (completion == Completion::Refused) {
            // The client announced other bytes than it sent: it must start this file again.
            set_json(res, 422, status_json(422, error));
            entry.answer = "refused";
            return;
        }
        if (completion != Completion::Stored) {
            std::fprintf(stderr, "file service: %s\n", error.c_str());
            set_json(res, 500, status_json(500, "cannot store the upload"));
            return;
        }
        set_text(res, 200, range_text(0, total - 1, total));
        entry.answer = "complete " + stored.id;
    } else if (held == 0) {
        set_json(res, 416, status_json(416, "no bytes held from the start of the file"));
    } else {
        // --wrong-total reports total + 1 here, for example "0-1023/4097" for a 4096-byte file.
        const std::string answer = range_text(0, held - 1, options_.wrong_total ? total + 1 : total);
        set_text(res, 201, answer);
        entry.answer = answer;
    }
}

// Needs the string members business, user_id, order_id and file_key, plus a credit object with
// session_id and token; a missing or non-string member gets 400 before the session is checked.
void Service::fetch_meta(const httplib::Request& req, httplib::Response& res, const std::string& body,
                         RequestEntry& entry) {
    rapidjson::Document doc;
    std::string business, user_id, order_id, file_key, session_id, token;
    if (!parse_json_object(body, doc) || !json_string(doc, "business", business) ||
        !json_string(doc, "user_id", user_id) || !json_string(doc, "order_id", order_id) ||
        !json_string(doc, "file_key", file_key) || !doc.HasMember("credit") ||
        !json_string(doc["credit"], "session_id", session_id) ||
        !json_string(doc["credit"], "token", token)) {
        set_json(res, 400, status_json(400, "malformed request"));
        return;
    }
    entry.session = Storage::fingerprint_of(session_id);
    if (!storage_.authenticate(session_id, token)) {
        set_json(res, 403, status_json(403, "unknown session"));
        return;
    }
    // At least one of user_id and order_id must be a real id, that is neither empty nor "0".
    if (business.empty() || ((user_id.empty() || user_id == "0") && (order_id.empty() || order_id == "0"))) {
        set_json(res, 400, status_json(400, "business and a user or order id are required"));
        return;
    }
    // URLs use the client's Host header, or else the listen address and the port the request
    // arrived on.
    std::string host = req.get_header_value("Host");
    if (host.empty()) host = options_.listen + ":" + std::to_string(req.local_port);

    JsonWriter w;
    w.begin_object().field("status_code", 0).field("msg", "ok").key("filemetas").begin_array();
    int count = 0;
    // "0" (the client's stand-in for an empty id) and an empty file key match any value.
    auto matches = [](const std::string& wanted, const std::string& have, bool zero_is_any) {
        return wanted.empty() || (zero_is_any && wanted == "0") || wanted == have;
    };
    // Each stored file of this business that matches the ids goes out with a download URL and its
    // detail, which is itself a JSON object written as a string.
    for (const auto& f : storage_.files()) {
        if (f.business != business || !matches(user_id, f.user_id, true) ||
            !matches(order_id, f.order_id, true) || !matches(file_key, f.file_key, false))
            continue;
        const std::string detail = JsonWriter()
                                       .begin_object()
                                       .field("id", f.id)
                                       .field("file_name", f.file_name)
                                       .field("size", f.size)
                                       .field("md5", f.md5)
                                       .field("user_id", f.user_id)
                                       .field("order_id", f.order_id)
                                       .field("file_key", f.file_key)
                                       .field("completed_ms", f.completed_ms)
                                       .end_object()
                                       .str();
        w.begin_object()
            .field("fileurl", "http://" + host + "/stored/" + f.id + "/" + url_encode_segment(f.file_name))
            .field("detail", detail)
            .end_object();
        ++count;
    }
    w.end_array().end_object();
    set_json(res, 200, w.str());
    entry.answer = std::to_string(count) + " files";
}

void Service::serve_stored(const httplib::Request& req, httplib::Response& res) {
    // /stored/<id>/<name>: the name is decoration, the id picks the file.
    const std::string rest = req.path.substr(std::strlen("/stored/"));
    // With no '/' after the id, the whole rest is the id, and an unknown id gets 404. Stored files
    // are served without the request, so they get no ranges, no ETag and no hostile answers.
    const std::string id = rest.substr(0, rest.find('/'));
    for (const auto& f : storage_.files()) {
        if (f.id == id) {
            serve_file(storage_.content_path(id), res);
            return;
        }
    }
    set_text(res, 404, "not found\n");
}

void Service::serve_static(const httplib::Request& req, httplib::Response& res, RequestEntry& entry) {
    // Redirects match the exact decoded path and take precedence over files.
    for (const auto& redirect : options_.redirects) {
        if (req.path == redirect.first) {
            res.status = 302;
            res.set_header("Location", redirect.second);
            res.set_content("moved\n", "text/plain");
            return;
        }
    }
    if (static_root_.empty()) {
        set_text(res, 404, "not found\n");
        return;
    }
    // The path is already percent-decoded: no segment may climb out of the folder.
    std::string relative;
    // Checks each '/'-separated segment; empty and "." segments are dropped, so "/a//./b" becomes
    // "a/b", while "..", a backslash or a NUL byte gets 403.
    std::size_t begin = 0;
    while (begin <= req.path.size()) {
        std::size_t end = req.path.find('/', begin);
        if (end == std::string::npos) end = req.path.size();
        const std::string segment = req.path.substr(begin, end - begin);
        if (segment == ".." || segment.find('\\') != std::string::npos ||
            segment.find('\0') != std::string::npos) {
            set_text(res, 403, "forbidden\n");
            return;
        }
        if (!segment.empty() && segment != ".") relative += (relative.empty() ? "" : "/") + segment;
        begin = end + 1;
    }
    std::error_code ec;
    // weakly_canonical resolves symlinks in the part that exists; the result must be the root
    // itself or lie below it, so a root of /srv/www accepts /srv/www/a but refuses /srv/wwwx/a,
    // because the next character is not '/'.
    const fs::path full = fs::weakly_canonical(fs::path(static_root_) / relative, ec);
    const std::string full_text = full.string();
    if (ec || full_text.compare(0, static_root_.size(), static_root_) != 0 ||
        (full_text.size() > static_root_.size() && full_text[static_root_.size()] != '/')) {
        set_text(res, 403, "forbidden\n");
        return;
    }
    // Directories and missing files both get 404.
    if (!fs::is_regular_file(full, ec)) {
        set_text(res, 404, "not found\n");
        return;
    }
    serve_file(full_text, res, &req, &entry);
}

// Answers with the whole file or one byte range of it, streamed by a content provider that reads
// from a shared ifstream. When req is given, ETag, Accept-Ranges, If-Range and the hostile options
// also apply; when entry is given, the number of bytes to be sent is logged.
void Service::serve_file(const std::string& path, httplib::Response& res, const httplib::Request* req,
                         RequestEntry* entry) {
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    std::error_code ec;
    const std::uint64_t size = fs::file_size(path, ec);
    if (!*in || ec) {
        set_text(res, 404, "not found\n");
        return;
    }
    // Body bytes [first, first + length) of the file.
    std::uint64_t first = 0;
    std::uint64_t length = size;
    res.status = 200;
    if (req) {
        // A strong validator: size and modification time (nanoseconds) of the file.
        const auto mtime = fs::last_write_time(path, ec).time_since_epoch().count();
        // A 4096-byte file, for example, gets an ETag that starts with "1000-".
        char etag[64];
        std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                      static_cast<unsigned long long>(mtime));
        res.set_header("ETag", etag);
        res.set_header("Accept-Ranges", "bytes");
        httplib::Ranges ranges;
        const std::string range = req->get_header_value("Range");
        const std::string if_range = req->get_header_value("If-Range");
        // One range, and (with If-Range) only while the file is the one the client holds
        // bytes of; otherwise the whole file. We send no Last-Modified, so a date never matches.
        if (!range.empty() && httplib::detail::parse_range_header(range, ranges) && ranges.size() == 1 &&
            (!req->has_header("If-Range") || if_range == etag)) {
            const auto r = ranges.front();
            std::int64_t from = r.first;
            std::int64_t to = r.second;
            if (from < 0) {  // suffix: the last `to` bytes
                from = static_cast<std::int64_t>(size) -
                       std::min<std::int64_t>(to, static_cast<std::int64_t>(size));
                to = static_cast<std::int64_t>(size) - 1;
                // With a size of 1000, "bytes=-300" gives 700-999, while a suffix of 0 leaves from
                // at the size and therefore ends in 416.
                if (r.second <= 0) from = static_cast<std::int64_t>(size);
            }
            // An open end, or one past the file, is clamped to the last byte: "bytes=500-" on 1000
            // bytes gives 500-999.
            if (to < 0 || to >= static_cast<std::int64_t>(size)) to = static_cast<std::int64_t>(size) - 1;
            // An empty file answers any single range with 416, since from is then at least the
            // size of 0.
            if (from >= static_cast<std::int64_t>(size)) {
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                set_text(res, 416, "range not satisfiable\n");
                return;
            }
            // When from is greater than to, the whole file goes out with 200.
            if (from <= to) {
                first = static_cast<std::uint64_t>(from);
                length = static_cast<std::uint64_t>(to - from + 1);
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(to) +
                                                    "/" + std::to_string(size));
            }
        }
    }
    // With --cut-times N, cuts_ counts the answers that were cut, and from answer N + 1 on the cut
    // is lifted, so N = 2 cuts only the first two answers; with N = 0 every answer is cut and
    // cuts_ does not move.
    std::int64_t cut = options_.cut_after;
    if (cut >= 0 && options_.cut_times > 0 &&
        cuts_.fetch_add(1) >= static_cast<std::uint64_t>(options_.cut_times))
        cut = -1;
    // sent is the body length the cut allows, without the extra bytes.
    if (entry)
        entry->sent = cut >= 0 ? std::min<std::uint64_t>(length, static_cast<std::uint64_t>(cut)) : length;
    // Hostile answers of a download test (static files in the fault scope): bytes past the
    // file, without end, or a body dribbled out a few bytes at a time.
    const bool hostile = req && in_fault_scope(req->path, false);
    // Extra bytes apply only to hostile answers, that is static files in the fault scope.
    const std::int64_t extra = hostile ? options_.extra_bytes : 0;
    const bool endless = extra < 0;
    // An endless body is paced unless asked not to be: a client that reads without pause
    // never gets back to its other work, and a test of the size limit would test that race.
    const bool paced_endless = endless && !options_.endless_unpaced && options_.trickle_bytes <= 0;
    // Pieces are the trickle size when trickling, 8 KiB for a paced body without end and 64 KiB
    // otherwise; pauses are 1 ms for a paced body without end, the trickle interval for other
    // hostile answers, and none for the rest.
    const std::size_t piece = hostile && options_.trickle_bytes > 0
                                  ? static_cast<std::size_t>(options_.trickle_bytes)
                                  : paced_endless ? 8 * 1024 : 64 * 1024;
    const int pause_ms = !hostile ? 0 : paced_endless ? 1 : options_.trickle_ms;
    // body is the announced length, file part plus extra, so 1000 bytes of file with 24 extra give
    // 1024; a body without end is always chunked and uses 0.
    const std::uint64_t body = endless ? 0 : length + static_cast<std::uint64_t>(extra);
    // offset counts body bytes: below length it reads at most one piece from the file at first +
    // offset, and past the file it fills with 'x'. A short read shrinks the block, and an empty
    // block makes the provider return false.
    auto read_block = [in, first, length, piece](std::size_t offset, std::size_t wanted, std::string& block) {
        block.resize(std::min<std::size_t>(wanted, piece));
        if (offset >= length) {  // past the file: filler
            std::fill(block.begin(), block.end(), 'x');
            return;
        }
        block.resize(std::min<std::size_t>(block.size(), length - offset));
        in->clear();
        in->seekg(static_cast<std::streamoff>(first + offset));
        in->read(&block[0], static_cast<std::streamsize>(block.size()));
        block.resize(static_cast<std::size_t>(std::max<std::streamsize>(in->gcount(), 0)));
    };
    auto pause = [pause_ms] {
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    };
    // Chunked answers announce no length, which a body without end needs; each call sends one
    // piece until offset reaches body, then calls sink.done().
    if (options_.chunked || endless) {
        res.set_chunked_content_provider(
            "application/octet-stream",
            [read_block, pause, body, endless, cut](std::size_t offset, httplib::DataSink& sink) {
                // Returning false once the cut offset is reached stops the body short of what was
                // announced.
                if (cut >= 0 && offset >= static_cast<std::size_t>(cut)) return false;
                if (!endless && offset >= body) {
                    sink.done();
                    return true;
                }
                std::size_t wanted = endless ? std::size_t(1) << 20 : body - offset;
                if (cut >= 0) wanted = std::min<std::size_t>(wanted, static_cast<std::size_t>(cut) - offset);
                std::string block;
                read_block(offset, wanted, block);
                if (block.empty()) return false;
                pause();
                return sink.write(block.data(), block.size());
            });
    } else {
        // A sized answer announces body bytes up front, so a cut leaves the client short, and
        // extra bytes give it more than the file holds.
        res.set_content_provider(
            body, "application/octet-stream",
            [read_block, pause, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (cut >= 0 && offset >= static_cast<std::size_t>(cut)) return false;
                if (cut >= 0) length = std::min<std::size_t>(length, static_cast<std::size_t>(cut) - offset);
                std::string block;
                read_block(offset, length, block);
                if (block.empty()) return false;
                pause();
                return sink.write(block.data(), block.size());
            });
    }
}

// Writes one JSON line per request to the request log, flushed at once, and unless quiet a
// one-line summary to stderr; log_mutex_ keeps lines from different worker threads from mixing.
void Service::log_request(const RequestEntry& e) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    if (log_file_) {
        const std::string line = JsonWriter()
                                     .begin_object()
                                     .field("seq", e.seq)
                                     .field("port", e.port)
                                     .field("method", e.method)
                                     .field("path", e.path)
                                     .field("range", e.range)
                                     .field("status", e.status)
                                     .field("fault", e.fault)
                                     .field("answer", e.answer)
                                     .field("session", e.session)
                                     .field("bytes", e.bytes)
                                     .field("sent", e.sent)
                                     .field("retry_after", e.retry_after)
                                     .field("ms", now_ms())
                                     .end_object()
                                     .str();
        std::fprintf(log_file_, "%s\n", line.c_str());
        std::fflush(log_file_);
    }
    if (!options_.quiet) {
        std::fprintf(stderr, "file service: #%llu :%d %s %s%s%s -> %d%s%s%s%s\n",
                     static_cast<unsigned long long>(e.seq), e.port, e.method.c_str(), e.path.c_str(),
                     e.range.empty() ? "" : " range=", e.range.c_str(), e.status,
                     e.fault.empty() ? "" : " fault=", e.fault.c_str(),
                     e.answer.empty() ? "" : " answer=", e.answer.c_str());
    }
}

}  // namespace file_service
