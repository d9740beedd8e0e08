// The engine object and what its parts share; private to the engine (its public face is
// upload_engine.h).
#pragma once

#include <curl/curl.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "curl_handles.h"
#include "md5.h"
#include "record_queue.h"
#include "track.h"
#include "upload_engine.h"

// Version of the engine and of its database layout.
constexpr int32_t MAJOR_VERSION = 1;
constexpr int32_t MINOR_VERSION = 3;
constexpr int32_t REVISION_VERSION = 0;

// Largest file the engine queues, in bytes.
constexpr long long MAX_UPLOAD_FILE_SIZE = 536870911;

// What tells a file's content apart without reading it: a write, a truncation, a rename over
// the path or a restored modification time each change at least one of these.
struct file_identity {
    int64_t size = -1;  // -1: unknown, matches nothing
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    uint64_t inode = 0;
    uint64_t device = 0;

    bool known() const { return size >= 0; }
    bool operator==(const file_identity& o) const {
        return size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns && inode == o.inode &&
               device == o.device;
    }
    bool operator!=(const file_identity& o) const { return !(*this == o); }
};

// One queued upload; the first six fields mirror a row of upload_resume.
struct resume_record {
    std::string file_path;
    std::string session_id;
    std::string token;
    std::string url;
    std::string ext_headers;  // compact JSON object, all members strings
    std::string md5;          // lowercase hex digest of the file content
    bool chunk_acked = false;
    uint32_t offset = 0;
    int32_t wait_ticks = 10;
    int32_t retry_ticks = 10;
    int32_t file_size = 0;
    // In memory only: the passes this wait lasts, drawn within retry_ticks after a failure;
    // -1 (a record not failed yet) waits retry_ticks.
    int32_t due_ticks = -1;
    // In memory only: seconds the service's last answer asked to wait (Retry-After of a 503 or
    // 429), -1 for none; set by the attempt, turned into not_before by the worker.
    int64_t retry_after_s = -1;
    // In memory only: the service answered a request of the last attempt (a credential, a
    // try-upload answer, a chunk taken). A failure after that is the service's one-off, not an
    // outage, and is retried within the short window.
    bool service_answered = false;
    // In memory only: such one-off failures in a row since the record last made progress.
    int32_t isolated_failures = 0;
    // In memory only: chunk requests in a row that could not reach the session's address (no
    // connection, no answer in time). A few drop the session, which may belong to a node that is gone.
    int32_t unreachable_in_row = 0;
    // In memory only: the highest next offset the service named for this session; an answer
    // passing it by a fair share of its chunk is new ground, which alone restarts the back-off.
    uint32_t held_high = 0;
    // In memory only: the service refused the last attempt for good (a 4xx other than 408 and
    // 429 to a request made with a fresh credential): the record is held back, not retried soon.
    bool refused = false;
    // In memory only: no attempt before this moment (default: none).
    std::chrono::steady_clock::time_point not_before{};
    // In memory only: the file was found changing (offered again with other content, or changed
    // under an attempt); no attempt before this moment, pushed on by every change seen, so that a
    // log still being written is sent once it has been quiet, not restarted at every change.
    std::chrono::steady_clock::time_point quiet_until{};
    // In memory only: the file as it was when `md5` was computed, when that can be trusted to
    // stand for the content (unknown otherwise). An offer finding the same identity is not re-read.
    file_identity digested;
    // In memory only: the file as it was when `md5` was computed, settled or not. An upload
    // attempt that finds the opened file different digests it again before sending anything.
    file_identity content_identity;
    // In memory only: MD5 of the first `sent_digest.length()` bytes the service holds for this
    // session, as this engine read them for sending. The last chunk goes out only when this
    // digest, extended by that chunk, is `md5`.
    md5_stream sent_digest;
    // In memory only: the attempt completed on a 200 whose body is neither empty nor the whole
    // file's range; reported as UPLOAD_PROGRESS_UNCONFIRMED instead of 100.
    bool completion_unconfirmed = false;
};

struct upload_attempt;

class uploader {
public:
    uploader();
    virtual ~uploader();
    uploader(const uploader&) = delete;
    uploader& operator=(const uploader&) = delete;

    // Lifetime and configuration.
    bool init(std::string data_dir, std::string config_dir, const TrackInfo* track_info, const char* env);
    // Set by a failed init: what is wrong, naming the file and the member.
    std::string init_error;
    void destroy();
    void register_progress(upload_progress_cb cb, void* user_data);
    // Calls the registered progress callback, if any (on the calling thread).
    void report_progress(const char* file_path, int percent);

    void register_refusal(upload_refused_cb cb, void* user_data);
    // Calls the registered refusal callback, if any (on the calling thread).
    void report_refusal(const char* file_path, int result);

    // Host side: each call leaves a message in the worker's inbox and returns at once.
    int upload_file(const char* file_path, std::map<std::string, std::string>& headers);
    void cancel_upload(const char* file_path);

    // Worker side: takes in every waiting message, in the order they came. take_in_messages
    // answers 1 when a message removed the record of current_path (a cancel, or an offer of other
    // content), or with no current_path, any record. check_upload_params is that for the
    // running attempt's file (any record outside an attempt), check_cancel_request for current_path.
    int check_upload_params();
    bool check_cancel_request(const char* current_path);
    int take_in_messages(const char* current_path);
    void upload_main_thread();
    // One pass of the worker loop: every record's wait counts one pass up, then the due records
    // are attempted; true when the next pass is to start at once.
    bool worker_pass();
    // Sleeps until a message comes, the engine stops, or the next record is due (at most
    // `limit`); takes in the messages that came. Counts no pass.
    void pause_between_passes(std::chrono::steady_clock::duration limit = std::chrono::hours(24));
    // How long until the first record is due, from the pass clock: the records' pass counts
    // and the service's not_before times. `limit` when nothing is queued.
    std::chrono::steady_clock::duration time_until_due(std::chrono::steady_clock::duration limit);
    // Counts the passes the time since the pass clock stands for into every record's wait.
    // The number of passes counted.
    int64_t count_elapsed_passes();
    // Tells a sleeping worker that a message came (or that it is to stop), and ends the poll of
    // a running transfer so that it looks at once.
    void wake_worker();
    // Runs a prepared request; on the worker thread through its multi handle, which a stopping
    // engine wakes, so that a transfer the service holds open ends at once.
    CURLcode perform_request(CURL* curl);

    // Resume store.
    bool init_sqlite_db();
    static int check_file_valid(const char* path);
    // check_file_valid that also hands back the opened file and its identity (on success only).
    static int open_valid_file(const char* path, file_ptr& file, file_identity& identity);
    void reset_record(resume_record* record);
    int delete_record(const char* path);
    // MD5 of everything left in the file, counted in files_digested.
    std::string digest_content(FILE* file);
    // Store side of an upload request: 0 admitted (or already queued unchanged), -3 invalid file.
    // `replaced` tells whether a queued record of the same path with other content was removed.
    int admit_request(const char* path, std::map<std::string, std::string>& headers, bool& replaced);
    // Store side of a cancel: deletes the row, removes the first record with that path.
    void carry_out_cancel(const char* path);
    // Intake writes of one batch of messages in one transaction (a committed write each costs a
    // disk sync). A row whose write fails alone is logged and kept in memory; a transaction that
    // fails as a whole (rolled back, or its commit refused) has the batch's writes made again
    // one by one, so that one bad row loses no other. Without a database, nothing happens.
    struct intake_write {
        bool insert = false;  // else a delete
        std::string path;
        std::string ext_headers;
        std::string md5;
    };
    void begin_intake_batch();
    void end_intake_batch();
    // One intake write; within a batch, journaled and checked for the loss of the transaction.
    void intake_store(intake_write write);
    // Worker only: the open batch's writes (intake_batch_open while its transaction is open).
    bool intake_batch_open = false;
    std::vector<intake_write> intake_journal;
    // Within an upload attempt, the least time between two batches of a backlog, and (worker
    // only) the moment before which no such batch is taken in.
    std::chrono::milliseconds attempt_intake_gap{250};
    std::chrono::steady_clock::time_point attempt_intake_after{};
    // Digests an opened queued file again because it is not the content that was digested (its
    // identity differs, or the bytes sent did not match `md5`). With other content, or when
    // `drop_session`, the record starts over as a changed file: session dropped in memory and
    // database, new md5 stored, offset 0. 0 the record is usable (`restarted` tells whether it
    // started over), -1 the file is no longer valid for upload.
    int redigest_record(resume_record* record, FILE* file, bool drop_session, bool& restarted);

    // Upload protocol, credential, address fallback, metadata query.
    // One attempt at a record: 0 complete, 1 interrupted (the record may be gone), below 0 failed.
    int upload_file(resume_record* record);
    // Its steps, in order; each answers GO_ON (2) for the next step or the attempt's result.
    int prepare_attempt(resume_record* record, upload_attempt& a);
    int open_attempt_file(resume_record* record, upload_attempt& a);
    int obtain_session(resume_record* record, upload_attempt& a);
    int start_transfer(resume_record* record, upload_attempt& a);
    // Then per chunk: read it, build its request, ask try_upload (first chunk of a new session),
    // send it and act on the answer: a held range (201), completion (200) or a refusal.
    int read_next_chunk(resume_record* record, upload_attempt& a);
    int prepare_chunk_request(resume_record* record, upload_attempt& a);
    int ask_try_upload(resume_record* record, upload_attempt& a);
    int send_chunk(resume_record* record, upload_attempt& a, long& status);
    int take_held_range(resume_record* record, upload_attempt& a);
    void store_session(resume_record* record, upload_attempt& a);
    int finish_upload(resume_record* record, upload_attempt& a);
    int refuse_answer(resume_record* record, upload_attempt& a, long status);
    int get_content_range(const std::string& text, unsigned& first, unsigned& last, unsigned& total);
    // `retry_after_s`, when given, receives the wait a 503 or 429 answer asks for (-1 for none).
    // `http_status`, when given, receives the status of a credential answer that is not 200 (0 otherwise).
    int getca(std::string& credit, TrackMarkUploadFailData& fail, int64_t* retry_after_s = nullptr,
              long* http_status = nullptr);
    CURLcode retry_dns_resolve(void* curl, std::string& url, int kind);
    // The configured address of a request kind of retry_dns_resolve ("" for another kind).
    std::string configured_address(int kind);
    void perform_curl_failed(CURLcode code, TrackStep step, TrackMarkUploadFailData& fail,
                             resume_record* record);
    // Makes a transfer of the worker's abortable: libcurl's progress callback (about once a second
    // while nothing moves) answers waiting requests and cancels and ends the transfer when the
    // engine stops or the file being uploaded was withdrawn.
    void watch_transfer(CURL* curl);
    // Whether the running attempt must end now: the engine is stopping, or a request or cancel
    // taken in during it removed records (perhaps this one). Answers waiting mailboxes. Always
    // false on a thread that is not running an upload attempt.
    bool attempt_must_stop();
    int fetch_file(const FileKey& key, std::vector<filemeta>& out);

    const char* create_resume_sql;
    const char* create_version_sql;
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int32_t chunk_size = 262144;
    std::string caproxy_url;  // guarded by caproxy_mutex once the worker runs
    std::string uploader_url;
    std::string fileservice_url;
    std::string upload_back_host;
    // The queue in arrival order, indexed by path.
    record_queue<resume_record> records;
    CTrack track;
    std::unique_ptr<std::thread> worker;
    // A message of the host to the worker: an offer (with its headers) or a cancel.
    struct engine_message {
        bool cancel = false;
        std::string path;
        std::map<std::string, std::string> headers;
    };
    std::mutex inbox_mutex;
    std::deque<engine_message> inbox;  // guarded by inbox_mutex
    // Messages posted and messages the worker has carried out, guarded by inbox_mutex;
    // taken_in_cv tells of progress.
    uint64_t messages_posted = 0;
    uint64_t messages_taken_in = 0;
    std::condition_variable taken_in_cv;
    // Tests and benchmarks: blocks until the worker has carried out every message posted before
    // the call (or the engine stopped). The host itself never waits for the worker.
    void wait_until_taken_in();
    std::atomic<bool> running{false};
    std::mutex wake_mutex;
    std::condition_variable wake_cv;
    bool wake_pending = false;  // guarded by wake_mutex
    // The worker's multi handle while a transfer of it runs (guarded by wake_mutex), and the
    // worker's thread.
    CURLM* transfer_multi = nullptr;
    std::thread::id worker_thread_id;
    // Metadata queries under way on other threads (query_scope), each request of theirs on a
    // multi handle of its own that a stopping engine wakes, so that a query the service holds
    // open ends at once; destroy waits until none is left. Guarded by wake_mutex.
    int queries_running = 0;
    std::vector<CURLM*> query_multis;
    std::condition_variable queries_cv;
    // Runs a request of a metadata query: ends at once (CURLE_ABORTED_BY_CALLBACK) when the
    // engine stops.
    CURLcode perform_query_request(CURL* curl);
    // Where the worker's pass count stands: passes are counted from the time gone by since.
    std::chrono::steady_clock::time_point pass_clock{};
    upload_progress_cb progress_cb = nullptr;
    void* progress_user_data = nullptr;
    upload_refused_cb refused_cb = nullptr;
    void* refused_user_data = nullptr;

    // Credential key from the environment section's "secret_key" (64 hex digits).
    unsigned char secret_key[32] = {};
    bool secret_key_valid = false;
    // Fallback IPv4 address of the file service (top-level "upload_back_ip").
    std::string upload_back_ip = "127.0.0.1";
    std::mutex caproxy_mutex;

    // Guards progress_cb/progress_user_data: registration may come from the host while the worker reports.
    std::mutex progress_mutex;
    // A file whose modification or status-change time lies less than this before its digest began
    // may still change within its file system's timestamp granularity without its identity
    // changing: its identity is not kept, so the next offer reads it again.
    int64_t identity_settle_ns = 2000000000;
    // How long a file found changing must stay unchanged before its upload starts again. Longer
    // than the log uploader's five-second offers, so that a file growing between offers waits.
    std::chrono::milliseconds change_quiet{8000};
    // Files read in full to digest them, by admission, start-up and an upload that found its file changed.
    std::atomic<uint64_t> files_digested{0};
    // Bytes an upload read only to digest them (held by the service without this engine having
    // sent them in this run, such as the prefix of a resumed upload), not to send them.
    std::atomic<uint64_t> bytes_digested_unsent{0};
    // Worker only: the path of the file of the running attempt (empty between attempts), and
    // whether a request or cancel taken in during the attempt may have removed its record.
    std::string attempt_path;
    bool attempt_interrupted = false;
    // The thread running an upload attempt; other threads' requests are never stopped by it.
    std::atomic<std::thread::id> attempt_thread{};

    // Draws the jittered back-off waits; seeded per process, a test may seed it.
    std::mt19937_64 backoff_source;
    // Benchmarks only (BREVINDAL_FIXED_BACKOFF=1 at init): the plain doubling schedule without
    // jitter and without Retry-After, to compare the two.
    bool fixed_backoff = false;
    // After a failed attempt: when the record is due again.
    void schedule_retry(resume_record& record);
    // Worker only: no request of any file before this moment, set by an answer with Retry-After
    // (the whole service asked to be left alone, not one file).
    std::chrono::steady_clock::time_point service_not_before{};
};

extern uploader g_uploader;

// Marks the calling thread as running a metadata query of `engine` while it lives: its requests
// end when the engine stops, and the engine's shutdown waits for it. Not admitted (nothing to
// run) when the engine is not running.
class query_scope {
public:
    explicit query_scope(uploader& engine);
    ~query_scope();
    query_scope(const query_scope&) = delete;
    query_scope& operator=(const query_scope&) = delete;
    bool admitted() const { return admitted_; }

private:
    uploader& engine_;
    bool admitted_ = false;
};
extern bool init_sdk;
extern std::atomic<int32_t> g_write_log;
extern FILE* g_info_log;
extern FILE* g_err_log;

// printf-style engine logs; the text carries its own line end. A line is cut at LOG_LINE_MAX
// bytes; a log file reaching LOG_FILE_CAP bytes becomes "<name>.1" and starts again.
constexpr size_t LOG_LINE_MAX = 4096;
constexpr uint64_t LOG_FILE_CAP = 4u * 1024 * 1024;
void log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens a regular file for reading; null for anything else (FIFO, socket, device, directory),
// which is never opened in a way that could block.
file_ptr open_regular_file(const char* path);

// The identity of an opened file as fstat gives it; false when fstat fails.
bool opened_file_identity(FILE* file, file_identity& identity);

// Bounds of the extension headers: every one goes into every request of its file. Real ones
// are about fifteen short values.
constexpr size_t MAX_EXT_HEADER_NAME = 256;
constexpr size_t MAX_EXT_HEADER_VALUE = 4096;
constexpr size_t MAX_EXT_HEADERS = 256;
constexpr size_t MAX_EXT_HEADERS_TEXT = 256 * 1024;
// Whether one extension header can be sent as a request header line: the rule of the
// interface, the start-up check and the request itself.
bool ext_header_sendable(const std::string& name, const std::string& value);
// Whether a stored ext headers text is an object of at most MAX_EXT_HEADERS members, all
// sendable strings, in at most MAX_EXT_HEADERS_TEXT bytes.
bool ext_headers_sendable(const std::string& text);

// Most the engine keeps of one answer: its body and its header lines. Real answers are a few
// hundred bytes; a server sending more aborts the transfer, which then fails as a write error.
constexpr size_t MAX_ANSWER_BODY = 1024 * 1024;
constexpr size_t MAX_ANSWER_HEADERS = 64 * 1024;
// libcurl write callback appending to the std::string behind `target`, up to MAX_ANSWER_BODY.
size_t write_data(void* data, size_t size, size_t count, void* target);
// libcurl header callback appending to the std::string behind `target`, up to MAX_ANSWER_HEADERS.
size_t write_header(void* data, size_t size, size_t count, void* target);
// X-Token value of an ask_auth request: the nonce mixed with the credential key, digested and encoded.
std::string make_ca_token(const unsigned char nonce[32], const unsigned char key[32]);
