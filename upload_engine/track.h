// Telemetry of the upload engine: one JSON record per upload outcome, queued and
// handed to a reporter thread. Records are built and dropped; nothing is sent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Identity of the calling client, given to init_upload_sdk (may be null).
struct TrackInfo {
    std::string client_ver = "1.0.0";
    int32_t uid = 123456;
    std::string extra_id = "123456";
    int32_t roomid = 123456;
};

// Step number chosen by the caller of an upload (its "X-Track-Step" header).
typedef int32_t TrackStep;

// Outcome code of an upload step.
typedef int32_t TrackCode;
enum : int32_t {
    UploadSucc = 0,
    UploadPartlySucc = 201,
    CurlPerformFailed = 209,
    ServerRespFailed = 210,
    GetCaFailed = 302,
};

// Common head of an outcome detail; `type` says which of the two bodies follows.
struct TrackMarkHeader {
    int32_t type = 0;                 // 1 success data, 2 failure data, other: empty mark
    const char* file_name = nullptr;  // borrowed upload key
};

struct TrackMarkUploadSuccData : TrackMarkHeader {
    TrackMarkUploadSuccData() { type = 1; }
    int32_t total_time = 0;  // whole seconds since the upload call started
    int32_t speed = 0;       // bytes per second of the last chunk
    int32_t file_size = 0;
    int32_t ratio = 0;  // percent held by the service
};

struct TrackMarkUploadFailData : TrackMarkHeader {
    TrackMarkUploadFailData() { type = 2; }
    int32_t code = 0;
    std::string detail;
};

// One record before encoding.
struct TrackData {
    std::string order_id;
    int32_t ver = 1;
    int32_t terminal = 0;
    int64_t ts = 0;
    int32_t step = 0;
    uint32_t roomid = 0;
    uint32_t uid = 0;
    int32_t code = 0;
    int32_t delay = 0;
};

class CTrack {
public:
    CTrack();
    ~CTrack();
    CTrack(const CTrack&) = delete;
    CTrack& operator=(const CTrack&) = delete;

    void Start();
    void Stop();
    std::string GetOrderPrefix();
    void TrackOrderState(TrackStep step, TrackCode code, const TrackMarkHeader* mark);
    void GetTrackJsonData(const TrackData* data, const TrackMarkHeader* mark, std::string& out);
    bool UploadTrack(const std::string& url, const std::string& body, int timeout);
    void ProcessQueue();

    int32_t environment = 0;  // 1 rd, 2 qa, 3 pd
    int32_t terminal = 0;
    std::string client_ver;
    uint32_t uid = 0;
    std::string extra_id;
    std::string order_id;
    uint32_t roomid = 0;
    std::string track_url;
    std::atomic<bool> running{false};
    std::unique_ptr<std::thread> thread;
    std::list<std::string> queue;
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    bool reporter_idle = false;  // guarded by queue_mutex: the reporter sleeps until a record comes
    int32_t record_version = 1;

    // Sees every record text as it is queued (on the producing thread). Set it only
    // while the reporter is stopped; tests use it to check what an upload reported.
    std::function<void(const std::string&)> observer;
};
