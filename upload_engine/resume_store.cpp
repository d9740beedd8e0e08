// Resume database: layout migrations, start-up re-validation and the store side of
// the worker's mailboxes. Every outside value reaches SQL as a bound parameter.
#include <fcntl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "md5.h"
#include "session_rules.h"
#include "sql_statement.h"
#include "upload_file.h"

namespace {

constexpr long long kMaxFileSize = MAX_UPLOAD_FILE_SIZE;

const char* const kDeleteRow = "DELETE FROM upload_resume WHERE file_path=?;";

bool has_forbidden_chars(const std::string& text) {
    if (text.find_first_of("\r\n") != std::string::npos) return true;
    return text.find("\\r") != std::string::npos || text.find("\\n") != std::string::npos;
}

std::string headers_to_json(const std::map<std::string, std::string>& headers) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& kv : headers) {
        writer.Key(kv.first.data(), static_cast<rapidjson::SizeType>(kv.first.size()));
        writer.String(kv.second.data(), static_cast<rapidjson::SizeType>(kv.second.size()));
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

resume_record make_record(std::string path, std::string session_id, std::string token, std::string url,
                          std::string ext_headers, std::string md5, int size) {
    resume_record r;
    r.file_path = std::move(path);
    r.session_id = std::move(session_id);
    r.token = std::move(token);
    r.url = std::move(url);
    r.ext_headers = std::move(ext_headers);
    r.md5 = std::move(md5);
    r.file_size = size;
    return r;
}

// Opens a regular file for reading. Anything else (FIFO, socket, device, directory) is refused
// before it is opened, where an open or a read could block for ever, and again after it (the
// path may have been swapped in between); the open itself does not wait for a writer.
file_ptr open_regular_file(const char* path, struct stat& st) {
    if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        return nullptr;
    }
    return file_ptr(f);
}

file_identity identity_of(const struct stat& st) {
    file_identity id;
    id.size = static_cast<int64_t>(st.st_size);
    id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.device = static_cast<uint64_t>(st.st_dev);
    return id;
}

// Wall-clock time, the clock file timestamps are taken from.
int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The identity to keep for content digested from a file opened at `opened_ns`: unknown when the
// file changed so shortly before that a further write could leave its timestamps as they were.
file_identity settled_identity(const file_identity& id, int64_t opened_ns, int64_t settle_ns) {
    if (id.mtime_ns > opened_ns - settle_ns || id.ctime_ns > opened_ns - settle_ns) return file_identity();
    return id;
}

// The digest of a stored path for the layout back-fill; empty when it is not a readable regular file.
std::string digest_regular_file(const char* path) {
    struct stat st;
    file_ptr f = open_regular_file(path, st);
    return f ? MD5::md5file(f.get()) : std::string();
}

// Runs one intake write in whatever transaction is open; its SQLite result (SQLITE_DONE done).
int run_intake_write(sqlite3* db, const uploader::intake_write& write) {
    if (!write.insert) {
        sql_statement q(db, kDeleteRow);
        q.bind_text(1, write.path);
        return q.step();
    }
    sql_statement q(db,
                    "INSERT INTO upload_resume(file_path, session_id, token, url, ext_headers, md5) VALUES(?, "
                    "'', '', '', ?, ?);");
    q.bind_text(1, write.path);
    q.bind_text(2, write.ext_headers);
    q.bind_text(3, write.md5);
    return q.step();
}

void log_failed_intake_write(const uploader::intake_write& write, int rc) {
    // The record stays queued in memory: the file is still uploaded in this run, and its host
    // keeps its own row until the upload is done.
    log_error("file=%s could not be %s the resume database: %s\n", write.path.c_str(),
              write.insert ? "stored in" : "deleted from", sqlite3_errstr(rc));
}

// Makes each write again on its own, after the transaction holding them was lost.
void replay_intake_writes(sqlite3* db, const std::vector<uploader::intake_write>& writes) {
    for (const uploader::intake_write& write : writes) {
        const int rc = run_intake_write(db, write);
        if (rc != SQLITE_DONE) log_failed_intake_write(write, rc);
    }
}

}  // namespace

void uploader::begin_intake_batch() {
    intake_journal.clear();
    intake_batch_open = false;
    // Inside a transaction already (or without a database) the writes go where they would anyway.
    if (!db || !sqlite3_get_autocommit(db)) return;
    const int rc = exec_sql(db, "BEGIN;");
    if (rc == SQLITE_OK) {
        intake_batch_open = true;
        return;
    }
    log_error("the intake batch cannot open a transaction (%s), its rows are stored one by one\n",
              sqlite3_errstr(rc));
}

void uploader::intake_store(intake_write write) {
    if (!db) return;
    if (intake_batch_open) intake_journal.push_back(write);
    const int rc = run_intake_write(db, write);
    if (intake_batch_open && sqlite3_get_autocommit(db)) {
        // The failure rolled back the whole transaction, with the batch's writes before this one.
        log_error("the intake transaction was rolled back (%s), its rows are stored one by one\n",
                  sqlite3_errstr(rc));
        intake_batch_open = false;
        replay_intake_writes(db, intake_journal);
        intake_journal.clear();
        return;
    }
    // A statement that fails alone is undone alone: the batch's other rows stay.
    if (rc != SQLITE_DONE) log_failed_intake_write(write, rc);
}

void uploader::end_intake_batch() {
    if (intake_batch_open) {
        intake_batch_open = false;
        const int rc = exec_sql(db, "COMMIT;");
        if (rc != SQLITE_OK) {
            log_error("the intake transaction could not be committed (%s), its rows are stored one by one\n",
                      sqlite3_errstr(rc));
            if (!sqlite3_get_autocommit(db)) exec_sql(db, "ROLLBACK;");
            replay_intake_writes(db, intake_journal);
        }
    }
    intake_journal.clear();
}

file_ptr open_regular_file(const char* path) {
    struct stat st;
    return open_regular_file(path, st);
}

int uploader::open_valid_file(const char* path, file_ptr& file, file_identity& identity) {
    struct stat st;
    file_ptr f = open_regular_file(path, st);
    if (!f) {
        log_error("open file %s for upload failed\n", path ? path : "");
        return -1;
    }
    long long size = static_cast<long long>(st.st_size);
    if (size < 1 || size > kMaxFileSize) {
        log_error("file(%s) size=%d is not invalid\n", path,
                  static_cast<int>(std::min<long long>(size, INT_MAX)));
        return -2;
    }
    file = std::move(f);
    identity = identity_of(st);
    return static_cast<int>(size);
}

int uploader::check_file_valid(const char* path) {
    file_ptr file;
    file_identity identity;
    return open_valid_file(path, file, identity);
}

bool uploader::init_sqlite_db() {
    bool no_version_table;
    {
        // Finished before the DROP: an active statement keeps the table locked.
        sql_statement q(db,
                        "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='upload_version';");
        no_version_table = q.step() == SQLITE_ROW && q.column_int(0) == 0;
    }
    if (no_version_table) {
        exec_sql(db, "DROP TABLE IF EXISTS upload_resume;");
        log_info("version table is not exist, delete original database.\n");
    }
    exec_sql(db, create_version_sql);

    int major = 0, minor = 0, revision = 0;
    bool have_version = false;
    {
        sql_statement q(db, "SELECT * FROM upload_version;");
        if (q.step() == SQLITE_ROW) {
            major = q.column_int(0);
            minor = q.column_int(1);
            revision = q.column_int(2);
            have_version = true;
        }
    }
    if (have_version) {
        log_info("last version: %d.%d.%d\n", major, minor, revision);
        if (major == 1 && minor == 0) {
            exec_sql(db, "DROP TABLE upload_resume;");
        } else if (major == 1 && (minor == 1 || minor == 2)) {
            if (minor == 1) {
                exec_sql(db,
                         "CREATE TABLE temp AS SELECT file_path, session_id, token, url, ext_headers FROM "
                         "upload_resume;");
                exec_sql(db, "DROP TABLE upload_resume;");
                exec_sql(db, "ALTER TABLE temp RENAME TO upload_resume;");
            }
            exec_sql(db, "ALTER TABLE upload_resume ADD md5 VARCHAR(64) DEFAULT 'hello' NOT NULL;");
            std::vector<std::string> paths;
            {
                sql_statement q(db, "SELECT * FROM upload_resume;");
                while (q.step() == SQLITE_ROW) paths.push_back(q.column_text(0));
            }
            sql_statement update(db, "UPDATE upload_resume SET md5=? WHERE file_path=?;");
            for (const auto& path : paths) {
                // An unreadable file gets an empty digest; its row goes at the re-validation below.
                std::string digest = digest_regular_file(path.c_str());
                update.bind_text(1, digest);
                update.bind_text(2, path);
                update.step();
                update.reset();
            }
        }
    }

    exec_sql(db, "DELETE FROM upload_version;");
    {
        sql_statement q(db, "INSERT INTO upload_version(major_ver, minor_ver, revis_ver) VALUES(?, ?, ?);");
        q.bind_int(1, MAJOR_VERSION);
        q.bind_int(2, MINOR_VERSION);
        q.bind_int(3, REVISION_VERSION);
        q.step();
    }
    exec_sql(db, create_resume_sql);

    records.clear();
    std::vector<std::string> doomed;
    {
        sql_statement q(db, "SELECT * FROM upload_resume;");
        while (q.step() == SQLITE_ROW) {
            std::string path = q.column_text(0);
            std::string session_id = q.column_text(1);
            std::string token = q.column_text(2);
            std::string url = q.column_text(3);
            std::string ext_headers = q.column_text(4);
            std::string md5 = q.column_text(5);

            const int64_t opened = now_ns();
            file_ptr file;
            file_identity identity;
            int size = open_valid_file(path.c_str(), file, identity);
            if (size < 1) {
                log_error("file=%s is invalid, delete this record.\n", path.c_str());
                doomed.push_back(path);
                continue;
            }
            // Headers no request can carry would keep the record failing for ever.
            if (has_forbidden_chars(ext_headers) || !ext_headers_sendable(ext_headers)) {
                log_error("ext_headers=%s has illegal chars, delete this record.\n", ext_headers.c_str());
                doomed.push_back(path);
                continue;
            }
            std::string digest = digest_content(file.get());
            if (digest != md5) {
                // The file changed since it was queued: its session no longer fits the content.
                sql_statement update(
                    db, "UPDATE upload_resume SET session_id='', token='', url='', md5=? WHERE file_path=?;");
                update.bind_text(1, digest);
                update.bind_text(2, path);
                update.step();
                session_id.clear();
                token.clear();
                url.clear();
                md5 = digest;
            }
            // A stored session is outside input like a fresh credential: the same checks, all
            // three parts or none. One that fails them is dropped and the file starts fresh.
            const bool no_session = session_id.empty() && token.empty() && url.empty();
            if (!no_session && (!session_value_usable(session_id) || !session_value_usable(token) ||
                                !session_url_usable(url))) {
                log_error("file=%s has a stored session that cannot be used, it starts fresh\n", path.c_str());
                sql_statement update(db, "UPDATE upload_resume SET session_id='', token='', url='' WHERE file_path=?;");
                update.bind_text(1, path);
                update.step();
                session_id.clear();
                token.clear();
                url.clear();
            }
            // Session id and token are credentials and stay out of the log.
            log_info("continue to upload, file_path=%s, upload_url=%s, ext_headers=%s, md5=%s\n",
                     path.c_str(), url.c_str(), ext_headers.c_str(), md5.c_str());
            records.push_back(make_record(path, session_id, token, url, ext_headers, md5, size));
            if (!digest.empty()) {
                records.back().digested = settled_identity(identity, opened, identity_settle_ns);
                records.back().content_identity = identity;
            }
        }
    }
    for (const auto& path : doomed) delete_record(path.c_str());
    return true;
}

std::string uploader::digest_content(FILE* file) {
    ++files_digested;
    return MD5::md5file(file);
}

void uploader::reset_record(resume_record* record) {
    if (!record) return;
    sql_statement q(db, "UPDATE upload_resume SET session_id='', token='', url='' WHERE file_path=?;");
    q.bind_text(1, record->file_path);
    q.step();
    record->session_id.clear();
    record->token.clear();
    record->url.clear();
    record->offset = 0;
    record->held_high = 0;
}

int uploader::delete_record(const char* path) {
    sql_statement q(db, kDeleteRow);
    q.bind_text(1, path ? std::string(path) : std::string());
    q.step();
    return q.finalize();
}

int uploader::admit_request(const char* path, std::map<std::string, std::string>& headers, bool& replaced) {
    replaced = false;
    const int64_t opened = now_ns();
    file_ptr file;
    file_identity identity;
    auto same = path ? records.find(path) : records.end();
    if (same != records.end() && same->digested.known()) {
        // The file as it was digested last time: its content is the one queued, so it is not
        // opened, let alone read, again.
        struct stat st;
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && identity_of(st) == same->digested) return 0;
    }
    int size = open_valid_file(path, file, identity);
    if (size < 1) same = records.end();
    if (same != records.end() && same->digested.known() && same->digested == identity) return 0;
    std::string digest = size >= 1 ? digest_content(file.get()) : std::string();
    if (digest.empty()) {
        log_error("file=%s is invalid, return failure.\n", path ? path : "");
        return -3;
    }
    if (same != records.end()) {
        if (same->md5 == digest) {
            same->digested = settled_identity(identity, opened, identity_settle_ns);
            same->content_identity = identity;
            return 0;
        }
        intake_store({false, path, {}, {}});
        records.erase(same);
        replaced = true;
    }
    const auto quiet_until = replaced ? std::chrono::steady_clock::now() + change_quiet
                                      : std::chrono::steady_clock::time_point{};
    std::string json = headers_to_json(headers);
    intake_store({true, path, json, digest});
    records.push_back(make_record(path, "", "", "", std::move(json), std::move(digest), size));
    records.back().digested = settled_identity(identity, opened, identity_settle_ns);
    records.back().content_identity = identity;
    records.back().quiet_until = quiet_until;
    return 0;
}

int uploader::redigest_record(resume_record* record, FILE* file, bool drop_session, bool& restarted) {
    restarted = false;
    const int64_t opened = now_ns();
    struct stat st;
    if (!record || !file || fstat(fileno(file), &st) != 0 || fseek(file, 0, SEEK_SET) != 0) {
        log_error("file=%s cannot be read again, upload failed\n", record ? record->file_path.c_str() : "");
        return -1;
    }
    const long long size = static_cast<long long>(st.st_size);
    if (size < 1 || size > kMaxFileSize) {
        log_error("file(%s) size=%d is not invalid\n", record->file_path.c_str(),
                  static_cast<int>(std::min<long long>(size, INT_MAX)));
        return -1;
    }
    const file_identity identity = identity_of(st);
    const std::string digest = digest_content(file);
    if (digest.empty()) {
        log_error("file=%s cannot be read again, upload failed\n", record->file_path.c_str());
        return -1;
    }
    record->digested = settled_identity(identity, opened, identity_settle_ns);
    record->content_identity = identity;
    if (!drop_session && digest == record->md5 && size == record->file_size) return 0;

    log_error("file=%s is not the content digested for its upload, it starts over with md5=%s\n",
              record->file_path.c_str(), digest.c_str());
    reset_record(record);
    {
        sql_statement q(db, "UPDATE upload_resume SET md5=? WHERE file_path=?;");
        q.bind_text(1, digest);
        q.bind_text(2, record->file_path);
        q.step();
    }
    record->md5 = digest;
    record->file_size = static_cast<int32_t>(size);
    record->chunk_acked = false;
    record->sent_digest.reset();
    restarted = true;
    return 0;
}

bool opened_file_identity(FILE* file, file_identity& identity) {
    struct stat st;
    if (!file || fstat(fileno(file), &st) != 0) return false;
    identity = identity_of(st);
    return true;
}

void uploader::carry_out_cancel(const char* path) {
    if (!path) return;
    intake_store({false, path, {}, {}});
    auto it = records.find(path);
    if (it != records.end()) records.erase(it);
}
