// A minimal host of the engine for tests that need it in a process of its own:
//   net_upload_host DATA_DIR CONFIG_DIR FILE
// queues FILE, waits until it is uploaded, shuts the engine down and exits 0.
#include <chrono>
#include <condition_variable>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: net_upload_host DATA_DIR CONFIG_DIR FILE\n");
        return 2;
    }
    register_progress(on_progress, nullptr);
    if (!init_upload_sdk(argv[1], argv[2], nullptr, nullptr)) return 3;
    std::map<std::string, std::string> headers = {{"X-Key-Biz", "log"}, {"X-Key-Order-Id", "restart"}};
    const int queued = upload_file(argv[3], headers);
    if (queued != 0) {
        fprintf(stderr, "upload_file answered %d\n", queued);
        destroy_upload_sdk();
        return 4;
    }
    bool done;
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        done = g_cv.wait_for(lock, std::chrono::minutes(2), [] { return g_done; });
    }
    destroy_upload_sdk();
    return done ? 0 : 5;
}
