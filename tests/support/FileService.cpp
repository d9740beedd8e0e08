/*
 * Runs the file service program as a child process for one test and reads back what it did. The
 * constructor makes a private temporary folder holding the key file, the request log and, unless
 * the options say otherwise, the storage. start() turns the options into command-line flags,
 * spawns the program with its stdout on a pipe, and waits for one "listening on" line per port,
 * keeping the bound ports so a later restart reuses them. stop() signals and reaps the child, and
 * the destructor stops it and deletes the work folder. requests(), upload_ranges() and count()
 * parse the JSON-lines request log, and stored_files() reads each completed upload's meta.json and
 * headers.json under storage/files.
 */
#include "FileService.h"

#include <fcntl.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "TestSupport.h"

// Handed to posix_spawn so the child inherits this process's environment as it stands at start
// time.
extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds how long start() waits for every listening line; when it runs out, the child is killed.
constexpr auto START_TIMEOUT = std::chrono::seconds(30);
// How long stop() waits after the first signal before it falls back to SIGKILL and a blocking
// wait.
constexpr auto STOP_TIMEOUT = std::chrono::seconds(10);

// Gives "" when the member is missing or is not a string, so a log line with absent fields still
// yields a record.
std::string json_text(const rapidjson::Value& v, const char* name) {
    auto it = v.FindMember(name);
    return it != v.MemberEnd() && it->value.IsString()
               ? std::string(it->value.GetString(), it->value.GetStringLength())
               : std::string();
}

long long json_number(const rapidjson::Value& v, const char* name) {
    auto it = v.FindMember(name);
    return it != v.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : 0;
}

// `error` may be null, because start() and restart() default it to nullptr.
void set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

// Used whenever the options leave key_hex empty; the constructor writes it to key.hex.
const char* const FileService::TEST_KEY_HEX =
    "3b7e1a9c0d4f28e6a5c19b07f3d2e84c6a0b5d9e1f7c3a2b8d4e6f0a1c9b7d35";

std::string StoredUpload::content() const {
    return read_file(content_path());
}

// Linear scan with strcasecmp, so asking for "content-type" finds "Content-Type"; the first match
// in map order wins.
std::string StoredUpload::header(const std::string& name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return {};
}

FileService::FileService(FileServiceOptions options) : options_(std::move(options)) {
    // mkdtemp fills in the XXXXXX in place. On failure work_dir_ stays empty, start() refuses to
    // run, and the destructor removes nothing.
    std::string pattern = (fs::temp_directory_path() / "brevindal-fs-XXXXXX").string();
    if (mkdtemp(pattern.data())) work_dir_ = pattern;
    storage_ = options_.storage.empty() ? work_dir_ + "/storage" : options_.storage;
    key_hex_ = options_.key_hex.empty() ? TEST_KEY_HEX : options_.key_hex;
    key_file_ = work_dir_ + "/key.hex";
    request_log_ = work_dir_ + "/requests.jsonl";
    // Written now so the key file exists before any start; the value carries a trailing newline.
    write_file(key_file_, key_hex_ + "\n");
}

FileService::~FileService() {
    stop();
    if (!work_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(work_dir_, ec);
    }
}

// Builds the arguments that follow the program name. Most flags appear only when their option
// differs from its default; --seed and --parent-pid are always passed.
std::vector<std::string> FileService::arguments() const {
    std::vector<std::string> args{"--listen",   "127.0.0.1", "--storage",     storage_,
                                  "--key-file", key_file_,   "--request-log", request_log_};
    // After a first start, ports_ holds the ports actually bound. A restart therefore passes those
    // instead of 0: ports {0}, bound as 43121, come back as --port 43121.
    const std::vector<int>& ports = ports_.empty() ? options_.ports : ports_;
    for (int p : ports) args.insert(args.end(), {"--port", std::to_string(p)});
    if (!options_.static_dir.empty()) args.insert(args.end(), {"--static", options_.static_dir});
    for (const auto& r : options_.redirects)
        args.insert(args.end(), {"--redirect", r.first + "=" + r.second});
    if (options_.chunked) args.push_back("--chunked");
    if (options_.cut_after >= 0) args.insert(args.end(), {"--cut-after", std::to_string(options_.cut_after)});
    if (options_.cut_times > 0) args.insert(args.end(), {"--cut-times", std::to_string(options_.cut_times)});
    if (options_.fail_status > 0)
        args.insert(args.end(), {"--fail-status", std::to_string(options_.fail_status)});
    if (options_.fail_every > 0)
        args.insert(args.end(), {"--fail-every", std::to_string(options_.fail_every)});
    if (options_.drop_every > 0)
        args.insert(args.end(), {"--drop-every", std::to_string(options_.drop_every)});
    // Joins with commas, e.g. {3, 7} becomes "3,7".
    auto numbers = [](const std::vector<int>& list) {
        std::string text;
        for (int n : list) text += (text.empty() ? "" : ",") + std::to_string(n);
        return text;
    };
    if (!options_.fail_at.empty()) args.insert(args.end(), {"--fail-at", numbers(options_.fail_at)});
    if (!options_.drop_at.empty()) args.insert(args.end(), {"--drop-at", numbers(options_.drop_at)});
    // std::to_string on a double prints six decimals, e.g. 0.25 becomes "0.250000".
    if (options_.fail_rate > 0) args.insert(args.end(), {"--fail-rate", std::to_string(options_.fail_rate)});
    if (options_.drop_rate > 0) args.insert(args.end(), {"--drop-rate", std::to_string(options_.drop_rate)});
    args.insert(args.end(), {"--seed", std::to_string(options_.seed)});
    if (options_.delay_ms > 0) args.insert(args.end(), {"--delay-ms", std::to_string(options_.delay_ms)});
    if (options_.wrong_total) args.push_back("--wrong-total");
    if (!options_.fault_scope.empty()) args.insert(args.end(), {"--fault-scope", options_.fault_scope});
    if (!options_.keep_alive) args.push_back("--no-keep-alive");
    args.insert(args.end(), {"--parent-pid", std::to_string(getpid())});
    if (!options_.verbose) args.push_back("--quiet");
    // Extra arguments go last, after every generated flag.
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    return args;
}

// Does nothing while a child is running, so a second call keeps the same process.
bool FileService::start(std::string* error) {
    if (running()) return true;
    if (work_dir_.empty()) {
        set_error(error, "no temporary folder for the file service");
        return false;
    }
    const std::string build_dir = env("BREVINDAL_BUILD_DIR");
    if (build_dir.empty()) {
        set_error(error, "BREVINDAL_BUILD_DIR is not set");
        return false;
    }
    const std::string program = build_dir + "/tools/file_service/brevindal_file_service";
    const std::vector<std::string> args = arguments();
    // One listening line is expected per requested port.
    const std::size_t expected_lines = (ports_.empty() ? options_.ports : ports_).size();

    int out[2];
    if (pipe(out) != 0) {
        set_error(error, "pipe failed");
        return false;
    }
    // Marks the read end close-on-exec so the child gets no copy of it.
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and the original descriptor is closed in
    // the child after the dup2.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no blocked signals and default handling for SIGTERM, SIGINT and
    // SIGPIPE. A SIGTERM from stop() then ends it even if this process blocks or ignores those
    // signals.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // posix_spawn takes non-const char pointers; the strings live until after the call.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent drops its write end so that read() returns 0 once the child exits. If the parent
    // kept it open, the wait loop could only end by timeout.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        set_error(error, "cannot start " + program);
        return false;
    }
    pid_ = pid;
    stdout_fd_ = out[0];

    // Wait for one "listening on ADDR:PORT" line per port.
    std::string text;
    std::vector<int> bound;
    const auto deadline = Clock::now() + START_TIMEOUT;
    while (bound.size() < expected_lines) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            stop(true);
            set_error(error, "file service did not report its ports in time; output: " + text);
            return false;
        }
        pollfd p{stdout_fd_, POLLIN, 0};
        // Each poll waits at most 200 ms. A failed poll, for example one interrupted by a signal,
        // just goes round again until the deadline.
        if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 200))) < 0) continue;
        if (p.revents & (POLLIN | POLLHUP)) {
            char buffer[512];
            const ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
            // End of file or a read error before every port was reported means the child ended or
            // closed its stdout.
            if (n <= 0) {
                stop(true);
                set_error(error, "file service ended before listening (see its stderr); output: " + text);
                return false;
            }
            // Reads may split lines, so only complete lines are consumed and any remainder stays
            // in `text` for the next read.
            text.append(buffer, static_cast<std::size_t>(n));
            std::size_t line_end;
            while ((line_end = text.find('\n')) != std::string::npos) {
                const std::string line = text.substr(0, line_end);
                text.erase(0, line_end + 1);
                const std::string prefix = "listening on ";
                const auto colon = line.rfind(':');
                if (line.compare(0, prefix.size(), prefix) == 0 && colon != std::string::npos)
                    bound.push_back(std::atoi(line.c_str() + colon + 1));
            }
        }
    }
    // Ports are kept in the order the service reported them, and the pipe stays open until stop().
    ports_ = bound;
    return true;
}

void FileService::stop(bool hard) {
    // With no child running, only the pipe is closed.
    if (pid_ > 0) {
        kill(pid_, hard ? SIGKILL : SIGTERM);
        const auto deadline = Clock::now() + STOP_TIMEOUT;
        int status = 0;
        pid_t done = 0;
        // Non-blocking waits every 20 ms until the child is reaped or STOP_TIMEOUT passes.
        while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A result of 0 means the child is still alive after the wait, so it is killed and reaped
        // with a blocking wait.
        if (done == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        // Raw wait status; callers decode it with WIFEXITED, WEXITSTATUS and the related macros.
        exit_status_ = status;
        pid_ = -1;
    }
    if (stdout_fd_ >= 0) {
        close(stdout_fd_);
        stdout_fd_ = -1;
    }
}

bool FileService::restart(std::string* error, bool hard) {
    stop(hard);
    // The same ports again: clients keep upload URLs with the port in them. A port can stay
    // busy for a moment after the old process ended, so a failed bind is tried again.
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    std::string reason;
    // Tries start() every 200 ms for up to 15 s. Each failed start has already killed its own
    // child, and `reason` keeps only the latest failure.
    while (!start(&reason)) {
        if (Clock::now() >= deadline) {
            set_error(error, reason);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

int FileService::port(std::size_t index) const {
    // Gives -1 for an index past the bound ports, including before the first successful start.
    return index < ports_.size() ? ports_[index] : -1;
}

std::string FileService::base_url(std::size_t index) const {
    // Uses port(index), so an unknown index produces a URL ending in ":-1".
    return "http://127.0.0.1:" + std::to_string(port(index));
}

std::vector<unsigned char> FileService::key() const {
    std::vector<unsigned char> bytes;
    // Two hex digits per byte, e.g. "ff" gives 255. An odd last digit is dropped, and a pair that
    // is not hex gives 0.
    for (std::size_t i = 0; i + 1 < key_hex_.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::strtoul(key_hex_.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

std::vector<FileServiceRequest> FileService::requests() const {
    std::vector<FileServiceRequest> out;
    // Reads the whole log on every call, so the result covers the requests logged up to that
    // moment.
    std::istringstream lines(read_file(request_log_));
    std::string line;
    while (std::getline(lines, line)) {
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseIterativeFlag>(line.c_str());
        // Lines that are not JSON objects are skipped, such as a last line that is only partly
        // written.
        if (doc.HasParseError() || !doc.IsObject()) continue;
        FileServiceRequest r;
        r.seq = json_number(doc, "seq");
        r.port = static_cast<int>(json_number(doc, "port"));
        r.method = json_text(doc, "method");
        r.path = json_text(doc, "path");
        r.range = json_text(doc, "range");
        r.status = static_cast<int>(json_number(doc, "status"));
        r.fault = json_text(doc, "fault");
        r.answer = json_text(doc, "answer");
        r.session = json_text(doc, "session");
        r.bytes = json_number(doc, "bytes");
        r.sent = json_number(doc, "sent");
        r.retry_after = json_text(doc, "retry_after");
        r.ms = json_number(doc, "ms");
        out.push_back(r);
    }
    return out;
}

std::vector<std::string> FileService::upload_ranges() const {
    std::vector<std::string> out;
    for (const auto& r : requests())
        if (r.method == "POST" && r.path == "/upload") out.push_back(r.range);
    return out;
}

int FileService::count(const std::string& path) const {
    int n = 0;
    // Counts exact path matches for every method.
    for (const auto& r : requests()) n += r.path == path ? 1 : 0;
    return n;
}

std::vector<StoredUpload> FileService::stored_files() const {
    std::vector<StoredUpload> out;
    std::error_code ec;
    // The error_code form means a missing files folder gives an empty list instead of an
    // exception.
    for (fs::directory_iterator it(fs::path(storage_) / "files", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Entries whose names begin with ".tmp-" are skipped, as they are not counted as completed
        // uploads.
        if (name.rfind(".tmp-", 0) == 0) continue;
        rapidjson::Document meta;
        const std::string meta_text = read_file((it->path() / "meta.json").string());
        meta.Parse<rapidjson::kParseIterativeFlag>(meta_text.c_str());
        // An entry without a readable meta.json object is left out entirely.
        if (meta.HasParseError() || !meta.IsObject()) continue;
        StoredUpload f;
        f.id = json_text(meta, "id");
        f.dir = it->path().string();
        f.file_name = json_text(meta, "file_name");
        f.size = json_number(meta, "size");
        f.md5 = json_text(meta, "md5");
        // Stays false unless meta.json holds a boolean true under this name.
        f.digest_matches = meta.HasMember("digest_matches") && meta["digest_matches"].IsBool() &&
                           meta["digest_matches"].GetBool();
        rapidjson::Document headers;
        const std::string headers_text = read_file((it->path() / "headers.json").string());
        headers.Parse<rapidjson::kParseIterativeFlag>(headers_text.c_str());
        // A missing or malformed headers.json leaves headers empty, and non-string values are
        // skipped.
        if (!headers.HasParseError() && headers.IsObject()) {
            for (const auto& m : headers.GetObject())
                if (m.value.IsString()) f.headers[m.name.GetString()] = m.value.GetString();
        }
        out.push_back(f);
    }
    // Sorts by id as a string; because the ids are zero-padded, this equals numeric order.
    std::sort(out.begin(), out.end(),
              [](const StoredUpload& a, const StoredUpload& b) { return a.id < b.id; });
    return out;
}

}  // namespace testsupport
