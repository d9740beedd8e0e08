// Public face of the resumable upload engine: start, offer, cancel, stop and the callbacks.
// Everything else of the engine is private to it (upload_file.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct TrackInfo;

// Progress of a queued file, on the engine's worker thread; 100 means completely uploaded.
typedef void (*upload_progress_cb)(const char* file_path, int percent, void* user_data);
// Reported instead of a percentage when the service refused a file for good (a 4xx other than
// 408 and 429 to a request made with a fresh credential): it is held back for an hour, and its
// host need not wait for it.
constexpr int UPLOAD_PROGRESS_REFUSED = -1;
// Reported instead of 100 when the service's answer to the file's last chunk was a 200 whose body
// is neither empty nor the whole file's range (not a web page either, which is no completion):
// the file is no longer queued, and its host confirms with fetch_file that the service lists it
// before it counts the file as held.
constexpr int UPLOAD_PROGRESS_UNCONFIRMED = 101;

// Starts the engine: reads <config_dir>/upload.json, opens <data_dir>/upload.db with its logs and
// starts the worker. env names the environment section (null: the one named by "in_use");
// track_info may be null.
bool init_upload_sdk(std::string data_dir, std::string config_dir, const TrackInfo* track_info,
                     const char* env);
// Why the last init_upload_sdk failed, for the host to show once: the configuration file, the
// member and the rule it breaks (never a member's value). Empty after a success.
std::string init_upload_sdk_error();
void register_progress(upload_progress_cb cb, void* user_data);
// A file the worker found it cannot queue after upload_file had answered 0 (gone, unreadable,
// empty or too large by then), on the engine's worker thread; result is -3.
typedef void (*upload_refused_cb)(const char* file_path, int result, void* user_data);
void register_refusal(upload_refused_cb cb, void* user_data);
// Offers a file; returns at once, the worker digests and queues it. 0 offered (or already
// queued unchanged), -1 not initialised, -2 invalid arguments, -3 file missing, not a regular
// file, empty or too large. A call that gets past the checks moves the map into the engine.
int upload_file(const char* file_path, std::map<std::string, std::string>& ext_headers);
// Withdraws a file (a transfer of it ends); returns at once. 0 sent, -1 not initialised,
// -2 invalid path.
int cancel_upload(const char* file_path);
// Stops the worker (a running transfer is abandoned; its file stays queued) and closes the store.
// A metadata query under way on another thread ends at once (-2 or -3); the call waits for it.
void destroy_upload_sdk();

// Key of a metadata query.
struct FileKey {
    std::string business;
    std::string user_id;
    std::string order_id;
    std::string file_key;
};

// One item of a metadata answer.
struct filemeta {
    std::string fileurl;
    std::string detail;
};

// 0 success, -1 invalid key, -2 credential failed, -3 transfer failed (also when the engine is not
// running or stops meanwhile), -4 service refused.
int fetch_file(const FileKey& key, std::vector<filemeta>& out);
