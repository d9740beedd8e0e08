// Benchmark driver for bench/upload/run.sh.
//   bench_upload upload DATA_DIR CONFIG_DIR FILE
//       queues FILE in the engine, waits for its completion and prints
//       "queue_s=<seconds to hand over> transfer_s=<seconds from hand-over to completion>"
//   bench_upload credential CONFIG_DIR
//       fetches one credential through the engine and prints "SESSION_ID TOKEN" for
//       the curl side of the comparison (this program's stdout only, never a log)
#include <rapidjson/document.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "upload_file.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_done = false;

void on_progress(const char*, int percent, void*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (percent == 100) g_done = true;
    g_cv.notify_all();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run_upload(const char* data_dir, const char* config_dir, const char* file) {
    register_progress(on_progress, nullptr);
    if (!init_upload_sdk(data_dir, config_dir, nullptr, nullptr)) {
        fprintf(stderr, "engine initialisation failed\n");
        return 1;
    }
    std::map<std::string, std::string> headers = {{"X-Key-Biz", "bench"}, {"X-Key-Order-Id", "bench"}};
    const auto start = std::chrono::steady_clock::now();
    const int queued = upload_file(file, headers);
    const double queue_s = seconds_since(start);
    if (queued != 0) {
        fprintf(stderr, "upload_file answered %d\n", queued);
        destroy_upload_sdk();
        return 1;
    }
    const auto handed_over = std::chrono::steady_clock::now();
    bool done;
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        done = g_cv.wait_for(lock, std::chrono::minutes(30), [] { return g_done; });
    }
    const double transfer_s = seconds_since(handed_over);
    destroy_upload_sdk();
    if (!done) {
        fprintf(stderr, "upload did not complete\n");
        return 1;
    }
    printf("queue_s=%.3f transfer_s=%.3f\n", queue_s, transfer_s);
    return 0;
}

int run_credential(const char* config_dir) {
    // A data folder is needed for the logs; the configuration folder serves.
    if (!init_upload_sdk(config_dir, config_dir, nullptr, nullptr)) return 1;
    std::string credit;
    TrackMarkUploadFailData fail;
    const int result = g_uploader.getca(credit, fail);
    destroy_upload_sdk();
    if (result != 0) {
        fprintf(stderr, "credential request failed: %s\n", fail.detail.c_str());
        return 1;
    }
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(credit.c_str());
    if (!doc.IsObject() || !doc.HasMember("session_id") || !doc.HasMember("token") ||
        !doc["session_id"].IsString() || !doc["token"].IsString())
        return 1;
    printf("%s %s\n", doc["session_id"].GetString(), doc["token"].GetString());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "upload") == 0) return run_upload(argv[2], argv[3], argv[4]);
    if (argc == 3 && strcmp(argv[1], "credential") == 0) return run_credential(argv[2]);
    fprintf(stderr, "usage: bench_upload upload DATA_DIR CONFIG_DIR FILE | credential CONFIG_DIR\n");
    return 2;
}
