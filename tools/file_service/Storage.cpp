/*
 * Keeps upload sessions, their partial data files and the completed files under one root folder,
 * and rebuilds all of them from disk when open() runs. Each session folder holds session.json, a
 * data file and an append-only journal of byte ranges received since session.json was last
 * written; save_session folds the journal back into session.json. complete() moves a finished data
 * file into files/<id> through a files/.tmp-<id> folder in a fixed order of durable steps, and
 * open() finishes or undoes any completion that a kill interrupted. mutex_ guards the session map,
 * the file list and the id counter; each Session's own mutex serialises the work on that session.
 */
#include "Storage.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>

#include "Credential.h"
#include "Json.h"

namespace fs = std::filesystem;

namespace file_service {

namespace {

// Far more chunks than the largest file has (4 GiB in 1024-byte chunks is 4 Mi lines).
constexpr std::size_t MAX_JOURNAL_LINES = 8u << 20;

// Told the path of each successful fsync done by sync_path; stays empty unless
// set_sync_observer_for_test installs a callback.
std::function<void(const std::string&)> g_sync_observer;

// Lets unique_ptr free the digest context on every return path of md5_of_file.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Hashes the whole file in 1 MiB reads and writes lowercase hex into hex, two digits per digest
// byte. It returns false when the file cannot be opened, the digest cannot start or finish, or a
// read fails; hex is only cleared and rewritten on success.
bool md5_of_file(const std::string& path, std::string& hex) {
    std::ifstream in(path, std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!in || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
    std::vector<char> buffer(1 << 20);
    // The last read hits end of file and stops the loop, but it may still have read a partial
    // block; gcount covers that tail.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end of the file is normal; only bad() marks a real read error.
    if (in.bad()) return false;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &size) != 1) return false;
    static const char digits[] = "0123456789abcdef";
    hex.clear();
    for (unsigned i = 0; i < size; ++i) {
        // The high nibble comes first: byte 0xA7 gives "a7".
        hex.push_back(digits[out[i] >> 4]);
        hex.push_back(digits[out[i] & 0x0F]);
    }
    return true;
}

// A completion id of our own making: six decimal digits.
bool is_file_id(const std::string& id) {
    // For example "000042" passes, while "42" and "00004x" do not.
    return id.size() == 6 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "000042" gives 42. Text that is not a number gives 0.
unsigned file_number(const std::string& id) {
    return static_cast<unsigned>(std::strtoul(id.c_str(), nullptr, 10));
}

// The header name is matched case-insensitively and the first match wins. A missing header and an
// empty one both give "".
std::string header_value(const HeaderList& headers, const char* name) {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name) == 0) return h.second;
    return {};
}

// The held ranges are written as [first, last] pairs, so ranges 0..1023 and 4096..5119 become
// [[0,1023],[4096,5119]].
std::string session_json(const Session& s) {
    JsonWriter w;
    w.begin_object()
        .field("token_sha256", s.token_hash)
        .field("fingerprint", s.fingerprint)
        .field("created_ms", s.created_ms)
        .field("bound", s.bound);
    w.key("file")
        .begin_object()
        .field("x_file_md5", s.file.x_file_md5)
        .field("total", s.file.total)
        .field("file_name", s.file.file_name)
        .field("completed_id", s.file.completed_id)
        .field("completing", s.file.completing)
        .end_object();
    w.key("held").begin_array();
    for (const auto& r : s.held.ranges()) w.begin_array().value(r.first).value(r.last).end_array();
    w.end_array().end_object();
    return w.str();
}

// token_sha256 and fingerprint are required. The other fields are optional and keep the values s
// already had when they are absent or of the wrong type, except bound, which becomes false. A
// single malformed held pair, or one with first > last, rejects the whole session.
bool session_from_json(const std::string& text, Session& s) {
    rapidjson::Document doc;
    if (!parse_json_object(text, doc)) return false;
    if (!json_string(doc, "token_sha256", s.token_hash) || !json_string(doc, "fingerprint", s.fingerprint))
        return false;
    if (doc.HasMember("created_ms") && doc["created_ms"].IsInt64())
        s.created_ms = doc["created_ms"].GetInt64();
    s.bound = doc.HasMember("bound") && doc["bound"].IsBool() && doc["bound"].GetBool();
    if (doc.HasMember("file") && doc["file"].IsObject()) {
        const auto& f = doc["file"];
        json_string(f, "x_file_md5", s.file.x_file_md5);
        json_string(f, "file_name", s.file.file_name);
        json_string(f, "completed_id", s.file.completed_id);
        json_string(f, "completing", s.file.completing);
        if (f.HasMember("total") && f["total"].IsUint64()) s.file.total = f["total"].GetUint64();
    }
    if (doc.HasMember("held") && doc["held"].IsArray()) {
        for (const auto& r : doc["held"].GetArray()) {
            if (!r.IsArray() || r.Size() != 2 || !r[0].IsUint64() || !r[1].IsUint64()) return false;
            if (r[0].GetUint64() > r[1].GetUint64()) return false;
            // Going through add() merges and sorts the ranges again, even if the saved list was
            // not normalised.
            s.held.add(r[0].GetUint64(), r[1].GetUint64());
        }
    }
    return true;
}

std::string stored_json(const StoredFile& f) {
    return JsonWriter()
        .begin_object()
        .field("id", f.id)
        .field("file_name", f.file_name)
        .field("size", f.size)
        .field("md5", f.md5)
        .field("x_file_md5", f.x_file_md5)
        .field("digest_matches", f.digest_matches)
        .field("business", f.business)
        .field("user_id", f.user_id)
        .field("order_id", f.order_id)
        .field("file_key", f.file_key)
        .field("completed_ms", f.completed_ms)
        .end_object()
        .str();
}

// id, file_name and a numeric size are required; every other field is optional.
bool stored_from_json(const std::string& text, StoredFile& f) {
    rapidjson::Document doc;
    if (!parse_json_object(text, doc)) return false;
    if (!json_string(doc, "id", f.id) || !json_string(doc, "file_name", f.file_name)) return false;
    if (!doc.HasMember("size") || !doc["size"].IsUint64()) return false;
    f.size = doc["size"].GetUint64();
    json_string(doc, "md5", f.md5);
    json_string(doc, "x_file_md5", f.x_file_md5);
    json_string(doc, "business", f.business);
    json_string(doc, "user_id", f.user_id);
    json_string(doc, "order_id", f.order_id);
    json_string(doc, "file_key", f.file_key);
    f.digest_matches =
        doc.HasMember("digest_matches") && doc["digest_matches"].IsBool() && doc["digest_matches"].GetBool();
    if (doc.HasMember("completed_ms") && doc["completed_ms"].IsInt64())
        f.completed_ms = doc["completed_ms"].GetInt64();
    return true;
}

}  // namespace

// Wall-clock milliseconds since the system_clock epoch; used for creation and completion times.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Opens the path read-only, so it serves for a folder too, and fsyncs it. The observer hears only
// of paths that were synced.
bool sync_path(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (synced && g_sync_observer) g_sync_observer(path);
    return synced;
}

void set_sync_observer_for_test(std::function<void(const std::string&)> observer) {
    g_sync_observer = std::move(observer);
}

// The temporary name is the target plus ".tmp", in the same folder, so the final rename replaces
// the target in one step.
bool write_file_atomic(const std::string& path, const std::string& content) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        // Checking after flush catches a failed write before the temporary file is synced and
        // renamed.
        if (!out) return false;
    }
    // On the disk before its name replaces the old content: a crash leaves one or the other whole.
    if (!sync_path(temp)) return false;
    std::error_code ec;
    fs::rename(temp, path, ec);
    return !ec;
}

// Returns false only when the file cannot be opened. An empty file gives true and "".
bool read_whole_file(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    content = s.str();
    return true;
}

// Rebuilds the list in one pass over the sorted ranges, so they stay sorted, disjoint and never
// touching. For example, with [0,9] and [20,29], adding [10,15] first absorbs [0,9] into [0,15],
// then meets [20,29] and places [0,15] before it.
void HeldRanges::add(std::uint64_t first, std::uint64_t last) {
    ByteRange added{first, last};
    std::vector<ByteRange> merged;
    merged.reserve(ranges_.size() + 1);
    bool placed = false;
    for (const auto& r : ranges_) {
        // Touching ranges merge too: [0,9] and [10,19] hold 0..19 without a gap.
        if (r.last + 1 < added.first) {
            merged.push_back(r);
        } else if (added.last + 1 < r.first) {
            if (!placed) {
                merged.push_back(added);
                placed = true;
            }
            merged.push_back(r);
        } else {
            added.first = std::min(added.first, r.first);
            added.last = std::max(added.last, r.last);
        }
    }
    // The new range was not placed yet when it lies past every range or has absorbed the last one.
    if (!placed) merged.push_back(added);
    ranges_ = std::move(merged);
}

// With [0,15] held this gives 16; with only [5,9] held it gives 0.
std::uint64_t HeldRanges::contiguous_from_zero() const {
    if (ranges_.empty() || ranges_.front().first != 0) return 0;
    return ranges_.front().last + 1;
}

// Works in this order: create the sessions and files folders, resolve the root to an absolute
// path, read the kill step, load the files, load the sessions, remove leftover .tmp- folders, then
// sort the files by id. Sorting by id as text matches numeric order while ids keep six digits.
bool Storage::open(const std::string& root, std::string& error) {
    std::error_code ec;
    fs::create_directories(fs::path(root) / "sessions", ec);
    if (!ec) fs::create_directories(fs::path(root) / "files", ec);
    if (ec) {
        error = "cannot create storage folder " + root + ": " + ec.message();
        return false;
    }
    root_ = fs::absolute(root, ec).string();
    // If the absolute path cannot be resolved, the path as given is used.
    if (ec) root_ = root;
    // atoi gives 0 for text that is not a number, and no completion step is 0, so such a value
    // never kills.
    if (const char* step = std::getenv("BREVINDAL_FILE_SERVICE_KILL_AT_COMPLETION_STEP"))
        kill_at_completion_step_ = std::atoi(step);
    // Completed files first: a session whose completion was cut short needs to know them.
    if (!load_files(error) || !load_sessions(error)) return false;
    // What is left of unfinished completions belongs to no session any more.
    fs::directory_iterator it(fs::path(root_) / "files", ec);
    std::vector<fs::path> unfinished;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().rfind(".tmp-", 0) == 0) unfinished.push_back(it->path());
    for (const auto& p : unfinished) fs::remove_all(p, ec);
    // recover_completion may have appended files out of order while the sessions were loading.
    std::sort(files_.begin(), files_.end(),
              [](const StoredFile& a, const StoredFile& b) { return a.id < b.id; });
    return true;
}

// SIGKILL cannot be caught, so nothing is flushed and no destructor runs; this is as close to a
// crash as the process can get.
void Storage::kill_point(int step) const {
    if (step == kill_at_completion_step_) ::kill(::getpid(), SIGKILL);
}

// Fills sessions_ without taking mutex_. A folder without a readable session.json is skipped
// silently, while one whose JSON is rejected is reported. An error while listing ends the loop,
// but the load still succeeds.
bool Storage::load_sessions(std::string& error) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(root_) / "sessions", ec);
    if (ec) {
        error = "cannot list sessions: " + ec.message();
        return false;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string text;
        if (!read_whole_file((it->path() / "session.json").string(), text)) continue;
        auto session = std::make_shared<Session>();
        session->dir_name = it->path().filename().string();
        if (!session_from_json(text, *session)) {
            std::fprintf(stderr, "file service: ignoring unreadable session %s\n", session->dir_name.c_str());
            continue;
        }
        // The journal is replayed first because recover_completion and drop_unbacked_held save the
        // session, and saving deletes the journal; ranges not yet replayed would be lost.
        replay_journal(*session);
        if (!session->file.completing.empty()) recover_completion(*session);
        // This runs after recovery, which may have moved an undone completion's bytes back into
        // the data file.
        drop_unbacked_held(*session);
        sessions_[session->dir_name] = session;
    }
    return true;
}

// Every folder except a .tmp- one counts only when it has a meta.json that parses.
// next_file_number_ ends one past the highest number seen: with 000003 and .tmp-000007 present it
// becomes 8.
bool Storage::load_files(std::string& error) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(root_) / "files", ec);
    if (ec) {
        error = "cannot list files: " + ec.message();
        return false;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.rfind(".tmp-", 0) == 0) {
            // Its number stays taken until open() has settled it.
            const std::string id = name.substr(5);
            if (is_file_id(id)) next_file_number_ = std::max(next_file_number_, file_number(id) + 1);
            continue;
        }
        std::string text;
        StoredFile f;
        if (!read_whole_file((it->path() / "meta.json").string(), text) || !stored_from_json(text, f))
            continue;
        next_file_number_ = std::max(next_file_number_, file_number(f.id) + 1);
        files_.push_back(f);
    }
    return true;
}

// Settles the completion that session.json names, in one of three ways. If it is already
// published, it is kept only when its bytes are still the announced ones. If it is unpublished but
// fully described, it is published when its bytes verify. In every other case it is undone. The
// completion is then cleared from the session, which is saved.
void Storage::recover_completion(Session& session) {
    const std::string id = session.file.completing;
    const fs::path files_dir = fs::path(root_) / "files";
    const fs::path temp = files_dir / (".tmp-" + id);
    const fs::path content = temp / "content";
    std::error_code ec;
    // The bytes at `path` are the file the session announced: its size, and an MD5 that is the
    // description's and hashes with the file key to the session's X-File-Md5. They may have
    // changed since the digest that preceded the kill.
    const auto announced = [&](const fs::path& path, const StoredFile& f) {
        std::error_code size_ec;
        std::string md5;
        // On error file_size returns its error value and sets size_ec, so a missing file never
        // passes this check.
        return f.size == session.file.total && fs::file_size(path, size_ec) == f.size && !size_ec &&
               md5_of_file(path.string(), md5) && md5 == f.md5 &&
               md5_hex(md5 + f.file_key) == session.file.x_file_md5;
    };
    const auto published =
        std::find_if(files_.begin(), files_.end(), [&](const StoredFile& f) { return f.id == id; });
    bool stored = is_file_id(id) && published != files_.end();
    if (stored && !announced(files_dir / id / "content", *published)) {
        // Published before the kill, but not with the announced bytes: taken back, so that the
        // session's next completion refuses them as it refuses any other bytes.
        std::fprintf(stderr, "file service: completion %s holds other bytes than announced, undone\n",
                     id.c_str());
        files_.erase(published);
        fs::rename(files_dir / id, temp, ec);
        // Still named by the session, so that the next start takes it back again.
        if (ec) return;
        stored = false;
    } else if (!stored && is_file_id(id)) {
        // Killed before publishing: finish when the description is there and the bytes, wherever
        // they are, still hash to what the session announced.
        std::string text;
        StoredFile f;
        if (read_whole_file((temp / "meta.json").string(), text) && stored_from_json(text, f) && f.id == id &&
            fs::exists(temp / "headers.json")) {
            // The data file may not have moved yet if the kill came before COMPLETION_MOVED.
            if (!fs::exists(content)) fs::rename(data_path(session), content, ec);
            if (!ec && announced(content, f) && sync_path(content.string()) && sync_path(temp.string())) {
                fs::rename(temp, files_dir / id, ec);
                if (!ec && sync_path(files_dir.string())) {
                    files_.push_back(f);
                    stored = true;
                } else if (!ec) {
                    // If the files folder could not be synced, the rename is reversed so the bytes
                    // fall to the undo below.
                    fs::rename(files_dir / id, temp, ec);
                }
            }
        }
    }
    // When id is not six digits, neither branch above runs and the completion is simply cleared.
    if (stored) {
        session.file.completed_id = id;
        session.held.clear();
    } else if (fs::exists(content) && !fs::exists(data_path(session))) {
        // Undone: the bytes go back where they were; the client's next chunk completes again.
        fs::rename(content, data_path(session), ec);
    }
    session.file.completing.clear();
    std::string error;
    if (!save_session(session, error))
        std::fprintf(stderr, "file service: session %s: %s\n", session.dir_name.c_str(), error.c_str());
}

// The data file must reach the last held byte: with [0,99] held it needs at least 100 bytes. A
// missing file sets ec and drops everything held.
void Storage::drop_unbacked_held(Session& session) {
    if (session.held.ranges().empty()) return;
    std::error_code ec;
    const std::uint64_t size = fs::file_size(data_path(session), ec);
    if (!ec && size > session.held.ranges().back().last) return;
    session.held.clear();
    std::string error;
    if (!save_session(session, error))
        std::fprintf(stderr, "file service: session %s: %s\n", session.dir_name.c_str(), error.c_str());
}

// The id and the token are returned to the caller only. On disk the folder is named by the SHA-256
// of the id, and the token is kept only as a hash. The session enters the map only after its
// folder and session.json exist.
bool Storage::create_session(std::string& session_id, std::string& token, std::string& error) {
    auto session = std::make_shared<Session>();
    session_id = random_hex(16);
    token = random_hex(16);
    if (session_id.empty() || token.empty()) {
        error = "no random bytes for a session";
        return false;
    }
    session->dir_name = sha256_hex(session_id);
    session->token_hash = sha256_hex(token);
    session->fingerprint = fingerprint_of(session_id);
    session->created_ms = now_ms();
    std::error_code ec;
    fs::create_directories(session_dir(*session), ec);
    if (ec || !save_session(*session, error)) {
        // When save_session failed it has already set error; otherwise the folder could not be
        // created.
        if (error.empty()) error = "cannot create session folder: " + ec.message();
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_[session->dir_name] = session;
    return true;
}

// Both values are limited to 256 characters before they are hashed. The lookup holds mutex_ only
// to copy the shared_ptr, and the token hash is compared with constant_time_equal.
std::shared_ptr<Session> Storage::authenticate(const std::string& session_id,
                                               const std::string& token) const {
    if (session_id.empty() || session_id.size() > 256 || token.empty() || token.size() > 256) return nullptr;
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sessions_.find(sha256_hex(session_id));
        if (it == sessions_.end()) return nullptr;
        session = it->second;
    }
    // token_hash is fixed at creation, so reading it without the session lock is safe.
    if (!constant_time_equal(session->token_hash, sha256_hex(token))) return nullptr;
    return session;
}

// These are the first 12 hex characters of the id's SHA-256. An empty id gives an empty
// fingerprint.
std::string Storage::fingerprint_of(const std::string& session_id) {
    return session_id.empty() ? std::string() : sha256_hex(session_id).substr(0, 12);
}

// An empty X-File-Md5 never matches. The first match in files_ wins, and out may be null when only
// existence matters.
bool Storage::find_complete(const std::string& x_file_md5, StoredFile* out) const {
    if (x_file_md5.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& f : files_) {
        if (f.x_file_md5 == x_file_md5) {
            if (out) *out = f;
            return true;
        }
    }
    return false;
}

// Returns a copy so callers can read it after the lock is released.
std::vector<StoredFile> Storage::files() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
}

std::string Storage::content_path(const std::string& id) const {
    return (fs::path(root_) / "files" / id / "content").string();
}

std::string Storage::session_dir(const Session& session) const {
    return (fs::path(root_) / "sessions" / session.dir_name).string();
}

std::string Storage::data_path(const Session& session) const {
    return session_dir(session) + "/data";
}

std::string Storage::journal_path(const Session& session) const {
    return session_dir(session) + "/held.journal";
}

// Does nothing for an unbound session, since the file total would give no limit. A line is skipped
// when it lacks the "first last" form, has first > last, or reaches byte total or beyond: with
// total 1000, "0 999" is kept and "0 1000" is dropped. Reading stops after MAX_JOURNAL_LINES
// lines.
void Storage::replay_journal(Session& session) const {
    std::ifstream in(journal_path(session), std::ios::binary);
    if (!in || !session.bound) return;
    // One "first last" line per chunk; a line cut short by a kill is the last one and is skipped.
    std::string line;
    std::size_t lines = 0;
    while (std::getline(in, line) && ++lines <= MAX_JOURNAL_LINES) {
        // getline sets eof only when the last line had no line feed.
        if (in.eof()) break;  // no line feed: not completely written
        char* end = nullptr;
        const std::uint64_t first = std::strtoull(line.c_str(), &end, 10);
        if (end == line.c_str() || *end != ' ') continue;
        const char* second = end + 1;
        const std::uint64_t last = std::strtoull(second, &end, 10);
        if (end == second || *end != '\0' || first > last || last >= session.file.total) continue;
        session.held.add(first, last);
    }
}

// Appends the line in a single write with O_APPEND, and adds the range in memory only once the
// whole line is written.
bool Storage::record_held(Session& session, std::uint64_t first, std::uint64_t last, std::string& error) {
    const std::string line = std::to_string(first) + " " + std::to_string(last) + "\n";
    const int fd = ::open(journal_path(session).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const bool written =
        fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) ::close(fd);
    if (!written) {
        error = "cannot write the held journal";
        return false;
    }
    session.held.add(first, last);
    return true;
}

// The old data file is removed before adoption, so bytes adopted from another session are the only
// ones at data_path. save_session comes last: it stores the adopted ranges and clears the journal
// of the previous file's ranges.
bool Storage::bind(Session& session, const FileBinding& file, std::string& error) {
    session.bound = true;
    session.file = file;
    session.file.completed_id.clear();
    session.held.clear();
    std::error_code ec;
    fs::remove(data_path(session), ec);
    adopt_partial(session);
    return save_session(session, error);
}

// A client that lost its session (an error answer, a dropped connection) comes back with a
// new one for the same file: the bytes an abandoned session holds for that file carry over,
// so the client's probe learns where to go on instead of starting again from byte 0.
void Storage::adopt_partial(Session& session) {
    if (session.file.x_file_md5.empty()) return;
    // The other sessions are copied out so mutex_ is not held while their locks are tried.
    std::vector<std::shared_ptr<Session>> others;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : sessions_)
            if (entry.second.get() != &session) others.push_back(entry.second);
    }
    for (const auto& other : others) {
        // Never wait for another session's lock while holding this one's.
        std::unique_lock<std::mutex> lock(other->mutex, std::try_to_lock);
        // A session that is busy, unbound, already complete, for another file or total, or not
        // strictly longer from byte 0 is passed over. Because session.held grows with each
        // adoption, a later candidate must beat the best one so far: having taken [0,4095], a
        // session holding [0,1023] is skipped.
        if (!lock.owns_lock() || !other->bound || !other->file.completed_id.empty() ||
            other->file.x_file_md5 != session.file.x_file_md5 || other->file.total != session.file.total ||
            other->held.contiguous_from_zero() <= session.held.contiguous_from_zero())
            continue;
        std::error_code ec;
        // rename replaces any data file adopted earlier, so data_path always matches the held
        // ranges copied just below.
        fs::rename(data_path(*other), data_path(session), ec);
        if (ec) continue;
        session.held = other->held;
        other->held.clear();
        std::string ignored;
        // The donor has lost its data file, so its held ranges are cleared and saved.
        save_session(*other, ignored);
    }
}

bool Storage::save_session(const Session& session, std::string& error) {
    // The journal goes first: a kill in between loses held ranges (sent again), while a journal
    // left beside a newer session.json could claim bytes of an earlier file.
    std::error_code ec;
    // Removing a journal that does not exist is not an error, so a session with no journal saves
    // normally.
    fs::remove(journal_path(session), ec);
    if (ec) {
        error = "cannot reset the held journal";
        return false;
    }
    if (!write_file_atomic(session_dir(session) + "/session.json", session_json(session))) {
        error = "cannot write session state";
        return false;
    }
    return true;
}

// Verifies the data file against X-File-Md5 and then publishes it as files/<id> in five steps,
// each marked by a kill point. Every step leaves either the session's data file or a described
// .tmp-<id> folder that open() can settle. Failed rolls the bytes back into the session, and an
// allocated id number is never reused.
Completion Storage::complete(Session& session, const HeaderList& headers, StoredFile& stored,
                             std::string& error) {
    std::string md5;
    if (!md5_of_file(data_path(session), md5)) {
        error = "cannot read the finished upload";
        return Completion::Failed;
    }
    const std::string file_key = header_value(headers, "X-Key-Filekey");
    // The expected value is the MD5 of the content's 32-character hex MD5 followed directly by the
    // X-Key-Filekey text, with no separator.
    if (md5_hex(md5 + file_key) != session.file.x_file_md5) {
        // Bytes other than the ones announced: never stored, and not kept either, or a new session
        // of the same file would take them over and end here again.
        session.held.clear();
        std::error_code ec;
        fs::remove(data_path(session), ec);
        std::string ignored;
        save_session(session, ignored);
        error = "the bytes received do not match X-File-Md5";
        return Completion::Refused;
    }
    kill_point(COMPLETION_DIGESTED);

    char id[16];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // next_file_number_ 7 gives "000007". The buffer fits any unsigned value.
        std::snprintf(id, sizeof id, "%06u", next_file_number_++);
    }
    const fs::path files_dir = fs::path(root_) / "files";
    const fs::path temp = files_dir / (std::string(".tmp-") + id);
    stored = StoredFile();
    stored.id = id;
    stored.file_name = session.file.file_name;
    stored.size = session.file.total;
    stored.md5 = md5;
    stored.x_file_md5 = session.file.x_file_md5;
    // Always true here, because the digest was checked above.
    stored.digest_matches = true;
    stored.business = header_value(headers, "X-Key-Biz");
    stored.user_id = header_value(headers, "X-Key-Uid");
    stored.order_id = header_value(headers, "X-Key-Order-Id");
    stored.file_key = file_key;
    stored.completed_ms = now_ms();

    // The order matters for a kill at any point: the description is written before session.json
    // names the completion, and only then do the bytes leave the session. At start a named
    // completion is finished (or undone when its description is missing); an unnamed
    // .tmp- folder is removed while the bytes are still the session's.
    JsonWriter h;
    h.begin_object();
    // Every request header is recorded in headers.json, in the order received.
    for (const auto& header : headers) h.field(header.first, header.second);
    h.end_object();
    std::error_code ec;
    fs::create_directories(temp, ec);
    if (ec || !write_file_atomic((temp / "headers.json").string(), h.str()) ||
        !write_file_atomic((temp / "meta.json").string(), stored_json(stored))) {
        fs::remove_all(temp, ec);
        error = "cannot write the finished upload's description";
        return Completion::Failed;
    }
    kill_point(COMPLETION_DESCRIBED);

    session.file.completing = id;
    // On failure the data file is still in the session, so removing the folder returns everything
    // to where it was.
    if (!save_session(session, error)) {
        session.file.completing.clear();
        fs::remove_all(temp, ec);
        return Completion::Failed;
    }
    kill_point(COMPLETION_ANNOUNCED);

    // Durable before the answer: the bytes and the folder's names, then the folder's new name.
    fs::rename(data_path(session), temp / "content", ec);
    // Both the moved file and the .tmp- folder listing its new name are synced before the folder
    // is renamed.
    if (!ec && (!sync_path((temp / "content").string()) || !sync_path(temp.string())))
        ec = std::make_error_code(std::errc::io_error);
    if (!ec) {
        kill_point(COMPLETION_MOVED);
        fs::rename(temp, files_dir / id, ec);
        if (!ec && !sync_path(files_dir.string())) {
            std::error_code back;
            // The rename is reversed so that the rollback below finds the content inside the .tmp-
            // folder.
            fs::rename(files_dir / id, temp, back);
            ec = std::make_error_code(std::errc::io_error);
        }
    }
    if (ec) {
        error = "cannot publish the finished upload: " + ec.message();
        std::error_code ignored_ec;
        // The content has moved only if the first rename succeeded; otherwise the data file never
        // left the session.
        if (fs::exists(temp / "content", ignored_ec))
            fs::rename(temp / "content", data_path(session), ignored_ec);
        fs::remove_all(temp, ignored_ec);
        session.file.completing.clear();
        std::string ignored;
        save_session(session, ignored);
        return Completion::Failed;
    }
    kill_point(COMPLETION_PUBLISHED);

    session.file.completed_id = id;
    session.file.completing.clear();
    session.held.clear();
    std::string ignored;
    // If this save fails, session.json still names the completion; the next open() finds it
    // published with the announced bytes and records completed_id.
    save_session(session, ignored);
    // The file reaches files_ last, so find_complete and files() see it only after files/<id> is
    // on disk.
    std::lock_guard<std::mutex> lock(mutex_);
    files_.push_back(stored);
    return Completion::Stored;
}

}  // namespace file_service
