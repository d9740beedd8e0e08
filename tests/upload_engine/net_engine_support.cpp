/*
 * Supports the engine's network tests by writing the engine's JSON configuration and starting the
 * engine with its worker stopped, so the test thread drives uploads from g_uploader's records
 * itself. It also captures what the engine emits through its telemetry observer and its progress
 * callback. TrackCapture and ProgressRecorder hook themselves in when constructed and unhook when
 * destroyed, so each must outlive the engine's activity. ProgressRecorder can also park the worker
 * inside a progress callback until the test releases it. The other helpers poll a condition, read
 * a resume row through a separate read-only SQLite connection, produce repeatable bytes and filter
 * a log file.
 */
#include "net_engine_support.h"

#include <rapidjson/document.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "test_seams.h"

namespace nettest {

// The key of testsupport::FileService, so that one configuration serves both kinds of service.
const char* const KEY_HEX = "3b7e1a9c0d4f28e6a5c19b07f3d2e84c6a0b5d9e1f7c3a2b8d4e6f0a1c9b7d35";

// Each pair of hex digits becomes one byte, so 64 digits yield 32 bytes; the loop bound drops a
// trailing odd digit.
std::vector<unsigned char> key_bytes() {
    std::vector<unsigned char> out;
    const std::string hex = KEY_HEX;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

void write_config(const std::string& config_dir, const std::string& env, const EngineUrls& urls,
                  bool with_key, const std::string& top_level_extra) {
    std::ostringstream json;
    // top_level_extra goes straight after "write_log":1, so a non-empty value must end with its
    // own comma to keep the JSON valid; the URLs are inserted unescaped.
    json << "{\"in_use\":\"" << env << "\",\"write_log\":1," << top_level_extra << "\"" << env << "\":{"
         << "\"caproxy_url\":\"" << urls.caproxy_url << "\","
         << "\"uploader_url\":\"" << urls.uploader_url << "\","
         << "\"fileservice_url\":\"" << urls.fileservice_url << "\"";
    if (with_key) json << ",\"secret_key\":\"" << KEY_HEX << "\"";
    json << "}}";
    testsupport::write_file(config_dir + "/upload.json", json.str());
}

bool start_engine_without_worker(const std::string& data_dir, const std::string& config_dir,
                                 const char* env) {
    // Until the worker is stopped it must not upload a record reloaded from the database.
    set_attempt_seam(g_uploader, [](resume_record*) { return -1; });
    const bool started = init_upload_sdk(data_dir, config_dir, nullptr, env);
    // Clearing running and waking the worker lets it leave its loop; the join then ensures no
    // other thread touches the queue.
    g_uploader.running = false;
    g_uploader.wake_worker();
    if (g_uploader.worker) {
        g_uploader.worker->join();
        g_uploader.worker.reset();
    }
    set_attempt_seam(g_uploader, nullptr);
    // The seam is already cleared on both paths, so a failed start leaves no -1 hook behind.
    if (!started) return false;
    // The protocol stops between chunks while this is off.
    g_uploader.running = true;
    return true;
}

resume_record* queue_record(const std::string& path, std::map<std::string, std::string> headers) {
    bool replaced = false;
    // A failed admission gives null; otherwise the first record whose file_path matches is
    // returned.
    if (g_uploader.admit_request(path.c_str(), headers, replaced) != 0) return nullptr;
    for (auto& record : g_uploader.records)
        if (record.file_path == path) return &record;
    return nullptr;
}

TrackCapture::TrackCapture() {
    // The lambda captures this and may run on engine threads, hence the lock and the need to
    // destroy the capture only after the engine stops.
    g_uploader.track.observer = [this](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(text);
    };
}

TrackCapture::~TrackCapture() {
    g_uploader.track.observer = nullptr;
}

std::vector<std::string> TrackCapture::texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
}

std::vector<int> TrackCapture::codes() const {
    std::vector<int> out;
    for (const std::string& text : texts()) {
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        out.push_back(doc["body"]["code"].GetInt());
    }
    return out;
}

std::vector<int> TrackCapture::failure_codes() const {
    std::vector<int> out;
    for (const std::string& text : texts()) {
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        const rapidjson::Value& mark = doc["body"]["mark"];
        // Only records whose mark carries a "detail" member count as failures; their codes are
        // kept in arrival order.
        if (mark.HasMember("detail")) out.push_back(mark["code"].GetInt());
    }
    return out;
}

ProgressRecorder::ProgressRecorder() {
    register_progress(&ProgressRecorder::callback, this);
}

ProgressRecorder::~ProgressRecorder() {
    register_progress(nullptr, nullptr);
}

void ProgressRecorder::callback(const char* path, int percent, void* self) {
    auto* recorder = static_cast<ProgressRecorder*>(self);
    std::unique_lock<std::mutex> lock(recorder->mutex_);
    recorder->reports_[path].push_back(percent);
    recorder->cv_.notify_all();
    // The percent is stored before holding, so of() already sees the held report. held_ stays true
    // afterwards, so only the first report is held. The wait releases the mutex so that wait_held
    // and release can run, and it gives up after two minutes.
    if (!recorder->held_ && recorder->hold_path_ == path) {
        recorder->held_ = true;
        recorder->cv_.notify_all();
        recorder->cv_.wait_for(lock, std::chrono::minutes(2), [recorder] { return recorder->released_; });
    }
}

void ProgressRecorder::hold_at_first_report(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_path_ = path;
    // Resetting released_ keeps a release() from an earlier hold from letting this one through.
    held_ = false;
    released_ = false;
}

bool ProgressRecorder::wait_held(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return held_; });
}

void ProgressRecorder::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
}

std::vector<int> ProgressRecorder::of(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = reports_.find(path);
    return it == reports_.end() ? std::vector<int>() : it->second;
}

bool ProgressRecorder::wait_for(const std::string& path, int percent,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        auto it = reports_.find(path);
        if (it == reports_.end()) return false;
        // Any stored report at or above percent counts: reports {10, 55} satisfy a wait for 50.
        for (int p : it->second)
            if (p >= percent) return true;
        return false;
    });
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // done is tested before the deadline, so a zero timeout still returns true when the
        // condition already holds.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

StoredRow stored_row(const std::string& db_path, const std::string& file_path) {
    StoredRow row;
    sqlite3* db = nullptr;
    // A failed open returns a default row with exists false.
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return row;
    }
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT session_id, token, url FROM upload_resume WHERE file_path=?;", -1, &stmt,
                       nullptr);
    sqlite3_bind_text(stmt, 1, file_path.c_str(), static_cast<int>(file_path.size()), SQLITE_TRANSIENT);
    // Only the first matching row is read; NULL columns become empty strings.
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        auto text = [stmt](int column) {
            const unsigned char* value = sqlite3_column_text(stmt, column);
            return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
        };
        row.exists = true;
        row.session_id = text(0);
        row.token = text(1);
        row.url = text(2);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return row;
}

std::string pattern_bytes(size_t n, unsigned seed) {
    std::string out(n, '\0');
    // The seed is mixed before the loop, and each byte takes bits 16 to 23 of the state. The same
    // seed always gives the same bytes, and a shorter output is a prefix of a longer one.
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

std::vector<std::string> lines_with(const std::string& path, const std::string& needle) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    // A file that cannot be opened yields an empty vector, because the first getline fails.
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

}  // namespace nettest
