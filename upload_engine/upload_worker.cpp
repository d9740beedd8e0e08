// The worker thread: an inbox of the host's offers and cancels, taken in without the host
// waiting, and the loop that sleeps until a message comes or a record is due, picks the first
// due record and turns the protocol's result into completion, back-off or an immediate next pass.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "backoff.h"
#include "test_seams.h"
#include "upload_file.h"

namespace {

constexpr auto kPassPause = std::chrono::milliseconds(100);
// Messages taken in at one look, and the time a look may take for them (at least one message).
constexpr size_t kIntakeBatch = 256;
constexpr auto kIntakeBatchTime = std::chrono::milliseconds(100);
constexpr int32_t kDoublingLimit = 9000;
// A record's pass count stops growing here (a record waiting for years would overflow it).
constexpr int32_t kWaitTicksCeiling = 1 << 30;

// Attempt seams by engine object; `g_attempt_seams_set` spares the lookup when there are none.
// Never destroyed: the global engine object may end after this file's statics.
struct attempt_seams {
    std::mutex mutex;
    std::unordered_map<const uploader*, std::function<int(resume_record*)>> by_engine;
};
attempt_seams& seams() {
    static attempt_seams* all = new attempt_seams;
    return *all;
}
std::atomic<bool> g_attempt_seams_set{false};

// Runs one easy handle already added to `multi` until it is done, the multi handle fails, or
// `must_stop` says so (checked after the messages that came are taken in, and at least once a
// second, since a stop wakes the poll).
template <typename MustStop>
CURLcode run_to_end(CURLM* multi, CURL* curl, MustStop must_stop) {
    for (;;) {
        int active = 0;
        if (curl_multi_perform(multi, &active) != CURLM_OK) return CURLE_SEND_ERROR;
        CURLcode result = CURLE_OK;
        bool done = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done) return result;
        if (must_stop()) return CURLE_ABORTED_BY_CALLBACK;
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_RECV_ERROR;
    }
}

}  // namespace

void set_attempt_seam(uploader& engine, std::function<int(resume_record*)> attempt) {
    attempt_seams& all = seams();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (attempt)
        all.by_engine[&engine] = std::move(attempt);
    else
        all.by_engine.erase(&engine);
    g_attempt_seams_set = !all.by_engine.empty();
}

void clear_attempt_seam(const uploader& engine) {
    if (!g_attempt_seams_set.load()) return;
    attempt_seams& all = seams();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.by_engine.erase(&engine);
    g_attempt_seams_set = !all.by_engine.empty();
}

bool run_attempt_seam(uploader& engine, resume_record* record, int& result) {
    if (!g_attempt_seams_set.load()) return false;
    std::function<int(resume_record*)> attempt;
    {
        attempt_seams& all = seams();
        std::lock_guard<std::mutex> lock(all.mutex);
        const auto it = all.by_engine.find(&engine);
        if (it == all.by_engine.end()) return false;
        attempt = it->second;
    }
    result = attempt(record);
    return true;
}

int uploader::upload_file(const char* file_path, std::map<std::string, std::string>& headers) {
    engine_message message;
    message.path = file_path;
    message.headers = std::move(headers);
    headers.clear();
    {
        std::lock_guard<std::mutex> lock(inbox_mutex);
        inbox.push_back(std::move(message));
        ++messages_posted;
    }
    wake_worker();
    return 0;
}

void uploader::cancel_upload(const char* file_path) {
    engine_message message;
    message.cancel = true;
    message.path = file_path;
    {
        std::lock_guard<std::mutex> lock(inbox_mutex);
        inbox.push_back(std::move(message));
        ++messages_posted;
    }
    wake_worker();
}

void uploader::wait_until_taken_in() {
    std::unique_lock<std::mutex> lock(inbox_mutex);
    const uint64_t target = messages_posted;
    taken_in_cv.wait(lock, [this, target] { return messages_taken_in >= target || !running; });
}

int uploader::take_in_messages(const char* current_path) {
    // A bounded batch, in one transaction: a long inbox is taken in between attempts instead of
    // holding back the first upload until all of it is stored.
    std::deque<engine_message> taken;
    bool more_left = false;
    const bool in_attempt = !attempt_path.empty() && attempt_thread.load() == std::this_thread::get_id();
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(inbox_mutex);
        if (inbox.size() <= kIntakeBatch) {
            taken.swap(inbox);
        } else if (in_attempt && now < attempt_intake_after) {
            // A backlog is taken in between the attempt's requests a batch at a time, not at every
            // look of its transfer, or the transfer would wait for all of it.
            return 0;
        } else {
            attempt_intake_after = now + attempt_intake_gap;
            const auto end = inbox.begin() + static_cast<std::ptrdiff_t>(kIntakeBatch);
            taken.assign(std::make_move_iterator(inbox.begin()), std::make_move_iterator(end));
            inbox.erase(inbox.begin(), end);
            more_left = true;
        }
    }
    if (taken.empty()) return 0;
    begin_intake_batch();
    const auto batch_end = std::chrono::steady_clock::now() + kIntakeBatchTime;
    bool replaced_any = false;
    bool current_gone = false;
    uint64_t carried_out = 0;
    for (engine_message& message : taken) {
        // Large files take long to digest: the rest of the batch goes back, at the inbox's front.
        if (carried_out > 0 && std::chrono::steady_clock::now() > batch_end) break;
        ++carried_out;
        // A stopping engine digests nothing more: the host offers its files again at its next
        // start. Cancels, a row's delete each, are still carried out.
        if (!running && !message.cancel && worker_thread_id == std::this_thread::get_id()) continue;
        const bool current = current_path && message.path == current_path;
        if (message.cancel) {
            if (records.find(message.path) != records.end()) {
                replaced_any = true;
                current_gone = current_gone || current;
            }
            carry_out_cancel(message.path.c_str());
            continue;
        }
        bool replaced = false;
        const int answer = admit_request(message.path.c_str(), message.headers, replaced);
        if (answer != 0) report_refusal(message.path.c_str(), answer);
        replaced_any = replaced_any || replaced;
        current_gone = current_gone || (current && replaced);
    }
    // Stored before anyone learns that the batch was taken in.
    end_intake_batch();
    {
        std::lock_guard<std::mutex> lock(inbox_mutex);
        if (carried_out < taken.size()) {
            inbox.insert(inbox.begin(), std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(carried_out)),
                         std::make_move_iterator(taken.end()));
            more_left = true;
        }
        messages_taken_in += carried_out;
        taken_in_cv.notify_all();
    }
    if (more_left) {
        // The worker does not sleep on a waiting inbox: its next look takes the next batch.
        std::lock_guard<std::mutex> lock(wake_mutex);
        wake_pending = true;
    }
    if (current_path) return current_gone ? 1 : 0;
    return replaced_any ? 1 : 0;
}

int uploader::check_upload_params() {
    // Within an attempt, only the loss of its own record interrupts it.
    const bool in_attempt = !attempt_path.empty() && attempt_thread.load() == std::this_thread::get_id();
    return take_in_messages(in_attempt ? attempt_path.c_str() : nullptr);
}

bool uploader::check_cancel_request(const char* current_path) {
    return take_in_messages(current_path) != 0;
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
        chosen->completion_unconfirmed = false;
        int result = 0;
        if (!run_attempt_seam(*this, &*chosen, result)) result = upload_file(&*chosen);
        if (result > 0) return true;  // interrupted: the record may be gone, do not touch it
        if (result == 0) {
            report_progress(chosen->file_path.c_str(),
                            chosen->completion_unconfirmed ? UPLOAD_PROGRESS_UNCONFIRMED : 100);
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
    if (transfer_multi) curl_multi_wakeup(transfer_multi);
    for (CURLM* multi : query_multis) curl_multi_wakeup(multi);
}

namespace {

// Set on a thread while it runs a metadata query (query_scope).
thread_local bool t_in_query = false;

}  // namespace

query_scope::query_scope(uploader& engine) : engine_(engine) {
    std::lock_guard<std::mutex> lock(engine_.wake_mutex);
    if (!engine_.running) return;
    ++engine_.queries_running;
    admitted_ = true;
    t_in_query = true;
}

query_scope::~query_scope() {
    if (!admitted_) return;
    t_in_query = false;
    std::lock_guard<std::mutex> lock(engine_.wake_mutex);
    --engine_.queries_running;
    engine_.queries_cv.notify_all();
}

CURLcode uploader::perform_query_request(CURL* curl) {
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_FAILED_INIT;
    {
        std::lock_guard<std::mutex> lock(wake_mutex);
        query_multis.push_back(multi);
    }
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    // Registered before `running` is read: a stop after this wakes the poll below.
    if (running && curl_multi_add_handle(multi, curl) == CURLM_OK) {
        result = run_to_end(multi, curl, [this] { return !running; });
        curl_multi_remove_handle(multi, curl);
    } else if (running) {
        result = CURLE_FAILED_INIT;
    }
    {
        std::lock_guard<std::mutex> lock(wake_mutex);
        query_multis.erase(std::find(query_multis.begin(), query_multis.end(), multi));
    }
    curl_multi_cleanup(multi);
    return result;
}

std::chrono::steady_clock::duration uploader::time_until_due(std::chrono::steady_clock::duration limit) {
    using clock = std::chrono::steady_clock;
    const clock::time_point no_deadline{};
    clock::time_point earliest = clock::time_point::max();
    for (const resume_record& r : records) {
        const int32_t wait = r.due_ticks < 0 ? r.retry_ticks : std::min(r.due_ticks, r.retry_ticks);
        // A record counts its passes only at pass ends: at least the next one.
        const int64_t passes = std::max<int64_t>(1, static_cast<int64_t>(wait) - r.wait_ticks);
        clock::time_point due = pass_clock + kPassPause * passes;
        if (r.not_before != no_deadline) due = std::max(due, r.not_before);
        if (r.quiet_until != no_deadline) due = std::max(due, r.quiet_until);
        earliest = std::min(earliest, due);
    }
    if (earliest == clock::time_point::max()) return limit;
    // The service asked the whole client to wait: nothing is due before that.
    if (service_not_before != no_deadline) earliest = std::max(earliest, service_not_before);
    return std::min<clock::duration>(
        limit, std::max<clock::duration>(clock::duration::zero(), earliest - clock::now()));
}

int64_t uploader::count_elapsed_passes() {
    const auto now = std::chrono::steady_clock::now();
    if (now < pass_clock + kPassPause) return 0;
    const int64_t passes = (now - pass_clock) / kPassPause;
    pass_clock += kPassPause * passes;
    return passes;
}

void uploader::pause_between_passes(std::chrono::steady_clock::duration limit) {
    const auto end = std::chrono::steady_clock::now() + time_until_due(limit);
    std::unique_lock<std::mutex> lock(wake_mutex);
    while (running) {
        if (!wake_cv.wait_until(lock, end, [this] { return wake_pending || !running; })) return;
        wake_pending = false;
        lock.unlock();
        take_in_messages(nullptr);
        lock.lock();
        // A new record may be due earlier than the one slept for.
        if (!records.empty()) return;
    }
}

void uploader::upload_main_thread() {
    worker_thread_id = std::this_thread::get_id();
    CURLM* multi = curl_multi_init();
    pass_clock = std::chrono::steady_clock::now();
    bool at_once = false;
    while (running) {
        take_in_messages(nullptr);
        int64_t passes = count_elapsed_passes();
        if (at_once && passes == 0) passes = 1;
        at_once = false;
        if (passes > 0) {
            // One pass is counted by worker_pass; the others went by while the worker slept or
            // ran a transfer.
            if (passes > 1) {
                for (resume_record& r : records)
                    r.wait_ticks = static_cast<int32_t>(
                        std::min<int64_t>(kWaitTicksCeiling, r.wait_ticks + (passes - 1)));
            }
            {
                std::lock_guard<std::mutex> lock(wake_mutex);
                transfer_multi = multi;
            }
            at_once = worker_pass();
            {
                std::lock_guard<std::mutex> lock(wake_mutex);
                transfer_multi = nullptr;
            }
            if (at_once) continue;
        }
        if (!running) break;
        pause_between_passes();
    }
    if (multi) curl_multi_cleanup(multi);
}

CURLcode uploader::perform_request(CURL* curl) {
    CURLM* multi = nullptr;
    {
        std::lock_guard<std::mutex> lock(wake_mutex);
        multi = transfer_multi;
    }
    if (t_in_query) return perform_query_request(curl);
    if (!multi || std::this_thread::get_id() != worker_thread_id) return curl_easy_perform(curl);
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
    // A stopping engine or a withdrawn file ends the transfer.
    const CURLcode result = run_to_end(multi, curl, [this] { return attempt_must_stop() || !running; });
    curl_multi_remove_handle(multi, curl);
    return result;
}
