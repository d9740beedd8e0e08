#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary directory, removed with everything
// below it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points HOME and the XDG data, config and cache folders at a fresh temporary folder while
// it lives, so that neither a test nor a program it starts can reach the files of whoever
// runs the test binary, by hand or under ctest. The test mains create one first of all.
class PrivateHome {
public:
    PrivateHome();
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
};

// A loopback port that refuses every connection while this object lives: the socket is
// bound, so no other test can take the port, and never listens. A port taken from a server
// that was just closed may be reused by any test running beside this one.
class DeadPort {
public:
    DeadPort();
    ~DeadPort();
    DeadPort(const DeadPort&) = delete;
    DeadPort& operator=(const DeadPort&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>", without a trailing slash.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Writes bytes to a file (creating or replacing it); false on failure.
bool write_file(const std::string& path, const std::string& content);
// The whole content of a file, or an empty string when it cannot be read.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// Overwrites, in an SQLite database file that no connection holds open, the page holding the
// first occurrence of `marker` (never page 1, the schema) with bytes no page starts with, so
// that reading the rows on it fails as on a corrupt disk; false when the marker is not found.
bool corrupt_sqlite_page_holding(const std::string& path, const std::string& marker);

// A name unique to this test process, for single-instance keys and similar.
std::string unique_name(const std::string& prefix);

// What a finished command left: its exit status (-1 when it did not exit normally), and
// everything it wrote to standard output and error.
struct command_result {
    int exit_code = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with argv, standard input from /dev/null, the environment of this
// process with `env` ("NAME=value", or "NAME=" to empty it) applied over it. A command still
// running after `timeout_ms` is killed (timed_out; the bound is generous, not a measure).
command_result run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                           int timeout_ms = 120000);

// Value of an environment variable set by the build for tests (for example
// BREVINDAL_BUILD_DIR), or an empty string.
std::string env(const char* name);

}  // namespace testsupport
