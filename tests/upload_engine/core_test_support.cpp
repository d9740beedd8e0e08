/*
 * Helpers for upload engine tests: they build a JSON config, read and change the sqlite resume
 * database, and drive one engine session. engine_session writes the config when it is built and
 * sets an attempt seam on g_uploader that fails every attempt. It destroys the SDK and then clears
 * the seam when it ends. offer uploads one file, waits through settle until the uploader takes it
 * in, and returns any refusal reported for that path in place of 0.
 */
#include "core_test_support.h"

#include <gtest/gtest.h>

#include <mutex>

#include "test_seams.h"

namespace coretest {

// extra_top is spliced right after write_log at the top level and extra_qa inside the qa object,
// so each must begin with a comma. with_key adds the same secret_key field to both qa and pd.
std::string basic_config(int write_log, const std::string& extra_top, const std::string& extra_qa,
                         bool with_key) {
    const std::string key =
        with_key ? ",\"secret_key\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\""
                 : "";
    return "{\"in_use\":\"qa\",\"write_log\":" + std::to_string(write_log) + extra_top +
           ",\"qa\":{\"caproxy_url\":\"http://127.0.0.1:1/ask_auth\",\"uploader_url\":\"http://127.0.0.1:1/"
           "upload\",\"fileservice_url\":\"http://127.0.0.1:1\"" +
           key + extra_qa +
           "},\"pd\":{\"caproxy_url\":\"http://pd.invalid/ask_auth\",\"uploader_url\":\"http://pd.invalid/"
           "upload\",\"fileservice_url\":\"http://pd.invalid\"" +
           key + "}}";
}

void write_config(const testsupport::TempDir& dir, const std::string& json) {
    ASSERT_TRUE(testsupport::write_file(dir.file("upload.json"), json));
}

namespace {

// The destructor closes the connection on every return path, including the early return after
// ADD_FAILURE.
struct db_handle {
    sqlite3* db = nullptr;
    explicit db_handle(const std::string& path) { sqlite3_open(path.c_str(), &db); }
    ~db_handle() { sqlite3_close(db); }
};

// A NULL column gives a null pointer, which becomes an empty string.
std::string text(sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}

}  // namespace

std::vector<db_row> read_rows(const std::string& db_path) {
    std::vector<db_row> rows;
    db_handle h(db_path);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h.db, "SELECT * FROM upload_resume;", -1, &s, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "upload_resume unreadable: " << sqlite3_errmsg(h.db);
        sqlite3_finalize(s);
        return rows;
    }
    int columns = sqlite3_column_count(s);
    while (sqlite3_step(s) == SQLITE_ROW) {
        // A table with only five columns leaves the sixth field empty.
        rows.push_back(
            {text(s, 0), text(s, 1), text(s, 2), text(s, 3), text(s, 4), columns > 5 ? text(s, 5) : ""});
    }
    sqlite3_finalize(s);
    return rows;
}

std::string read_version(const std::string& db_path) {
    db_handle h(db_path);
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(h.db, "SELECT * FROM upload_version;", -1, &s, nullptr) == SQLITE_OK) {
        int n = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            out = text(s, 0) + "." + text(s, 1) + "." + text(s, 2);
            ++n;
        }
        // Anything but exactly one row gives "rows:N", e.g. two rows give "rows:2". If the query
        // cannot be prepared, out stays empty.
        if (n != 1) out = "rows:" + std::to_string(n);
    }
    sqlite3_finalize(s);
    return out;
}

void run_sql(const std::string& db_path, const std::string& sql) {
    db_handle h(db_path);
    char* err = nullptr;
    int rc = sqlite3_exec(h.db, sql.c_str(), nullptr, nullptr, &err);
    ASSERT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in: " << sql;
    sqlite3_free(err);
}

engine_session::engine_session(int write_log) {
    write_config(config, basic_config(write_log));
    // No test reaches a network: every attempt fails at once unless a test says otherwise.
    set_attempt_seam(g_uploader, [](resume_record*) { return -1; });
}

engine_session::~engine_session() {
    // The SDK is torn down while the failing seam is still set, and only then is the seam cleared.
    destroy();
    set_attempt_seam(g_uploader, nullptr);
}

bool engine_session::init(const char* env, const TrackInfo* info) {
    return init_upload_sdk(data.path(), config.path(), info, env);
}

void engine_session::destroy() {
    destroy_upload_sdk();
}

namespace {

struct refusal_log {
    std::mutex m;
    std::map<std::string, int> results;
    // The callback may run on other threads, hence the lock. A later result for the same path
    // overwrites an earlier one.
    static void callback(const char* path, int result, void* user) {
        auto* self = static_cast<refusal_log*>(user);
        std::lock_guard<std::mutex> lock(self->m);
        self->results[path] = result;
    }
};

}  // namespace

int offer(const std::string& path, std::map<std::string, std::string>& headers) {
    refusal_log refusals;
    register_refusal(&refusal_log::callback, &refusals);
    int result = upload_file(path.c_str(), headers);
    // A nonzero result from upload_file is returned at once. A 0 is replaced by a refusal recorded
    // for the path once the upload has been taken in.
    if (result == 0) {
        settle();
        std::lock_guard<std::mutex> lock(refusals.m);
        auto it = refusals.results.find(path);
        if (it != refusals.results.end()) result = it->second;
    }
    // The callback is unregistered before refusals leaves scope, because the engine holds its
    // address.
    register_refusal(nullptr, nullptr);
    return result;
}

void settle() {
    g_uploader.wait_until_taken_in();
}

std::string make_file(const testsupport::TempDir& dir, const std::string& name, size_t size, char fill) {
    std::string path = dir.file(name);
    EXPECT_TRUE(testsupport::write_file(path, std::string(size, fill)));
    return path;
}

}  // namespace coretest
