// Benchmark driver for bench/upload/run.sh.
//   bench_upload upload DATA_DIR CONFIG_DIR FILE
//       queues FILE in the engine, waits for its completion and prints
//       "queue_s=<s> queue_cpu_s=<s> transfer_s=<s> transfer_cpu_s=<s>": the hand-over (the
//       admission digests the file) and the transfer from hand-over to completion, each with
//       the process's CPU time (user + system, all threads)
//   bench_upload chunked BASE_URL SESSION_FILE FILE X_FILE_MD5
//       the same chunk sequence as the engine from a minimal client: one libcurl easy handle
//       kept alive, a 1024-byte probe, then 256 KiB chunks, each starting where the service's
//       answer says; no digest (the X-File-Md5 it announces is given, computed beforehand), no
//       database, no log. Prints "transfer_s=<s> transfer_cpu_s=<s>"
//   bench_upload sent_digest FILE
//       the digest the engine keeps of the bytes the service acknowledged, over FILE in the
//       engine's 256 KiB pieces (read first, not counted); prints "sent_digest_cpu_s=<s>", the
//       CPU time of the digest alone
//   bench_upload credential CONFIG_DIR
//       fetches one credential through the engine and prints "SESSION_ID TOKEN" for the
//       other clients of the comparison (this program's stdout only, never a log)
#include <curl/curl.h>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "md5.h"
#include "upload_file.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_done = false;

void on_progress(const char*, int percent, void*) {
    // Only completion wakes the waiting thread: a wake-up per chunk would be counted as the
    // engine's cost.
    if (percent != 100) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_done = true;
    g_cv.notify_all();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of the whole process, every thread, user and system.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int run_upload(const char* data_dir, const char* config_dir, const char* file) {
    register_progress(on_progress, nullptr);
    if (!init_upload_sdk(data_dir, config_dir, nullptr, nullptr)) {
        fprintf(stderr, "engine initialisation failed\n");
        return 1;
    }
    std::map<std::string, std::string> headers = {{"X-Key-Biz", "bench"}, {"X-Key-Order-Id", "bench"}};
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    const int queued = upload_file(file, headers);
    const double queue_s = seconds_since(start);
    const double cpu_handed_over = cpu_seconds();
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
    const double cpu_done = cpu_seconds();
    destroy_upload_sdk();
    if (!done) {
        fprintf(stderr, "upload did not complete\n");
        return 1;
    }
    printf("queue_s=%.3f queue_cpu_s=%.3f transfer_s=%.3f transfer_cpu_s=%.3f\n", queue_s,
           cpu_handed_over - cpu_start, transfer_s, cpu_done - cpu_handed_over);
    return 0;
}

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

int run_chunked(const char* base_url, const char* session_file, const char* file, const char* x_file_md5) {
    std::string session, token;
    {
        std::ifstream in(session_file);
        in >> session >> token;
    }
    FdCloser fd{open(file, O_RDONLY)};
    struct stat st {};
    if (session.empty() || token.empty() || fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        fprintf(stderr, "cannot read the credential or the file\n");
        return 1;
    }
    const unsigned long long size = static_cast<unsigned long long>(st.st_size);
    const size_t chunk = 262144;
    std::vector<char> buffer(chunk);
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return 1;
    const std::string url = std::string(base_url) + "/upload";
    std::string answer;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);

    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    unsigned long long offset = 0;
    bool probed = false;
    long status = 0;
    while (status != 200) {
        const unsigned long long length = std::min<unsigned long long>(probed ? chunk : 1024, size - offset);
        if (length > 0 &&
            pread(fd.fd, buffer.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
            fprintf(stderr, "read failed\n");
            return 1;
        }
        char range[96];
        snprintf(range, sizeof range, "X-Content-Range: bytes %llu-%lld/%llu", offset,
                 static_cast<long long>(offset + length) - 1, size);
        curl_slist* list = nullptr;
        for (const std::string& line :
             {"Session-Id: " + session, "X-Token: " + token, std::string(range),
              "X-File-Md5: " + std::string(x_file_md5), std::string("Content-Type: application/octet-stream"),
              std::string("Expect:")})
            list = curl_slist_append(list, line.c_str());
        std::unique_ptr<curl_slist, SlistDeleter> headers(list);
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, buffer.data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
        answer.clear();
        const CURLcode result = curl_easy_perform(curl.get());
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        if (result != CURLE_OK || (status != 201 && status != 200)) {
            fprintf(stderr, "chunk at %llu: %s, status %ld: %s\n", offset, curl_easy_strerror(result), status,
                    answer.c_str());
            return 1;
        }
        probed = true;
        if (status == 201) {
            // "0-LAST/TOTAL": the next chunk starts after the last byte held.
            const char* dash = std::strchr(answer.c_str(), '-');
            if (!dash) return 1;
            offset = std::strtoull(dash + 1, nullptr, 10) + 1;
            if (offset > size) return 1;
        }
    }
    printf("transfer_s=%.3f transfer_cpu_s=%.3f\n", seconds_since(start), cpu_seconds() - cpu_start);
    return 0;
}

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

int run_sent_digest(const char* file) {
    FdCloser fd{open(file, O_RDONLY)};
    if (fd.fd < 0) {
        fprintf(stderr, "cannot open the file\n");
        return 1;
    }
    std::vector<char> buffer(262144);
    md5_stream digest;
    double cpu = 0;
    for (off_t offset = 0;; offset += static_cast<off_t>(buffer.size())) {
        const ssize_t n = pread(fd.fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            fprintf(stderr, "read failed\n");
            return 1;
        }
        if (n == 0) break;
        const double before = process_cpu_seconds();
        digest.update(buffer.data(), static_cast<size_t>(n));
        cpu += process_cpu_seconds() - before;
    }
    if (digest.hex_with(nullptr, 0).empty()) return 1;
    printf("sent_digest_cpu_s=%.3f\n", cpu);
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

const char USAGE[] =
    "usage: bench_upload upload DATA_DIR CONFIG_DIR FILE\n"
    "       bench_upload chunked BASE_URL SESSION_FILE FILE X_FILE_MD5\n"
    "       bench_upload sent_digest FILE\n"
    "       bench_upload credential CONFIG_DIR\n"
    "The clients of bench/upload/run.sh: the engine, a minimal chunked libcurl client, the digest\n"
    "of the bytes sent, and one credential request.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "upload") == 0) return run_upload(argv[2], argv[3], argv[4]);
    if (argc == 6 && strcmp(argv[1], "chunked") == 0) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        const int result = run_chunked(argv[2], argv[3], argv[4], argv[5]);
        curl_global_cleanup();
        return result;
    }
    if (argc == 3 && strcmp(argv[1], "credential") == 0) return run_credential(argv[2]);
    if (argc == 3 && strcmp(argv[1], "sent_digest") == 0) return run_sent_digest(argv[2]);
    fputs(USAGE, stderr);
    return 2;
}
