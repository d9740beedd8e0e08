// Helpers for the engine core tests: configuration files, a fresh engine session
// per test, and direct reads of the resume database.
#pragma once

#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "upload_file.h"

namespace coretest {

// A minimal valid upload.json with one section "qa" (and "pd"), level `write_log`; each section
// holds a credential key unless `with_key` is false.
std::string basic_config(int write_log, const std::string& extra_top = "", const std::string& extra_qa = "",
                         bool with_key = true);

// Writes <dir>/upload.json.
void write_config(const testsupport::TempDir& dir, const std::string& json);

struct db_row {
    std::string file_path, session_id, token, url, ext_headers, md5;
};

// All rows of upload_resume in table order (md5 empty when the column is missing).
std::vector<db_row> read_rows(const std::string& db_path);
// The single row of upload_version as "major.minor.revision", or "" when missing.
std::string read_version(const std::string& db_path);
// Runs SQL on a database file (creating it); fails the test on error.
void run_sql(const std::string& db_path, const std::string& sql);

// One initialised g_uploader over fresh folders; destroyed in the destructor.
// The worker's protocol is replaced by `protocol` so nothing leaves the process.
class engine_session {
public:
    explicit engine_session(int write_log = 1);
    ~engine_session();
    bool init(const char* env = nullptr, const TrackInfo* info = nullptr);
    void destroy();

    testsupport::TempDir data;
    testsupport::TempDir config;
    std::string info_log() const { return testsupport::read_file(data.file("upload_info.log")); }
    std::string error_log() const { return testsupport::read_file(data.file("upload_error.log")); }
    std::string db_path() const { return data.file("upload.db"); }
};

// upload_file followed by the worker's taking it in: the engine's answer as a host would learn
// it, at once (-1, -2, -3) or from the refusal callback (-3 from the worker), else 0.
int offer(const std::string& path, std::map<std::string, std::string>& headers);
// Blocks until the worker has carried out every offer and cancel sent so far.
void settle();

// Creates a file of `size` bytes filled with `fill`; returns its path.
std::string make_file(const testsupport::TempDir& dir, const std::string& name, size_t size, char fill = 'x');

}  // namespace coretest
