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

// Writes bytes to a file (creating or replacing it); false on failure.
bool write_file(const std::string& path, const std::string& content);
// The whole content of a file, or an empty string when it cannot be read.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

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
