// An honest loopback file service for the engine's tests, on the scripted server: it issues
// credentials, keeps the contiguous bytes of each session and completes a file once it holds
// all of them. A test can replace any upload answer, or have one request held open (no answer)
// until it releases it or a limit passes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "md5.h"
#include "net_scripted_server.h"

namespace nettest {

class HoldingService {
public:
    // Replaces the answer to the upload request number `upload_index` (from 0) when it returns one.
    using Fault = std::function<std::optional<RawResponse>(const RawRequest&, int upload_index)>;
    // Whether this request is to be held open; asked once per request until one is held.
    using HoldWhen = std::function<bool(const RawRequest&)>;

    struct Completed {
        std::string file_name;
        std::string content;
        std::string x_file_md5;
    };

    // A held request is answered 500 at the latest after `hold_limit`.
    explicit HoldingService(std::chrono::seconds hold_limit = std::chrono::seconds(25))
        : hold_limit_(hold_limit), server_([this](const RawRequest& r) { return answer(r); }) {}
    ~HoldingService() { release(); }
    HoldingService(const HoldingService&) = delete;
    HoldingService& operator=(const HoldingService&) = delete;

    ScriptedServer& server() { return server_; }
    void set_fault(Fault fault) {
        std::lock_guard<std::mutex> lock(mutex_);
        fault_ = std::move(fault);
    }
    void hold_once(HoldWhen when) {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_when_ = std::move(when);
    }
    // Lets a held request go (answered 500) and holds no further one.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_when_ = nullptr;
        released_ = true;
        cv_.notify_all();
    }
    // Requests being held open right now.
    int holding() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return holding_;
    }
    // Waits (bounded) until a request is held open.
    bool wait_holding(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return holding_ > 0; });
    }
    std::vector<Completed> completed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return completed_;
    }
    int count(const std::string& target) const {
        int n = 0;
        for (const RawRequest& r : server_.requests()) n += r.target == target ? 1 : 0;
        return n;
    }

private:
    RawResponse answer(const RawRequest& r) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (hold_when_ && hold_when_(r)) {
            hold_when_ = nullptr;
            ++holding_;
            cv_.notify_all();
            cv_.wait_for(lock, hold_limit_, [this] { return released_; });
            --holding_;
            return {500, R"({"status_code":500,"msg":"held"})"};
        }
        if (r.target == "/ask_auth") {
            const std::string session = "sess-" + std::to_string(++sessions_);
            return {200, R"({"status_code":0,"msg":"{\"session_id\":\")" + session +
                             R"(\",\"token\":\"tok-)" + session + R"(\"}"})"};
        }
        if (r.target == "/try_upload") return {200, R"({"status_code":1,"msg":"go on"})"};
        if (r.target == "/fetch_meta") return listing(r);
        if (r.target != "/upload") return {404, "{}"};
        const int index = uploads_++;
        if (fault_) {
            if (auto replaced = fault_(r, index)) return *replaced;
        }
        unsigned first = 0, last = 0, total = 0;
        if (std::sscanf(r.header("X-Content-Range").c_str(), "bytes %u-%u/%u", &first, &last, &total) != 3 ||
            total == 0)
            return {400, "{}"};
        std::string& held = held_[r.header("Session-Id")];
        if (first == held.size()) held += r.body;
        if (held.size() >= total) {
            std::string name = r.header("Content-Disposition");
            const size_t eq = name.find("filename=\"");
            name = eq == std::string::npos ? name : name.substr(eq + 10, name.size() - eq - 11);
            completed_.push_back({name, held.substr(0, total), r.header("X-File-Md5")});
            return {200, R"({"status_code":0,"msg":"complete"})"};
        }
        return {201, "0-" + std::to_string(held.size() - 1) + "/" + std::to_string(total)};
    }

    // The completed files named as the query's "file_key", with their size in the detail.
    RawResponse listing(const RawRequest& r) const {
        const std::string key = "\"file_key\":\"";
        const size_t at = r.body.find(key);
        const std::string file_key =
            at == std::string::npos ? "" : r.body.substr(at + key.size(), r.body.find('"', at + key.size()) - at - key.size());
        std::string items;
        for (const Completed& c : completed_) {
            if (c.file_name != file_key) continue;
            if (!items.empty()) items += ",";
            items += R"({"fileurl":"http://files/)" + c.file_name + R"(","detail":"{\"size\":)" +
                     std::to_string(c.content.size()) + R"(}"})";
        }
        return {200, R"({"status_code":0,"msg":"ok","filemetas":[)" + items + "]}"};
    }

    const std::chrono::seconds hold_limit_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Fault fault_;
    HoldWhen hold_when_;
    bool released_ = false;
    int holding_ = 0;
    int sessions_ = 0;
    int uploads_ = 0;
    std::map<std::string, std::string> held_;
    std::vector<Completed> completed_;
    ScriptedServer server_;
};

}  // namespace nettest
