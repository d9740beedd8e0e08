#include "Storage.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Credential.h"
#include "Json.h"

namespace fs = std::filesystem;

namespace file_service {

namespace {

// Far more chunks than the largest file has (4 GiB in 1024-byte chunks is 4 Mi lines).
constexpr std::size_t MAX_JOURNAL_LINES = 8u << 20;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool md5_of_file(const std::string& path, std::string& hex) {
    std::ifstream in(path, std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!in || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return false;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &size) != 1) return false;
    static const char digits[] = "0123456789abcdef";
    hex.clear();
    for (unsigned i = 0; i < size; ++i) {
        hex.push_back(digits[out[i] >> 4]);
        hex.push_back(digits[out[i] & 0x0F]);
    }
    return true;
}

std::string header_value(const HeaderList& headers, const char* name) {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name) == 0) return h.second;
    return {};
}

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
        .end_object();
    w.key("held").begin_array();
    for (const auto& r : s.held.ranges()) w.begin_array().value(r.first).value(r.last).end_array();
    w.end_array().end_object();
    return w.str();
}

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
        if (f.HasMember("total") && f["total"].IsUint64()) s.file.total = f["total"].GetUint64();
    }
    if (doc.HasMember("held") && doc["held"].IsArray()) {
        for (const auto& r : doc["held"].GetArray()) {
            if (!r.IsArray() || r.Size() != 2 || !r[0].IsUint64() || !r[1].IsUint64()) return false;
            if (r[0].GetUint64() > r[1].GetUint64()) return false;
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

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool write_file_atomic(const std::string& path, const std::string& content) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    return !ec;
}

bool read_whole_file(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    content = s.str();
    return true;
}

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
    if (!placed) merged.push_back(added);
    ranges_ = std::move(merged);
}

std::uint64_t HeldRanges::contiguous_from_zero() const {
    if (ranges_.empty() || ranges_.front().first != 0) return 0;
    return ranges_.front().last + 1;
}

bool Storage::open(const std::string& root, std::string& error) {
    std::error_code ec;
    fs::create_directories(fs::path(root) / "sessions", ec);
    if (!ec) fs::create_directories(fs::path(root) / "files", ec);
    if (ec) {
        error = "cannot create storage folder " + root + ": " + ec.message();
        return false;
    }
    root_ = fs::absolute(root, ec).string();
    if (ec) root_ = root;
    return load_sessions(error) && load_files(error);
}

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
        replay_journal(*session);
        // Partial bytes lost with their data file are simply not held any more.
        if (!fs::exists(data_path(*session))) session->held.clear();
        sessions_[session->dir_name] = session;
    }
    return true;
}

bool Storage::load_files(std::string& error) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(root_) / "files", ec);
    if (ec) {
        error = "cannot list files: " + ec.message();
        return false;
    }
    std::vector<fs::path> unfinished;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.rfind(".tmp-", 0) == 0) {
            unfinished.push_back(it->path());
            continue;
        }
        std::string text;
        StoredFile f;
        if (!read_whole_file((it->path() / "meta.json").string(), text) || !stored_from_json(text, f))
            continue;
        next_file_number_ =
            std::max(next_file_number_, static_cast<unsigned>(std::strtoul(f.id.c_str(), nullptr, 10)) + 1);
        files_.push_back(f);
    }
    for (const auto& p : unfinished) fs::remove_all(p, ec);
    std::sort(files_.begin(), files_.end(),
              [](const StoredFile& a, const StoredFile& b) { return a.id < b.id; });
    return true;
}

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
        if (error.empty()) error = "cannot create session folder: " + ec.message();
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_[session->dir_name] = session;
    return true;
}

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

std::string Storage::fingerprint_of(const std::string& session_id) {
    return session_id.empty() ? std::string() : sha256_hex(session_id).substr(0, 12);
}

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

void Storage::replay_journal(Session& session) const {
    std::ifstream in(journal_path(session), std::ios::binary);
    if (!in || !session.bound) return;
    // One "first last" line per chunk; a line cut short by a kill is the last one and is skipped.
    std::string line;
    std::size_t lines = 0;
    while (std::getline(in, line) && ++lines <= MAX_JOURNAL_LINES) {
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
    std::vector<std::shared_ptr<Session>> others;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : sessions_)
            if (entry.second.get() != &session) others.push_back(entry.second);
    }
    for (const auto& other : others) {
        // Never wait for another session's lock while holding this one's.
        std::unique_lock<std::mutex> lock(other->mutex, std::try_to_lock);
        if (!lock.owns_lock() || !other->bound || !other->file.completed_id.empty() ||
            other->file.x_file_md5 != session.file.x_file_md5 || other->file.total != session.file.total ||
            other->held.contiguous_from_zero() <= session.held.contiguous_from_zero())
            continue;
        std::error_code ec;
        fs::rename(data_path(*other), data_path(session), ec);
        if (ec) continue;
        session.held = other->held;
        other->held.clear();
        std::string ignored;
        save_session(*other, ignored);
    }
}

bool Storage::save_session(const Session& session, std::string& error) {
    // The journal goes first: a kill in between loses held ranges (sent again), while a journal
    // left beside a newer session.json could claim bytes of an earlier file.
    std::error_code ec;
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

bool Storage::complete(Session& session, const HeaderList& headers, StoredFile& stored, std::string& error) {
    char id[16];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::snprintf(id, sizeof id, "%06u", next_file_number_++);
    }
    const fs::path files_dir = fs::path(root_) / "files";
    const fs::path temp = files_dir / (std::string(".tmp-") + id);
    std::error_code ec;
    fs::create_directories(temp, ec);
    if (!ec) fs::rename(data_path(session), temp / "content", ec);
    if (ec) {
        error = "cannot move the finished upload: " + ec.message();
        return false;
    }

    stored = StoredFile();
    stored.id = id;
    stored.file_name = session.file.file_name;
    stored.size = session.file.total;
    stored.x_file_md5 = session.file.x_file_md5;
    stored.business = header_value(headers, "X-Key-Biz");
    stored.user_id = header_value(headers, "X-Key-Uid");
    stored.order_id = header_value(headers, "X-Key-Order-Id");
    stored.file_key = header_value(headers, "X-Key-Filekey");
    stored.completed_ms = now_ms();
    if (!md5_of_file((temp / "content").string(), stored.md5)) {
        error = "cannot read the finished upload";
        return false;
    }
    // The client's X-File-Md5 is the MD5 of the content's MD5 text followed by the file key.
    stored.digest_matches = md5_hex(stored.md5 + stored.file_key) == stored.x_file_md5;

    JsonWriter h;
    h.begin_object();
    for (const auto& header : headers) h.field(header.first, header.second);
    h.end_object();
    if (!write_file_atomic((temp / "headers.json").string(), h.str()) ||
        !write_file_atomic((temp / "meta.json").string(), stored_json(stored))) {
        error = "cannot write the finished upload's description";
        return false;
    }
    fs::rename(temp, files_dir / id, ec);
    if (ec) {
        error = "cannot publish the finished upload: " + ec.message();
        return false;
    }

    session.file.completed_id = id;
    session.held.clear();
    std::string ignored;
    save_session(session, ignored);
    std::lock_guard<std::mutex> lock(mutex_);
    files_.push_back(stored);
    return true;
}

}  // namespace file_service
