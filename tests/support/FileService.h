#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Options of brevindal_file_service for one test; the defaults give a plain service on one
// free port with a fresh storage folder and the test key below. Request numbers of the
// faults count the requests in the fault scope from 1 (see tools/file_service/README.md).
struct FileServiceOptions {
    std::vector<int> ports{0};  // 0 picks a free port; fixed ports need a ctest RESOURCE_LOCK
    std::string storage;        // empty: a folder of the helper's own
    std::string key_hex;        // 64 hexadecimal digits; empty: FileService::TEST_KEY_HEX
    std::string static_dir;     // serves other GET paths from here
    std::vector<std::pair<std::string, std::string>> redirects;  // "/from" -> "/to" (302)
    bool chunked = false;                                        // static answers without Content-Length
    long long cut_after = -1;  // static bodies end (connection closed) after this many bytes
    long long cut_times = 0;   // only the first N static answers are cut; 0: every one
    int fail_status = 0;       // with fail_every: every k-th request answered with this status
    int fail_every = 0;
    int drop_every = 0;        // every k-th request: connection closed without an answer
    std::vector<int> fail_at;  // exactly these request numbers fail (fail_status, default 500)
    std::vector<int> drop_at;  // exactly these request numbers are dropped
    double fail_rate = 0.0;
    double drop_rate = 0.0;
    unsigned long long seed = 1;
    int delay_ms = 0;
    bool wrong_total = false;  // 201 answers name a total one larger than the file
    std::string fault_scope;   // "api" (default), "static", "all" or one path such as "/upload"
    bool keep_alive = true;
    bool verbose = false;  // per-request lines on the test's stderr
    std::vector<std::string> extra_args;
};

// One line of the service's request log (credentials never appear in it).
struct FileServiceRequest {
    long long seq = 0;
    int port = 0;
    std::string method;
    std::string path;
    std::string range;        // the request's X-Content-Range, e.g. "bytes 0-1023/1000000"
    int status = 0;           // 0: dropped without an answer
    std::string fault;        // "", "fail", "drop" or "unavailable"
    std::string answer;       // held range of a 201, "complete <id>", try_upload's status_code ...
    std::string session;      // short fingerprint of the session id (same session, same text)
    long long bytes = 0;      // request body bytes
    long long sent = 0;       // body bytes of a static answer (after a cut)
    std::string retry_after;  // the Retry-After the answer carried, "" for none
    long long ms = 0;         // when the line was written, milliseconds since the epoch
};

// A completed upload in the service's storage.
struct StoredUpload {
    std::string id;         // "000001", "000002", ... in order of completion
    std::string dir;        // <storage>/files/<id>
    std::string file_name;  // from Content-Disposition
    long long size = 0;
    std::string md5;                             // of the stored content
    bool digest_matches = false;                 // X-File-Md5 == md5(md5 + X-Key-Filekey)
    std::map<std::string, std::string> headers;  // headers of the completing request (no secrets)

    std::string content_path() const { return dir + "/content"; }
    std::string content() const;
    // Header value by case-insensitive name, or "".
    std::string header(const std::string& name) const;
};

// Runs brevindal_file_service as a child process for one test.
class FileService {
public:
    static const char* const TEST_KEY_HEX;

    explicit FileService(FileServiceOptions options = {});
    ~FileService();  // stop()
    FileService(const FileService&) = delete;
    FileService& operator=(const FileService&) = delete;

    // Starts the service and waits (bounded) until it listens; false with a reason otherwise.
    bool start(std::string* error = nullptr);
    // SIGTERM, then SIGKILL after a bounded wait (or SIGKILL at once when `hard`).
    void stop(bool hard = false);
    // Stops and starts again on the same storage and the same ports.
    bool restart(std::string* error = nullptr, bool hard = false);
    // The options the next start or restart uses (a restart may change its faults).
    FileServiceOptions& options() { return options_; }
    bool running() const { return pid_ > 0; }
    // Wait status of the last stopped process (as from waitpid), -1 before the first stop.
    int exit_status() const { return exit_status_; }
    pid_t pid() const { return pid_; }

    int port(std::size_t index = 0) const;
    const std::vector<int>& ports() const { return ports_; }
    std::string base_url(std::size_t index = 0) const;  // "http://127.0.0.1:PORT"
    const std::string& key_hex() const { return key_hex_; }
    std::vector<unsigned char> key() const;  // the 32 key bytes
    const std::string& key_file() const { return key_file_; }
    const std::string& storage() const { return storage_; }
    const std::string& request_log_path() const { return request_log_; }

    std::vector<FileServiceRequest> requests() const;
    // X-Content-Range values of the POST /upload requests, in order.
    std::vector<std::string> upload_ranges() const;
    // Number of logged requests to `path` (all methods).
    int count(const std::string& path) const;
    std::vector<StoredUpload> stored_files() const;

private:
    std::vector<std::string> arguments() const;

    FileServiceOptions options_;
    std::string work_dir_;  // removed with everything below it unless storage lives elsewhere
    std::string storage_;
    std::string key_hex_;
    std::string key_file_;
    std::string request_log_;
    std::vector<int> ports_;
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int exit_status_ = -1;
};

}  // namespace testsupport
