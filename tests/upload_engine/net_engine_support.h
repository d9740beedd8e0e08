// Helpers for the engine's network tests: configuration files, an engine brought up
// without its worker (so a test drives the protocol itself), telemetry capture and
// a look into the resume database.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "upload_file.h"

namespace nettest {

// The credential key the tests share with their services, as configured (64 hex digits).
extern const char* const KEY_HEX;
// The same key as bytes.
std::vector<unsigned char> key_bytes();

struct EngineUrls {
    std::string caproxy_url;
    std::string uploader_url;
    std::string fileservice_url;
};

// Writes <config_dir>/upload.json with one section named `env` holding the URLs and the key
// (no key when `with_key` is false). `top_level_extra` is JSON text inserted among the
// top-level members (for example "\"upload_back_host\":\"localhost\","), may be empty.
void write_config(const std::string& config_dir, const std::string& env, const EngineUrls& urls,
                  bool with_key = true, const std::string& top_level_extra = std::string());

// init_upload_sdk, then the worker is stopped so that the calling thread owns the queue.
// Stop it with destroy_upload_sdk().
bool start_engine_without_worker(const std::string& data_dir, const std::string& config_dir, const char* env);

// Queues a file in the stopped engine's store and returns its record (null on failure).
resume_record* queue_record(const std::string& path, std::map<std::string, std::string> headers);

// Collects the telemetry records of the engine while it lives.
class TrackCapture {
public:
    TrackCapture();   // call before the engine is initialised
    ~TrackCapture();  // call after it was shut down
    std::vector<int> codes() const;
    // The "mark" objects' "code" values of failure records, in order.
    std::vector<int> failure_codes() const;
    std::vector<std::string> texts() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// Records the engine's progress reports while it lives (registers itself as the callback).
class ProgressRecorder {
public:
    ProgressRecorder();
    ~ProgressRecorder();
    ProgressRecorder(const ProgressRecorder&) = delete;
    ProgressRecorder& operator=(const ProgressRecorder&) = delete;

    std::vector<int> of(const std::string& path) const;
    // Waits (bounded) until `path` was reported with at least `percent`.
    bool wait_for(const std::string& path, int percent,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    // Keeps the engine's worker inside the first report about `path` (between two chunks of its
    // upload) until release(), so that a test acts at a known point of an upload instead of
    // racing it. A held worker is let go by itself after two minutes.
    void hold_at_first_report(const std::string& path);
    // Waits (bounded) until the worker is held.
    bool wait_held(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    void release();

private:
    static void callback(const char* path, int percent, void* self);
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::map<std::string, std::vector<int>> reports_;
    std::string hold_path_;
    bool held_ = false;
    bool released_ = false;
};

// Waits (bounded) until `done` is true, polling every 10 ms.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// One row of upload_resume as stored, read through a connection of its own.
struct StoredRow {
    bool exists = false;
    std::string session_id;
    std::string token;
    std::string url;
};
StoredRow stored_row(const std::string& db_path, const std::string& file_path);

// Bytes 0..n-1 of a repeatable pseudo-random pattern.
std::string pattern_bytes(size_t n, unsigned seed = 7);

// Lines of a text file that contain `needle`.
std::vector<std::string> lines_with(const std::string& path, const std::string& needle);

}  // namespace nettest
