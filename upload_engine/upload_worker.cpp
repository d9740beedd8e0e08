// The worker thread: one-slot mailboxes for upload and cancel requests, and the
// loop that picks the first due record and turns the protocol's result into
// completion, back-off or an immediate next pass.
#include <algorithm>
#include <chrono>

#include "backoff.h"
#include "upload_file.h"

namespace {

constexpr auto kPassPause = std::chrono::milliseconds(100);
constexpr int32_t kDoublingLimit = 9000;

}  // namespace

int uploader::upload_file(const char* file_path, std::map<std::string, std::string>& headers) {
    std::lock_guard<std::mutex> api(api_mutex);
    std::unique_lock<std::mutex> lock(request_mutex);
    pending_path = file_path;
    pending_headers = std::move(headers);
    headers.clear();
    wake_worker();
    request_cv.wait(lock, [this] { return pending_path.empty(); });
    return request_result;
}

void uploader::cancel_upload(const char* file_path) {
    std::lock_guard<std::mutex> api(api_mutex);
    std::unique_lock<std::mutex> lock(cancel_mutex);
    cancel_path = file_path;
    wake_worker();
    cancel_cv.wait(lock, [this] { return cancel_path.empty(); });
}

int uploader::check_upload_params() {
    std::lock_guard<std::mutex> lock(request_mutex);
    if (pending_path.empty()) return 0;
    bool replaced = false;
    int answer = admit_request(pending_path.c_str(), pending_headers, replaced);
    pending_path.clear();
    request_result = answer;
    request_cv.notify_all();
    return replaced ? 1 : 0;
}

bool uploader::check_cancel_request(const char* current_path) {
    std::lock_guard<std::mutex> lock(cancel_mutex);
    if (cancel_path.empty()) return false;
    carry_out_cancel(cancel_path.c_str());
    bool hit = current_path && cancel_path == current_path;
    cancel_cv.notify_all();
    cancel_path.clear();
    return hit;
}

bool uploader::worker_pass() {
    check_upload_params();
    check_cancel_request(nullptr);
    for (resume_record& r : records) ++r.wait_ticks;

    const std::chrono::steady_clock::time_point no_deadline{};
    for (;;) {
        auto chosen = records.end();
        const auto now = std::chrono::steady_clock::now();
        // The service asked the whole client to wait: no file goes before that.
        if (service_not_before != no_deadline && now < service_not_before) return false;
        for (auto it = records.begin(); it != records.end(); ++it) {
            // A chunk acknowledged since the draw shortened retry_ticks (the record made progress).
            const int32_t wait = it->due_ticks < 0 ? it->retry_ticks : std::min(it->due_ticks, it->retry_ticks);
            if (it->wait_ticks < wait) continue;
            // The service said when to come back; or the file is still changing.
            if (it->not_before != no_deadline && now < it->not_before) continue;
            if (it->quiet_until != no_deadline && now < it->quiet_until) continue;
            chosen = it;
            break;
        }
        if (chosen == records.end()) return false;

        chosen->retry_after_s = -1;
        chosen->service_answered = false;
        chosen->refused = false;
        int result = record_upload_fn ? record_upload_fn(&*chosen) : upload_file(&*chosen);
        if (result > 0) return true;  // interrupted: the record may be gone, do not touch it
        if (result == 0) {
            report_progress(chosen->file_path.c_str(), 100);
            records.erase(chosen);
            return false;
        }
        if (chosen->refused) {
            // The same request would be refused again: held back long, and its host told, so
            // that it need not wait for this file.
            chosen->isolated_failures = 0;
            chosen->retry_ticks = REFUSED_RETRY_TICKS;
            log_error("file=%s was refused by the service, held back for %d s\n", chosen->file_path.c_str(),
                      static_cast<int>(REFUSED_RETRY_TICKS / 10));
            report_progress(chosen->file_path.c_str(), UPLOAD_PROGRESS_REFUSED);
        } else if (chosen->service_answered && !fixed_backoff &&
                   chosen->isolated_failures < ISOLATED_FAILURES_MAX) {
            ++chosen->isolated_failures;
            chosen->retry_ticks = ISOLATED_FAILURE_WINDOW_TICKS;
        } else if (chosen->retry_ticks <= kDoublingLimit) {
            chosen->retry_ticks *= 2;
        }
        chosen->wait_ticks = 0;
        schedule_retry(*chosen);
        // A failed attempt costs its own record the back-off, not every other record a pass: the
        // next record due goes on in this pass (the failed one waits at least a pass, so each
        // record is tried at most once per pass). The plain schedule of the comparison keeps one
        // attempt per pass.
        if (fixed_backoff || !running) return false;
        check_upload_params();
        check_cancel_request(nullptr);
    }
}

void uploader::schedule_retry(resume_record& record) {
    record.not_before = {};
    if (fixed_backoff) {
        record.due_ticks = record.retry_ticks;
        return;
    }
    record.due_ticks =
        record.refused ? REFUSED_RETRY_TICKS : backoff_wait_ticks(record.retry_ticks, backoff_source);
    if (record.retry_after_s > 0) {
        // A wait drawn on top, from as long again as the service asked (or the window when that
        // is longer): a service that tells its whole fleet "30" within a few seconds would
        // otherwise meet it again all at once.
        const int64_t asked_s = std::min(record.retry_after_s, RETRY_AFTER_CAP_S);
        const int32_t spread = static_cast<int32_t>(std::max<int64_t>(record.retry_ticks, asked_s * 10));
        const auto wait = std::min<std::chrono::milliseconds>(
            std::chrono::seconds(asked_s) + kPassPause * jittered_wait_ticks(spread, backoff_source),
            std::chrono::seconds(RETRY_AFTER_CAP_S));
        const auto now = std::chrono::steady_clock::now();
        record.not_before = now + wait;
        log_info("the service asked file=%s to wait %lld s, waiting %lld ms\n", record.file_path.c_str(),
                 static_cast<long long>(asked_s), static_cast<long long>(wait.count()));
        // The wait is the service's, not this file's: every file holds back as long, each with a
        // draw of its own on top, so that they do not all come back in the same instant.
        const auto asked = std::chrono::seconds(asked_s);
        if (now + asked > service_not_before) service_not_before = now + asked;
        for (resume_record& other : records) {
            if (&other == &record) continue;
            const auto other_wait = std::min<std::chrono::milliseconds>(
                asked + kPassPause * jittered_wait_ticks(spread, backoff_source),
                std::chrono::seconds(RETRY_AFTER_CAP_S));
            if (now + other_wait > other.not_before) other.not_before = now + other_wait;
        }
    }
}

void uploader::wake_worker() {
    std::lock_guard<std::mutex> lock(wake_mutex);
    wake_pending = true;
    wake_cv.notify_all();
}

void uploader::pause_between_passes() {
    // Requests and cancels are answered as they come, so that a host offering many files does
    // not wait for a pass per file; the passes themselves, which count the back-off, keep their pace.
    const auto end = std::chrono::steady_clock::now() + kPassPause;
    std::unique_lock<std::mutex> lock(wake_mutex);
    while (running) {
        if (!wake_cv.wait_until(lock, end, [this] { return wake_pending || !running; })) return;
        wake_pending = false;
        lock.unlock();
        check_upload_params();
        check_cancel_request(nullptr);
        lock.lock();
    }
}

void uploader::upload_main_thread() {
    while (running) {
        if (worker_pass()) continue;
        if (!running) break;
        pause_between_passes();
    }
}
