#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "Credential.h"
#include "Options.h"
#include "Storage.h"

namespace file_service {

// One line per request (JSON lines in the request log, a short text on stderr).
// Credentials never appear: sessions are shown by a short fingerprint.
struct RequestEntry {
    std::uint64_t seq = 0;
    int port = 0;
    std::string method;
    std::string path;
    std::string range;   // X-Content-Range as received
    int status = 0;      // 0 when the connection was dropped
    std::string fault;   // "", "fail", "drop" or "unavailable"
    std::string answer;  // short result: the held range, try_upload's status_code, ...
    std::string session;
    std::uint64_t bytes = 0;  // request body bytes received
    std::uint64_t sent = 0;   // body bytes of a static answer (after a cut)
    std::string retry_after;  // the Retry-After the answer carried
};

class Service {
public:
    explicit Service(Options options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    bool init(std::string& error);
    // Routes and connection settings for one listening server.
    void install(httplib::Server& server);

private:
    enum class Fault { None, Fail, Drop, Unavailable };

    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
    Fault pick_fault();
    bool in_fault_scope(const std::string& path, bool api) const;
    // Whether this moment lies in the window of --unavailable-after/--unavailable-for.
    bool unavailable_now() const;

    void ask_auth(const httplib::Request& req, httplib::Response& res, RequestEntry& entry);
    void try_upload(const httplib::Request& req, httplib::Response& res, RequestEntry& entry);
    void upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
                RequestEntry& entry);
    void fetch_meta(const httplib::Request& req, httplib::Response& res, const std::string& body,
                    RequestEntry& entry);
    void serve_stored(const httplib::Request& req, httplib::Response& res);
    void serve_static(const httplib::Request& req, httplib::Response& res, RequestEntry& entry);
    // The file, or with `req` its requested byte range (Range, If-Range, ETag).
    void serve_file(const std::string& path, httplib::Response& res, const httplib::Request* req = nullptr,
                    RequestEntry* entry = nullptr);

    void log_request(const RequestEntry& entry);

    Options options_;
    Storage storage_;
    CredentialKey key_{};
    bool api_enabled_ = false;
    std::string static_root_;  // canonical

    std::atomic<std::uint64_t> seq_{0};
    std::atomic<std::uint64_t> cuts_{0};  // static answers cut so far
    std::mutex fault_mutex_;
    std::uint64_t fault_counter_ = 0;
    std::mt19937_64 rng_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

    std::mutex log_mutex_;
    std::FILE* log_file_ = nullptr;
};

// Shuts down the connection that carries `req` without an answer.
bool drop_connection(const httplib::Request& req);

}  // namespace file_service

namespace file_service {

// "bytes first-last/total" with decimal numbers; false when the text has another form.
bool parse_content_range(const std::string& text, std::uint64_t& first, std::uint64_t& last,
                         std::uint64_t& total);

}  // namespace file_service
