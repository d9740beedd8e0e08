#pragma once

#include <string>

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
// Overwrites, in an SQLite database file that no connection holds open, the page holding the
// first occurrence of `marker` (never page 1, the schema) with bytes no page starts with, so
// that reading the rows on it fails as on a corrupt disk; false when the marker is not found.
bool corrupt_sqlite_page_holding(const std::string& path, const std::string& marker);

// A name unique to this test process, for single-instance keys and similar.
std::string unique_name(const std::string& prefix);

// Value of an environment variable set by the build for tests (for example
// BREVINDAL_BUILD_DIR), or an empty string.
std::string env(const char* name);

}  // namespace testsupport
