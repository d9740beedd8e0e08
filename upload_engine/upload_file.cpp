// Call interface, configuration, logs and lifetime of the engine object.
#include "upload_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "backoff.h"
#include "sql_statement.h"
#include "test_seams.h"
#include "upload_config.h"

#ifndef BREVINDAL_DEFAULT_TRACK_URL
#define BREVINDAL_DEFAULT_TRACK_URL "http://track.brevindal.example:8001"
#endif
#ifndef BREVINDAL_DEFAULT_UPLOAD_BACK_HOST
#define BREVINDAL_DEFAULT_UPLOAD_BACK_HOST "upload.brevindal.example"
#endif
#ifndef BREVINDAL_DEFAULT_UPLOAD_BACK_IP
#define BREVINDAL_DEFAULT_UPLOAD_BACK_IP "127.0.0.1"
#endif

// Defined before g_uploader so that they outlive it at process exit.
bool init_sdk = false;
std::atomic<int32_t> g_write_log{0};
FILE* g_info_log = nullptr;
FILE* g_err_log = nullptr;

namespace {

// Serialises writes against opening and closing of the log files (host, worker and
// telemetry threads). Defined before g_uploader so that it outlives the engine at exit.
std::mutex g_log_mutex;

// Where each log file lives, for its rotation (guarded by the log mutex).
std::string g_info_log_path;
std::string g_err_log_path;

std::mutex& log_mutex() {
    return g_log_mutex;
}

FILE* open_log(const std::string& path);

// One line, cut at LOG_LINE_MAX bytes. A file that would pass LOG_FILE_CAP is renamed to
// "<name>.1" (replacing the one before) and started again, so that neither a long run nor a
// service that fails every request with a large page can fill the disk.
void write_log_line(FILE*(&file), const std::string& path, const char* format, va_list args) {
    char line[LOG_LINE_MAX];
    const int formatted = vsnprintf(line, sizeof(line), format, args);
    if (formatted < 0) return;
    size_t length = static_cast<size_t>(formatted);
    if (length >= sizeof(line)) {
        static const char cut[] = "...(cut)\n";
        memcpy(line + sizeof(line) - sizeof(cut), cut, sizeof(cut));
        length = sizeof(line) - 1;
    }
    std::lock_guard<std::mutex> lock(log_mutex());
    if (!file) return;
    const long at = ftell(file);
    if (at > 0 && static_cast<uint64_t>(at) + length > LOG_FILE_CAP && !path.empty()) {
        fclose(file);
        rename(path.c_str(), (path + ".1").c_str());
        file = open_log(path);
        if (!file) return;
    }
    fwrite(line, 1, length, file);
    fflush(file);
}

// Opens (emptying) a file readable and writable by the owner only: logs and the
// database may carry paths and session data of the user.
int open_private(const std::string& path, bool truncate) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
    if (fd >= 0) fchmod(fd, 0600);
    return fd;
}

FILE* open_log(const std::string& path) {
    int fd = open_private(path, true);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "w");
    if (!f) close(fd);
    return f;
}

void close_log(FILE*& file) {
    std::lock_guard<std::mutex> lock(log_mutex());
    if (file) fclose(file);
    file = nullptr;
}

// Build-time default, replaced at run time by BREVINDAL_<NAME> when that is set.
std::string deployment_value(const char* env_name, const char* built_in) {
    const char* v = std::getenv(env_name);
    return (v && *v) ? std::string(v) : std::string(built_in);
}

// A member of upload.json when the file sets it, else the deployment setting.
std::string config_or_deployment(const std::string& from_file, const char* env_name, const char* built_in) {
    return from_file.empty() ? deployment_value(env_name, built_in) : from_file;
}

void strip_trailing_nul(std::string& s) {
    if (!s.empty() && s.back() == '\0') s.pop_back();
}

// A regular file of 1 to MAX_UPLOAD_FILE_SIZE bytes, as far as a stat tells.
bool offerable_file(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return st.st_size >= 1 && st.st_size <= MAX_UPLOAD_FILE_SIZE;
}

std::string file_name_of(const char* path) {
    const char* sep = strrchr(path, '\\');
    if (!sep) sep = strrchr(path, '/');
    return sep ? std::string(sep + 1) : std::string(path);
}

}  // namespace

uploader g_uploader;

void log_info(const char* format, ...) {
    if (g_write_log.load() != 1) return;
    va_list args;
    va_start(args, format);
    write_log_line(g_info_log, g_info_log_path, format, args);
    va_end(args);
}

void log_error(const char* format, ...) {
    if (g_write_log.load() == 0) return;
    va_list args;
    va_start(args, format);
    write_log_line(g_err_log, g_err_log_path, format, args);
    va_end(args);
}

uploader::uploader()
    : create_resume_sql(
          "CREATE TABLE IF NOT EXISTS upload_resume(file_path VARCHAR(64) PRIMARY KEY,session_id "
          "VARCHAR(32),token VARCHAR(256),url VARCHAR(128),ext_headers VARCHAR(1024) NOT NULL,md5 "
          "VARCHAR(64) NOT NULL);"),
      create_version_sql(
          "CREATE TABLE IF NOT EXISTS upload_version(major_ver INT NOT NULL,minor_ver INT NOT NULL,revis_ver "
          "INT "
          "NOT NULL);"),
      backoff_source(seeded_backoff_source()) {}

uploader::~uploader() {
    // A host that never shut the engine down must not leave a joinable worker behind.
    if (worker) destroy();
    clear_attempt_seam(*this);
}

bool uploader::init(std::string data_dir, std::string config_dir, const TrackInfo* track_info,
                    const char* env) {
    if (init_sdk) return true;  // already running: the running configuration stays

    strip_trailing_nul(data_dir);
    strip_trailing_nul(config_dir);

    {
        std::lock_guard<std::mutex> lock(log_mutex());
        if (!g_info_log) {
            g_info_log_path = data_dir + "/upload_info.log";
            g_info_log = open_log(g_info_log_path);
        }
        if (!g_err_log) {
            g_err_log_path = data_dir + "/upload_error.log";
            g_err_log = open_log(g_err_log_path);
        }
    }

    const std::string config_path = config_dir + "/upload.json";
    init_error.clear();
    upload_config config;
    std::string why;
    const int read = read_upload_config(config_path, env, &config, &why);
    // The level just read is in force for the refusal that follows it.
    if (config.write_log_read) g_write_log = config.write_log;
    if (read != CONFIG_OK) {
        // Each refusal names the file, the member and the rule, for the host to show once.
        init_error = config_path + ": " + why;
        if (read == CONFIG_CANNOT_OPEN)
            log_error("open file=%s failed\n", config_path.c_str());
        else if (read == CONFIG_NO_SECTION)
            log_error("config file has no env=%s\n", config.env_name.c_str());
        else if (read == CONFIG_BAD_KEY)
            log_error("%s\n", init_error.c_str());
        else
            log_error("config file is incorrect\n");
        return false;
    }
    const std::string env_name = config.env_name;
    {
        std::lock_guard<std::mutex> lock(caproxy_mutex);
        caproxy_url = config.caproxy_url;
    }
    uploader_url = config.uploader_url;
    fileservice_url = config.fileservice_url;
    secret_key_valid = true;
    memcpy(secret_key, config.secret_key, sizeof(secret_key));
    memset(config.secret_key, 0, sizeof(config.secret_key));

    track.track_url =
        config_or_deployment(config.track_url, "BREVINDAL_TRACK_URL", BREVINDAL_DEFAULT_TRACK_URL);
    upload_back_host = config_or_deployment(config.upload_back_host, "BREVINDAL_UPLOAD_BACK_HOST",
                                            BREVINDAL_DEFAULT_UPLOAD_BACK_HOST);
    upload_back_ip = config_or_deployment(config.upload_back_ip, "BREVINDAL_UPLOAD_BACK_IP",
                                          BREVINDAL_DEFAULT_UPLOAD_BACK_IP);

    // Only the fleet benchmark sets this, to measure the plain doubling schedule beside the jittered one.
    const char* fixed = std::getenv("BREVINDAL_FIXED_BACKOFF");
    fixed_backoff = fixed && strcmp(fixed, "1") == 0;
    if (fixed_backoff) log_info("back-off without jitter and Retry-After (BREVINDAL_FIXED_BACKOFF)\n");

    const TrackInfo defaults;
    const TrackInfo& info = track_info ? *track_info : defaults;
    track.environment = env_name == "pd" ? 3 : 2;
    track.terminal = 4;
    track.client_ver = info.client_ver;
    track.uid = static_cast<uint32_t>(info.uid);
    track.extra_id = info.extra_id;
    track.roomid = static_cast<uint32_t>(info.roomid);

    if (!db) {
        const std::string db_path = data_dir + "/upload.db";
        // Created owner-only before SQLite opens it: the rows hold session tokens.
        int fd = open_private(db_path, false);
        if (fd >= 0) close(fd);
        sqlite3_open(db_path.c_str(), &db);
        if (!db) {
            log_error("open sqlite3 db failed\n");
            init_error = db_path + ": cannot open the resume database";
            return false;
        }
        // Waits for another connection's lock instead of failing at once: a start-up "commit;"
        // refused as busy would leave the transaction open, and every later write would be
        // rolled back when the database is closed.
        sqlite3_busy_timeout(db, 5000);
    }
    exec_sql(db, "begin;");
    init_sqlite_db();
    exec_sql(db, "commit;");

    track.Start();

    running = true;
    if (!worker) worker = std::make_unique<std::thread>(&uploader::upload_main_thread, this);
    init_sdk = true;
    return true;
}

void uploader::destroy() {
    running = false;
    wake_worker();
    if (worker) {
        if (worker->joinable()) worker->join();
        worker.reset();
    }
    {
        // Metadata queries on other threads were woken with the worker and end at once.
        std::unique_lock<std::mutex> lock(wake_mutex);
        queries_cv.wait(lock, [this] { return queries_running == 0; });
    }
    {
        // Offers not taken in are dropped (the host offers its files again at its next start);
        // cancels are carried out.
        std::deque<engine_message> left;
        {
            std::lock_guard<std::mutex> lock(inbox_mutex);
            left.swap(inbox);
        }
        begin_intake_batch();
        for (const engine_message& message : left)
            if (message.cancel) carry_out_cancel(message.path.c_str());
        end_intake_batch();
        std::lock_guard<std::mutex> lock(inbox_mutex);
        messages_taken_in = messages_posted;
        taken_in_cv.notify_all();
    }
    if (stmt) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    if (db) {
        sqlite3_close(db);
        db = nullptr;
    }
    track.Stop();
    close_log(g_info_log);
    close_log(g_err_log);
    init_sdk = false;
}

void uploader::register_progress(upload_progress_cb cb, void* user_data) {
    std::lock_guard<std::mutex> lock(progress_mutex);
    progress_cb = cb;
    progress_user_data = user_data;
}

void uploader::report_progress(const char* file_path, int percent) {
    upload_progress_cb cb;
    void* user_data;
    {
        std::lock_guard<std::mutex> lock(progress_mutex);
        cb = progress_cb;
        user_data = progress_user_data;
    }
    if (cb) cb(file_path, percent, user_data);
}

void uploader::register_refusal(upload_refused_cb cb, void* user_data) {
    std::lock_guard<std::mutex> lock(progress_mutex);
    refused_cb = cb;
    refused_user_data = user_data;
}

void uploader::report_refusal(const char* file_path, int result) {
    upload_refused_cb cb;
    void* user_data;
    {
        std::lock_guard<std::mutex> lock(progress_mutex);
        cb = refused_cb;
        user_data = refused_user_data;
    }
    if (cb) cb(file_path, result, user_data);
}

bool init_upload_sdk(std::string data_dir, std::string config_dir, const TrackInfo* track_info,
                     const char* env) {
    return g_uploader.init(std::move(data_dir), std::move(config_dir), track_info, env);
}

std::string init_upload_sdk_error() {
    return g_uploader.init_error;
}

void register_progress(void (*cb)(const char* file_path, int percent, void* user_data), void* user_data) {
    g_uploader.register_progress(cb, user_data);
}

void register_refusal(upload_refused_cb cb, void* user_data) {
    g_uploader.register_refusal(cb, user_data);
}

int upload_file(const char* file_path, std::map<std::string, std::string>& ext_headers) {
    if (!init_sdk) return -1;
    // An empty path would look like a free mailbox to the worker; a line break would
    // reach the Content-Disposition header line.
    if (!file_path || !*file_path || strpbrk(file_path, "\r\n")) return -2;
    // Only what a request can carry is queued: anything else would wait and fail for ever. Room
    // is left for the members added below.
    if (ext_headers.size() + 7 > MAX_EXT_HEADERS) return -2;
    for (const auto& kv : ext_headers) {
        if (!ext_header_sendable(kv.first, kv.second)) return -2;
    }
    if (ext_headers.find("X-Key-Biz") == ext_headers.end()) return -2;
    if (ext_headers.find("X-Key-Uid") == ext_headers.end() &&
        ext_headers.find("X-Key-Order-Id") == ext_headers.end())
        return -2;

    // What a stat can tell is answered here, without the worker; the worker digests the file.
    if (!offerable_file(file_path)) return -3;

    ext_headers.emplace("X-Key-Filekey", file_name_of(file_path));
    ext_headers.emplace("X-Key-Uid", "0");
    ext_headers.emplace("X-Key-Order-Id", "0");
    ext_headers.emplace("Forward-Service-Name", "default");
    ext_headers.emplace("X-Key-Telephone", "0");
    ext_headers.emplace("X-Track-Step", "698");
    ext_headers.emplace("X-File-Type", "0");
    return g_uploader.upload_file(file_path, ext_headers);
}

int cancel_upload(const char* file_path) {
    if (!init_sdk) return -1;
    if (!file_path || !*file_path || strpbrk(file_path, "\r\n")) return -2;
    g_uploader.cancel_upload(file_path);
    return 0;
}

void destroy_upload_sdk() {
    g_uploader.destroy();
}
