#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace file_service {

enum class FaultScope { Api, Static, All, Path };

struct Options {
    std::string listen = "127.0.0.1";
    std::vector<int> ports;  // 0 picks a free port
    std::string storage;
    std::string key_file;
    std::string static_dir;
    std::vector<std::pair<std::string, std::string>> redirects;  // path -> target
    bool chunked = false;
    std::int64_t cut_after = -1;     // static bodies end (connection closed) after this many bytes
    std::int64_t cut_times = 0;      // only the first N static answers are cut; 0: every one
    std::int64_t extra_bytes = 0;    // static bodies run this many bytes past the file; -1: without end
    bool endless_unpaced = false;    // an endless body goes out as fast as the line takes it
    std::int64_t trickle_bytes = 0;  // > 0: static bodies go out this many bytes at a time,
    int trickle_ms = 0;              // one piece every this many milliseconds
    int fail_status = 500;
    int fail_every = 0;
    int drop_every = 0;
    double fail_rate = 0.0;
    double drop_rate = 0.0;
    std::uint64_t seed = 1;
    int delay_ms = 0;
    bool wrong_total = false;
    std::string retry_after;  // Retry-After value of injected failures and the unavailable window
    std::int64_t unavailable_after_s = 0;  // the window of 503 answers begins this long after the start
    std::int64_t unavailable_for_s = 0;    // and lasts this long (0: no window)
    FaultScope fault_scope = FaultScope::Api;
    std::string fault_path;              // with FaultScope::Path: the one path faults apply to
    std::vector<std::uint64_t> fail_at;  // these request numbers (in the fault scope) fail
    std::vector<std::uint64_t> drop_at;  // these are dropped
    bool keep_alive = true;
    std::string request_log;
    std::string issue_credential;  // writes a fresh session's credential JSON here at start
    bool quiet = false;
    long parent_pid = 0;  // > 0: end when this process is no longer our parent
};

// Fills `options` from the command line; false with `error` set on a bad argument.
// `help` is set when usage was asked for.
bool parse_options(int argc, char** argv, Options& options, std::string& error, bool& help);
std::string usage_text();

}  // namespace file_service
