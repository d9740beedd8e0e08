#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace file_service {

// Inclusive byte range.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// Bytes of one upload that have arrived, kept merged and sorted.
class HeldRanges {
public:
    void add(std::uint64_t first, std::uint64_t last);
    // Number of bytes held without a gap from byte 0.
    std::uint64_t contiguous_from_zero() const;
    const std::vector<ByteRange>& ranges() const { return ranges_; }
    void clear() { ranges_.clear(); }

private:
    std::vector<ByteRange> ranges_;
};

// The file a session is uploading; fixed by its first chunk.
struct FileBinding {
    std::string x_file_md5;
    std::uint64_t total = 0;
    std::string file_name;
    std::string completed_id;  // set once the file is complete
    std::string completing;    // id of a completion under way: its folder is files/.tmp-<id>
};

struct Session {
    std::string dir_name;     // SHA-256 of the session id: the id itself is never stored
    std::string token_hash;   // SHA-256 of the token
    std::string fingerprint;  // short non-secret tag for request logs
    std::int64_t created_ms = 0;
    bool bound = false;
    FileBinding file;
    HeldRanges held;
    std::mutex mutex;  // one request at a time per session
};

struct StoredFile {
    std::string id;
    std::string file_name;
    std::uint64_t size = 0;
    std::string md5;         // of the content
    std::string x_file_md5;  // as sent by the client
    bool digest_matches = false;
    std::string business;
    std::string user_id;
    std::string order_id;
    std::string file_key;
    std::int64_t completed_ms = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class Completion {
    Stored,   // the file is among the completed files
    Refused,  // its bytes do not hash to the X-File-Md5 announced: dropped, nothing stored
    Failed,   // a storage error; what the session holds is unchanged
};

// Sessions, partial uploads and completed files under one folder, reloaded on start.
class Storage {
public:
    bool open(const std::string& root, std::string& error);

    bool create_session(std::string& session_id, std::string& token, std::string& error);
    // The session when the id is known and the token is its own; null otherwise.
    std::shared_ptr<Session> authenticate(const std::string& session_id, const std::string& token) const;
    static std::string fingerprint_of(const std::string& session_id);

    bool find_complete(const std::string& x_file_md5, StoredFile* out = nullptr) const;
    std::vector<StoredFile> files() const;
    std::string content_path(const std::string& id) const;

    // The following run under the session's own lock.
    // Starts a new upload in the session: partial bytes of its earlier file are dropped, and
    // bytes another unfinished session holds for the same file (X-File-Md5, total) carry over.
    bool bind(Session& session, const FileBinding& file, std::string& error);
    std::string data_path(const Session& session) const;
    // Rewrites session.json with everything held; the held journal starts again empty.
    bool save_session(const Session& session, std::string& error);
    // Adds bytes written to the data file to what the session holds: one line appended to its
    // held journal, so that a chunk costs no rewrite of session.json and survives a kill.
    bool record_held(Session& session, std::uint64_t first, std::uint64_t last, std::string& error);
    // Moves the finished bytes into the completed files with the request's headers, once they
    // hash to the announced X-File-Md5 (MD5 of the content's MD5 text followed by X-Key-Filekey).
    // Each step leaves a state that open() finishes or rolls back after a kill.
    Completion complete(Session& session, const HeaderList& headers, StoredFile& stored, std::string& error);

private:
    std::string session_dir(const Session& session) const;
    std::string journal_path(const Session& session) const;
    // Ranges appended to the journal after session.json was written.
    void replay_journal(Session& session) const;
    // Takes over the bytes an unfinished session of the same file holds.
    void adopt_partial(Session& session);
    bool load_sessions(std::string& error);
    bool load_files(std::string& error);
    // A completion cut short by a kill: published when its bytes are whole, otherwise undone.
    void recover_completion(Session& session);
    // Held ranges that the data file cannot back (it is gone or shorter) are dropped and the
    // session saved at once, so that a data file created later never revives them.
    void drop_unbacked_held(Session& session);
    // Fault injection for tests: the process kills itself at this step of a completion.
    void kill_point(int step) const;

    std::string root_;
    mutable std::mutex mutex_;  // guards the maps below
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::vector<StoredFile> files_;
    unsigned next_file_number_ = 1;
    int kill_at_completion_step_ = 0;
};

// Steps of a completion, in order, for the fault injection of the environment variable
// BREVINDAL_FILE_SERVICE_KILL_AT_COMPLETION_STEP (tests and the soak only).
enum CompletionStep {
    COMPLETION_DIGESTED = 1,  // the bytes were hashed where they lie
    COMPLETION_DESCRIBED,     // files/.tmp-<id> holds headers.json and meta.json
    COMPLETION_ANNOUNCED,     // session.json names the completion under way
    COMPLETION_MOVED,         // the data file is files/.tmp-<id>/content
    COMPLETION_PUBLISHED,     // files/.tmp-<id> became files/<id>
    COMPLETION_STEPS = COMPLETION_PUBLISHED
};

std::int64_t now_ms();
// Writes a file through a temporary name so that readers never see half of it; its bytes reach
// the disk before the name does.
bool write_file_atomic(const std::string& path, const std::string& content);
// fsync of a file or a folder; false when it cannot be opened or synced.
bool sync_path(const std::string& path);
// Test seam: hears of every path sync_path has synced, in order (empty: nobody).
void set_sync_observer_for_test(std::function<void(const std::string&)> observer);
bool read_whole_file(const std::string& path, std::string& content);

}  // namespace file_service
