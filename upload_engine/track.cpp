#include "track.h"

#include <curl/curl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>

namespace {

constexpr TrackStep kDefaultStep = 698;
constexpr uint32_t kUnknownId = 88888888;
// The reporter, woken by the first record after a quiet time, gathers records for this long or
// until this many wait: waking it for every chunk of an upload costs a thread switch per chunk on
// a busy machine, for records that wait a second at most. With nothing queued it sleeps.
constexpr size_t kWakeBatch = 32;
constexpr auto kReporterPeriod = std::chrono::seconds(1);

}  // namespace

CTrack::CTrack() {
    curl_global_init(CURL_GLOBAL_ALL);
}

CTrack::~CTrack() {
    Stop();
    curl_global_cleanup();
}

void CTrack::Start() {
    if (running) return;
    running = true;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        queue.clear();
    }
    if (!thread) thread = std::make_unique<std::thread>(&CTrack::ProcessQueue, this);
}

void CTrack::Stop() {
    if (!running) return;
    running = false;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        queue.push_back(std::string());  // wakes the reporter when the queue is empty
        queue_cv.notify_one();
    }
    if (thread) {
        if (thread->joinable()) thread->join();
        thread.reset();
    }
}

std::string CTrack::GetOrderPrefix() {
    switch (environment) {
        case 1:
            return "rd";
        case 2:
            return "qa";
        case 3:
            return "pd";
        default:
            return "unkown";
    }
}

void CTrack::TrackOrderState(TrackStep step, TrackCode code, const TrackMarkHeader* mark) {
    if (!running) return;
    TrackData data;
    data.order_id =
        GetOrderPrefix() + ((step != kDefaultStep && !order_id.empty()) ? order_id : "8888888888");
    data.ver = record_version;
    data.terminal = terminal;
    data.ts = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    data.step = step;
    data.roomid = roomid == 0 ? kUnknownId : roomid;
    data.uid = uid == 0 ? kUnknownId : uid;
    data.code = code;
    data.delay = 0;

    std::string text;
    GetTrackJsonData(&data, mark, text);
    if (observer) observer(text);

    std::lock_guard<std::mutex> lock(queue_mutex);
    queue.push_back(std::move(text));
    if (reporter_idle || queue.size() >= kWakeBatch) queue_cv.notify_one();
}

void CTrack::GetTrackJsonData(const TrackData* data, const TrackMarkHeader* mark, std::string& out) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    auto str = [&w](const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); };
    w.StartObject();
    w.Key("order_id");
    str(data->order_id);
    w.Key("ver");
    w.Int(data->ver);
    w.Key("terminal");
    w.Int(data->terminal);
    w.Key("ts");
    w.Int64(data->ts);
    w.Key("body");
    w.StartObject();
    w.Key("step");
    w.Int(data->step);
    w.Key("roomid");
    w.Uint(data->roomid);
    w.Key("uid");
    w.Uint(data->uid);
    w.Key("code");
    w.Int(data->code);
    w.Key("delay");
    w.Int(data->delay);
    w.Key("client_ver");
    str(client_ver);
    w.Key("mark");
    w.StartObject();
    if (mark && mark->type == 1) {
        const auto* succ = static_cast<const TrackMarkUploadSuccData*>(mark);
        w.Key("total_time");
        w.Int(succ->total_time);
        w.Key("speed");
        w.Int(succ->speed);
        w.Key("ratio");
        w.Int(succ->ratio);
        w.Key("file_size");
        w.Int(succ->file_size);
        w.Key("file_name");
        w.String(succ->file_name ? succ->file_name : "");
    } else if (mark && mark->type == 2) {
        const auto* fail = static_cast<const TrackMarkUploadFailData*>(mark);
        w.Key("code");
        w.Int(fail->code);
        w.Key("detail");
        str(fail->detail);
        w.Key("file_name");
        w.String(fail->file_name ? fail->file_name : "");
    }
    w.EndObject();
    w.EndObject();
    w.EndObject();
    out.assign(buffer.GetString(), buffer.GetSize());
}

bool CTrack::UploadTrack(const std::string& /*url*/, const std::string& /*body*/, int /*timeout*/) {
    return true;  // records are built but, by design, never transmitted
}

void CTrack::ProcessQueue() {
    std::unique_lock<std::mutex> lock(queue_mutex);
    while (running) {
        if (queue.empty()) {
            // Nothing to report: asleep until the first record comes (it wakes the reporter) or Stop.
            reporter_idle = true;
            queue_cv.wait(lock, [this] { return !queue.empty(); });
            reporter_idle = false;
            // Records come in bursts (one per chunk): the rest of this one is gathered first.
            queue_cv.wait_for(lock, kReporterPeriod, [this] { return queue.size() >= kWakeBatch || !running; });
        }
        std::list<std::string> taken;
        taken.swap(queue);
        lock.unlock();
        for (const std::string& text : taken) {
            if (!text.empty()) UploadTrack(track_url, text, 5);
        }
        lock.lock();
    }
}
