/*
 * Tests of the upload engine's resume store, which keeps queued uploads both in an SQLite table
 * and in an in-memory record queue. The tests cover several things: how start-up migrates older
 * table layouts; how it rechecks stored rows against the files on disk and drops or resets bad
 * ones; how offers are admitted, replaced or refused; how change detection by file identity avoids
 * reading unchanged files again; and how an inbox of offers and cancels is taken in by batches,
 * each stored in one transaction. Some tests drive the process-wide engine through an
 * `engine_session`, which is started with `init` and ended with `destroy` before its database and
 * logs are read. Others build a private `uploader` over a database file with `local_store` and
 * call its store methods directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core_test_support.h"
#include "md5.h"

using coretest::db_row;
using coretest::engine_session;
using coretest::make_file;
using coretest::read_rows;
using coretest::read_version;
using coretest::run_sql;

namespace {

// The table layout of version 1.3 with no version row, so each test appends the version INSERT it
// needs; tests that queue rows directly start from this layout.
const char kCreate13[] =
    "CREATE TABLE upload_version(major_ver INT NOT NULL,minor_ver INT NOT NULL,revis_ver INT NOT NULL);"
    "CREATE TABLE upload_resume(file_path VARCHAR(64) PRIMARY KEY,session_id VARCHAR(32),token VARCHAR(256),"
    "url VARCHAR(128),ext_headers VARCHAR(1024) NOT NULL,md5 VARCHAR(64) NOT NULL);";

// Builds an SQL string literal by doubling each single quote and wrapping the result in quotes,
// for example it's becomes 'it''s', so test paths and headers holding quotes stay one literal.
std::string sql_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // Each quote is emitted twice: this extra copy here and the original on the next line.
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Builds one INSERT for the resume table from a row. Passing with_md5 false leaves out the digest
// value, which is needed for older layouts whose table has only five columns.
std::string insert_row(const db_row& r, bool with_md5 = true) {
    return "INSERT INTO upload_resume VALUES(" + sql_quote(r.file_path) + "," + sql_quote(r.session_id) +
           "," + sql_quote(r.token) + "," + sql_quote(r.url) + "," + sql_quote(r.ext_headers) +
           (with_md5 ? "," + sql_quote(r.md5) : std::string()) + ");";
}

// A local engine object over a database file, with no worker and no configuration.
struct local_store {
    // The engine object under test; its database handle is opened by the constructor below and
    // nothing else about it is configured.
    uploader u;
    // Opens (or creates) the database file, then lets the engine create or migrate its tables and
    // load any stored rows into memory.
    explicit local_store(const std::string& path) {
        sqlite3_open(path.c_str(), &u.db);
        u.init_sqlite_db();
    }
    // Closes the handle and clears the member, so the engine object is left holding no closed
    // handle when it is destroyed.
    ~local_store() {
        sqlite3_close(u.db);
        u.db = nullptr;
    }
};

// The accepted size range is 1 to 536870911 bytes: a valid file returns its own size, an
// out-of-range size returns -2, and a path that is missing or is a directory returns -1.
TEST(ResumeStore, FileValidityBounds) {
    testsupport::TempDir dir;
    // Creates an empty file and extends it with truncate, so even the largest case costs no
    // written bytes.
    auto sized = [&](const char* name, off_t size) {
        std::string p = dir.file(name);
        EXPECT_TRUE(testsupport::write_file(p, ""));
        EXPECT_EQ(truncate(p.c_str(), size), 0);
        return p;
    };
    EXPECT_EQ(uploader::check_file_valid(sized("one", 1).c_str()), 1);
    EXPECT_EQ(uploader::check_file_valid(sized("max", 536870911).c_str()), 536870911);
    // One byte past the largest accepted size is refused with the same code as an empty file.
    EXPECT_EQ(uploader::check_file_valid(sized("over", 536870912).c_str()), -2);
    EXPECT_EQ(uploader::check_file_valid(sized("empty", 0).c_str()), -2);
    // A missing path and a directory both give -1, which is distinct from the -2 given for a bad
    // size.
    EXPECT_EQ(uploader::check_file_valid(dir.file("missing").c_str()), -1);
    EXPECT_EQ(uploader::check_file_valid(dir.path().c_str()), -1);
}

// One older database layout to migrate, and what start-up must leave behind.
struct migration_case {
    const char* name;
    std::string setup;  // builds the old layout; "%ROW%" marks where the queued row goes
    // False for layouts whose resume table has no md5 column, so the queued rows are inserted with
    // five values.
    bool with_md5_column;
    // Whether the queued rows remain after migration. In the two cases where this is false, both
    // the table and the in-memory queue must end up empty.
    bool rows_survive;
    // The text the info log must begin with; the check uses rfind at position 0, which is a prefix
    // test.
    const char* logged;
};

// For each layout, two files are queued (3000 bytes of 'a', and 10 bytes of 'b' with no session),
// start-up is run, and the test checks that the version reads 1.3.0 and that the rows are kept or
// dropped as the case demands.
TEST(ResumeStore, StartUpMigratesEveryOlderLayout) {
    const migration_case cases[] = {
        {"no version table",
         "CREATE TABLE upload_resume(file_path VARCHAR(64) PRIMARY KEY,session_id VARCHAR(32),token "
         "VARCHAR(256),url VARCHAR(128),ext_headers VARCHAR(1024) NOT NULL,md5 VARCHAR(64) NOT NULL);",
         true, false, "version table is not exist, delete original database.\n"},
        {"1.0",
         "CREATE TABLE upload_version(major_ver INT NOT NULL,minor_ver INT NOT NULL,revis_ver INT NOT NULL);"
         "INSERT INTO upload_version VALUES(1,0,4);"
         "CREATE TABLE upload_resume(file_path VARCHAR(64) PRIMARY KEY,session_id VARCHAR(32),token "
         "VARCHAR(256),url VARCHAR(128),ext_headers VARCHAR(1024) NOT NULL);",
         false, false, "last version: 1.0.4\n"},
        {"1.1",
         "CREATE TABLE upload_version(major_ver INT NOT NULL,minor_ver INT NOT NULL,revis_ver INT NOT NULL);"
         "INSERT INTO upload_version VALUES(1,1,0);"
         "CREATE TABLE upload_resume(file_path VARCHAR(64) PRIMARY KEY,session_id VARCHAR(32),token "
         "VARCHAR(256),url VARCHAR(128),ext_headers VARCHAR(1024) NOT NULL,file_offset INT DEFAULT 0);",
         false, true, "last version: 1.1.0\n"},
        {"1.2",
         "CREATE TABLE upload_version(major_ver INT NOT NULL,minor_ver INT NOT NULL,revis_ver INT NOT NULL);"
         "INSERT INTO upload_version VALUES(1,2,0);"
         "CREATE TABLE upload_resume(file_path VARCHAR(64) PRIMARY KEY,session_id VARCHAR(32),token "
         "VARCHAR(256),url VARCHAR(128),ext_headers VARCHAR(1024) NOT NULL);",
         false, true, "last version: 1.2.0\n"},
        {"1.3.0", std::string(kCreate13) + "INSERT INTO upload_version VALUES(1,3,0);", true, true,
         "last version: 1.3.0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session per case, so each layout starts from an empty data directory and
        // database.
        engine_session s;
        std::string a = make_file(s.data, "a.log", 3000, 'a');
        std::string b = make_file(s.data, "b.log", 10, 'b');
        const std::string digest_a = MD5::md5file(a.c_str());
        const std::string digest_b = MD5::md5file(b.c_str());
        // The old layout is written before start-up, so the engine meets it exactly as a previous
        // run would have left it.
        run_sql(s.db_path(), c.setup);
        db_row ra{a, "sess-a", "tok-a", "http://10.0.0.1:23620/upload", "{\"X-Key-Biz\":\"log\"}", digest_a};
        db_row rb{b, "", "", "", "{\"X-Key-Biz\":\"crash\"}", digest_b};
        // Digests are computed from the real files, so in layouts that keep an md5 column the
        // stored digest already matches the file.
        std::string rows = insert_row(ra, c.with_md5_column) + insert_row(rb, c.with_md5_column);
        // The 1.1 layout has a sixth column, file_offset, in place of md5, so its rows are built
        // by hand with offsets 77 and 0 instead of digests.
        if (std::string(c.name) == "1.1") {
            rows = "INSERT INTO upload_resume VALUES(" + sql_quote(a) +
                   ",'sess-a','tok-a','http://10.0.0.1:23620/upload','{\"X-Key-Biz\":\"log\"}',77);"
                   "INSERT INTO upload_resume VALUES(" +
                   sql_quote(b) + ",'','','','{\"X-Key-Biz\":\"crash\"}',0);";
        }
        run_sql(s.db_path(), rows);

        // Start-up must succeed for every layout; the engine is stopped before its database and
        // logs are read.
        ASSERT_TRUE(s.init());
        s.destroy();
        EXPECT_EQ(read_version(s.db_path()), "1.3.0");
        // The message is streamed after a failed check, so a mismatch shows the whole info log.
        EXPECT_EQ(s.info_log().rfind(c.logged, 0), 0u) << s.info_log();
        auto stored = read_rows(s.db_path());
        // For the no-version-table and 1.0 cases, the database is rebuilt, so neither the table
        // nor the engine's queue may keep a row.
        if (!c.rows_survive) {
            EXPECT_TRUE(stored.empty());
            EXPECT_TRUE(g_uploader.records.empty());
            continue;
        }
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(stored[0].file_path, a);
        EXPECT_EQ(stored[0].session_id, "sess-a");
        EXPECT_EQ(stored[0].token, "tok-a");
        EXPECT_EQ(stored[0].url, "http://10.0.0.1:23620/upload");
        EXPECT_EQ(stored[0].md5, digest_a);
        EXPECT_EQ(stored[1].md5, digest_b);

        ASSERT_EQ(g_uploader.records.size(), 2u);
        const resume_record& r = g_uploader.records.front();
        EXPECT_EQ(r.file_path, a);
        EXPECT_EQ(r.session_id, "sess-a");
        EXPECT_EQ(r.token, "tok-a");
        EXPECT_EQ(r.url, "http://10.0.0.1:23620/upload");
        EXPECT_EQ(r.ext_headers, "{\"X-Key-Biz\":\"log\"}");
        EXPECT_EQ(r.md5, digest_a);
        // The size comes from the file on disk: none of the old layouts stores a size, and a.log
        // was made 3000 bytes long.
        EXPECT_EQ(r.file_size, 3000);
        EXPECT_EQ(g_uploader.records.back().file_path, b);
    }
}

// Layout 1.2 has no md5 column, so start-up must compute a digest for each row. The row whose file
// never existed cannot be digested and must be deleted with an error logged, while the other row
// is kept with its session and a fresh digest.
TEST(ResumeStore, MigrationBackfillOfAGoneFileEndsInItsDeletion) {
    engine_session s;
    std::string kept = make_file(s.data, "kept.log", 20, 'k');
    std::string gone = s.data.file("gone.log");
    // Both rows are inserted without a digest value, because this layout has only five columns.
    run_sql(
        s.db_path(),
        "CREATE TABLE upload_version(major_ver INT NOT NULL,minor_ver INT NOT NULL,revis_ver INT NOT NULL);"
        "INSERT INTO upload_version VALUES(1,2,0);"
        "CREATE TABLE upload_resume(file_path VARCHAR(64) PRIMARY KEY,session_id VARCHAR(32),token "
        "VARCHAR(256),url VARCHAR(128),ext_headers VARCHAR(1024) NOT NULL);" +
            insert_row({gone, "s1", "t1", "http://h/upload", "{\"X-Key-Biz\":\"log\"}", ""}, false) +
            insert_row({kept, "s2", "t2", "http://h/upload", "{\"X-Key-Biz\":\"log\"}", ""}, false));

    ASSERT_TRUE(s.init());
    s.destroy();

    auto rows = read_rows(s.db_path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].file_path, kept);
    EXPECT_EQ(rows[0].session_id, "s2");
    // The back-filled digest must be the digest of the file as it is now.
    EXPECT_EQ(rows[0].md5, MD5::md5file(kept.c_str()));
    ASSERT_EQ(g_uploader.records.size(), 1u);
    EXPECT_EQ(g_uploader.records.front().session_id, "s2");
    // The deletion is reported in the error log under the path of the missing file.
    EXPECT_NE(s.error_log().find("file=" + gone + " is invalid, delete this record.\n"), std::string::npos);
}

// Another connection keeps a read statement open on the same file for about one second while
// start-up runs its migration writes; start-up must still report success, leave no transaction
// open, and let a later offer be stored.
TEST(ResumeStore, StartUpCommitsDespiteAReaderHoldingTheDatabase) {
    engine_session s;
    // An unrelated table with two rows gives the reader something to step through, while the
    // resume tables are still absent.
    run_sql(s.db_path(), "CREATE TABLE other(a); INSERT INTO other VALUES(1),(2);");
    sqlite3* reader = nullptr;
    // A second, independent connection, so its lock is seen by the engine's connection as a lock
    // held by another user of the file.
    ASSERT_EQ(sqlite3_open(s.db_path().c_str(), &reader), SQLITE_OK);
    sqlite3_stmt* read = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT * FROM other;", -1, &read, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);  // holds a shared lock until finalized
    // Finalizing the statement after one second drops the reader's lock while init may still be
    // trying to commit.
    std::thread release([read] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        sqlite3_finalize(read);
    });
    // init is called on this thread while the release thread runs; both are joined or closed
    // before any result is asserted, so a failed assert leaves no thread running.
    const bool started = s.init();
    release.join();
    sqlite3_close(reader);
    // The assert waits until the thread is joined and the reader is closed, so that a failure here
    // still cleans up both.
    ASSERT_TRUE(started);
    // The start-up transaction is over, so later writes are committed one by one.
    EXPECT_NE(sqlite3_get_autocommit(g_uploader.db), 0);
    std::string a = make_file(s.data, "a.log", 10);
    std::map<std::string, std::string> h{{"X-Key-Biz", "log"}, {"X-Key-Uid", "1"}};
    // The offer goes through the running engine and must end up as a row once the engine is
    // stopped.
    ASSERT_EQ(coretest::offer(a.c_str(), h), 0);
    s.destroy();

    EXPECT_EQ(read_version(s.db_path()), "1.3.0");
    auto rows = read_rows(s.db_path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].file_path, a);
}

// Start-up rechecks each stored row. Rows for a missing file, an empty file, or headers with
// characters no request can carry are deleted and logged. A row whose digest no longer matches its
// file is kept but starts over without a session, and a fully matching row is kept unchanged.
TEST(ResumeStore, StartUpRevalidatesStoredRecords) {
    engine_session s;
    std::string gone = s.data.file("gone.log");
    // A zero-length file exists but fails the size check, so it is deleted with a size message
    // rather than an open failure.
    std::string emptied = make_file(s.data, "emptied.log", 0);
    std::string lf = make_file(s.data, "lf.log", 4);
    std::string cr = make_file(s.data, "cr.log", 4);
    std::string esc_n = make_file(s.data, "esc_n.log", 4);
    std::string esc_r = make_file(s.data, "esc_r.log", 4);
    std::string changed = make_file(s.data, "changed.log", 4, 'n');
    std::string kept = make_file(s.data, "kept.log", 4, 'k');
    const std::string ok_headers = "{\"X-Key-Biz\":\"log\"}";
    run_sql(s.db_path(), std::string(kCreate13) + "INSERT INTO upload_version VALUES(1,3,0);");
    std::string sql;
    // Its digest "x" can never match, but the missing file is what decides: the row is dropped as
    // invalid and not reset.
    sql += insert_row({gone, "s1", "t1", "u1", ok_headers, "x"});
    sql += insert_row({emptied, "s2", "t2", "u2", ok_headers, MD5::md5("")});
    // This C++ string holds a real line feed inside the JSON value, and the next row holds a real
    // carriage return.
    sql += insert_row({lf, "", "", "", "{\"X-A\":\"a\nb\"}", MD5::md5file(lf.c_str())});
    sql += insert_row({cr, "", "", "", "{\"X-A\":\"a\rb\"}", MD5::md5file(cr.c_str())});
    // The stored JSON text holds an escaped backslash followed by n; the test expects this row
    // dropped too.
    sql += insert_row({esc_n, "", "", "", "{\"X-A\":\"C:\\\\new\"}", MD5::md5file(esc_n.c_str())});
    // The stored JSON holds the escape for a carriage return, so the decoded value ends in that
    // character.
    sql += insert_row({esc_r, "", "", "", "{\"X-A\":\"a\\r\"}", MD5::md5file(esc_r.c_str())});
    // The digest is of other text, so the file no longer matches its record; the record must be
    // reset rather than deleted.
    sql += insert_row({changed, "s3", "t3", "http://h/upload", ok_headers, MD5::md5("old content")});
    sql += insert_row({kept, "s4", "t4", "http://h/upload", ok_headers, MD5::md5file(kept.c_str())});
    run_sql(s.db_path(), sql);

    // Start-up must still succeed when most of the stored rows are rejected.
    ASSERT_TRUE(s.init());
    s.destroy();

    auto rows = read_rows(s.db_path());
    // Only the changed and the matching rows survive, in the order they were inserted.
    ASSERT_EQ(rows.size(), 2u);
    // A reset clears the session, token and url and stores the digest of the file's current
    // content.
    EXPECT_EQ(rows[0].file_path, changed);
    EXPECT_EQ(rows[0].session_id, "");
    EXPECT_EQ(rows[0].token, "");
    EXPECT_EQ(rows[0].url, "");
    EXPECT_EQ(rows[0].md5, MD5::md5file(changed.c_str()));
    EXPECT_EQ(rows[1].file_path, kept);
    EXPECT_EQ(rows[1].session_id, "s4");

    ASSERT_EQ(g_uploader.records.size(), 2u);
    const resume_record& c = g_uploader.records.front();
    EXPECT_EQ(c.file_path, changed);
    EXPECT_TRUE(c.session_id.empty() && c.token.empty() && c.url.empty());
    EXPECT_EQ(c.md5, rows[0].md5);
    EXPECT_EQ(g_uploader.records.back().token, "t4");

    const std::string err = s.error_log();
    EXPECT_NE(err.find("open file " + gone + " for upload failed\n"), std::string::npos);
    EXPECT_NE(err.find("file=" + gone + " is invalid, delete this record.\n"), std::string::npos);
    // The wording of the size message is checked exactly as the engine logs it.
    EXPECT_NE(err.find("file(" + emptied + ") size=0 is not invalid\n"), std::string::npos);
    EXPECT_NE(err.find("file=" + emptied + " is invalid, delete this record.\n"), std::string::npos);
    EXPECT_NE(err.find("ext_headers={\"X-A\":\"C:\\\\new\"} has illegal chars, delete this record.\n"),
              std::string::npos);
    EXPECT_NE(err.find("ext_headers={\"X-A\":\"a\\r\"} has illegal chars, delete this record.\n"),
              std::string::npos);
    EXPECT_NE(err.find("ext_headers={\"X-A\":\"a\nb\"} has illegal chars, delete this record.\n"),
              std::string::npos);
}

// The start-up logs may name a row's path, url, headers and digest, but never its session or token
// values, nor even those two field names, whether the row is resumed or reset.
TEST(ResumeStore, StartUpLogNamesNoSessionOrToken) {
    engine_session s;
    std::string f = make_file(s.data, "f.log", 8);
    std::string changed = make_file(s.data, "changed.log", 8);
    // The second row has a stale digest, so it takes the reset path, and its secrets must not
    // appear in that path's log lines either.
    run_sql(s.db_path(), std::string(kCreate13) + "INSERT INTO upload_version VALUES(1,3,0);" +
                             insert_row({f, "SESSION-SECRET-1", "TOKEN-SECRET-1", "http://h:1/upload",
                                         "{\"X-Key-Biz\":\"log\"}", MD5::md5file(f.c_str())}) +
                             insert_row({changed, "SESSION-SECRET-2", "TOKEN-SECRET-2", "http://h:1/upload",
                                         "{\"X-Key-Biz\":\"log\"}", "stale"}));
    ASSERT_TRUE(s.init());
    s.destroy();
    const std::string info = s.info_log();
    EXPECT_NE(info.find("continue to upload, file_path=" + f +
                        ", upload_url=http://h:1/upload, ext_headers={\"X-Key-Biz\":\"log\"}, md5=" +
                        MD5::md5file(f.c_str()) + "\n"),
              std::string::npos)
        << info;
    // Both the info log and the error log are searched, so that neither path can leak a value.
    for (const std::string& log : {info, s.error_log()}) {
        EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
        EXPECT_EQ(log.find("session_id"), std::string::npos) << log;
        EXPECT_EQ(log.find("token"), std::string::npos) << log;
    }
}

// admit_request returns 0 and reports replaced as false for a new path or a file that has not
// changed, and as true when the file's content differs from the queued digest. A path that cannot
// be opened gives -3 and leaves both queue and table untouched.
TEST(ResumeStore, AdmittingTheSameFileTwiceAndAfterItChanged) {
    testsupport::TempDir dir;
    local_store st(dir.file("upload.db"));
    std::string a = make_file(dir, "a.log", 100, 'a');
    std::string b = make_file(dir, "b.log", 50, 'b');
    // The value holds quotes and a trailing backslash, to check that both are escaped when the
    // headers are stored as JSON.
    std::map<std::string, std::string> h{{"X-Key-Biz", "log"}, {"X-Q", "say \"hi\"\\"}};
    bool replaced = true;

    EXPECT_EQ(st.u.admit_request(a.c_str(), h, replaced), 0);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(st.u.admit_request(b.c_str(), h, replaced), 0);
    std::map<std::string, std::string> other{{"X-Key-Biz", "other"}};
    EXPECT_EQ(st.u.admit_request(a.c_str(), other, replaced), 0);  // unchanged: nothing applied
    EXPECT_FALSE(replaced);
    auto rows = read_rows(dir.file("upload.db"));
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(st.u.records.size(), 2u);
    EXPECT_EQ(rows[0].ext_headers, "{\"X-Key-Biz\":\"log\",\"X-Q\":\"say \\\"hi\\\"\\\\\"}");
    EXPECT_EQ(st.u.records.front().ext_headers, rows[0].ext_headers);
    EXPECT_EQ(st.u.records.front().md5, MD5::md5file(a.c_str()));
    EXPECT_EQ(st.u.records.front().file_size, 100);
    EXPECT_EQ(st.u.records.front().wait_ticks, 10);  // due at the next pass
    EXPECT_EQ(st.u.records.front().retry_ticks, 10);

    // a.log is rewritten with 120 bytes of 'c', so its size and content both differ from the
    // queued record.
    make_file(dir, "a.log", 120, 'c');
    EXPECT_EQ(st.u.admit_request(a.c_str(), other, replaced), 0);
    EXPECT_TRUE(replaced);
    rows = read_rows(dir.file("upload.db"));
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(st.u.records.size(), 2u);
    // The replacement goes to the end of the queue, as a fresh record.
    EXPECT_EQ(st.u.records.front().file_path, b);
    const resume_record& r = st.u.records.back();
    EXPECT_EQ(r.file_path, a);
    EXPECT_EQ(r.md5, MD5::md5file(a.c_str()));
    EXPECT_EQ(r.file_size, 120);
    EXPECT_EQ(r.ext_headers, "{\"X-Key-Biz\":\"other\"}");
    for (const auto& row : rows)
        if (row.file_path == a) EXPECT_EQ(row.md5, r.md5);

    // A missing file is refused before anything is stored, and replaced is set to false even
    // though it was true from the call before.
    EXPECT_EQ(st.u.admit_request(dir.file("missing").c_str(), h, replaced), -3);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(st.u.records.size(), 2u);
    EXPECT_EQ(read_rows(dir.file("upload.db")).size(), 2u);
}

// Cancelling an unknown path changes nothing; cancelling a queued path removes it from memory and
// from the table. reset_record clears the session, token, url and offset but leaves chunk_acked
// alone, and delete_record removes the row.
TEST(ResumeStore, CancelResetAndDelete) {
    testsupport::TempDir dir;
    local_store st(dir.file("upload.db"));
    std::string a = make_file(dir, "a.log", 10, 'a');
    std::string b = make_file(dir, "b.log", 10, 'b');
    std::map<std::string, std::string> h{{"X-Key-Biz", "log"}};
    bool replaced;
    ASSERT_EQ(st.u.admit_request(a.c_str(), h, replaced), 0);
    ASSERT_EQ(st.u.admit_request(b.c_str(), h, replaced), 0);

    // A cancel for a path that was never queued is ignored rather than reported.
    st.u.carry_out_cancel(dir.file("unknown").c_str());
    EXPECT_EQ(st.u.records.size(), 2u);
    EXPECT_EQ(read_rows(dir.file("upload.db")).size(), 2u);

    st.u.carry_out_cancel(a.c_str());
    ASSERT_EQ(st.u.records.size(), 1u);
    EXPECT_EQ(st.u.records.front().file_path, b);
    auto rows = read_rows(dir.file("upload.db"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].file_path, b);

    // Both the row and the in-memory record are given a session, so the reset can be seen in each.
    run_sql(dir.file("upload.db"), "UPDATE upload_resume SET session_id='s', token='t', url='u';");
    resume_record& r = st.u.records.front();
    r.session_id = "s";
    r.token = "t";
    r.url = "u";
    r.offset = 4096;
    r.chunk_acked = true;
    // The record is passed by address, so the reset changes the queued record itself and its row.
    st.u.reset_record(&r);
    EXPECT_TRUE(r.session_id.empty() && r.token.empty() && r.url.empty());
    EXPECT_EQ(r.offset, 0u);
    // The acknowledgement flag keeps the true value set above; the reset does not touch it.
    EXPECT_TRUE(r.chunk_acked);
    rows = read_rows(dir.file("upload.db"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].session_id.empty() && rows[0].token.empty() && rows[0].url.empty());
    EXPECT_EQ(rows[0].md5, r.md5);

    // Only the row is checked; the in-memory record is left as it was.
    EXPECT_EQ(st.u.delete_record(b.c_str()), SQLITE_OK);
    EXPECT_TRUE(read_rows(dir.file("upload.db")).empty());
}

// A row written by one engine object and given a session by hand must come back in a new object
// with its session and url, a zero offset, no acknowledgement, both tick counters at 10, and its
// size read from disk.
TEST(ResumeStore, ReloadedRecordStartsDueAtOffsetZero) {
    testsupport::TempDir dir;
    std::string a = make_file(dir, "a.log", 3000);
    {
        local_store st(dir.file("upload.db"));
        std::map<std::string, std::string> h{{"X-Key-Biz", "log"}};
        bool replaced;
        ASSERT_EQ(st.u.admit_request(a.c_str(), h, replaced), 0);
    }
    // The first store has been destroyed by now, so the UPDATE is not competing with its open
    // connection.
    run_sql(dir.file("upload.db"),
            "UPDATE upload_resume SET session_id='s', token='t', url='http://h/upload';");
    // Constructing the second store runs the load path on the existing table.
    local_store st(dir.file("upload.db"));
    ASSERT_EQ(st.u.records.size(), 1u);
    const resume_record& r = st.u.records.front();
    EXPECT_EQ(r.session_id, "s");
    EXPECT_EQ(r.url, "http://h/upload");
    // The offset always starts at zero on reload, because the table keeps none.
    EXPECT_EQ(r.offset, 0u);
    EXPECT_FALSE(r.chunk_acked);
    EXPECT_EQ(r.wait_ticks, 10);
    EXPECT_EQ(r.retry_ticks, 10);
    // The size, 3000 bytes, comes from the file, not from the table.
    EXPECT_EQ(r.file_size, 3000);
}

// A file name holding a quote and SQL statement text must be stored and deleted as a plain value,
// leaving exactly one row and then none.
TEST(ResumeStore, PathsWithQuotesAreData) {
    testsupport::TempDir dir;
    local_store st(dir.file("upload.db"));
    // The name ends in .log, so it is a regular file name in the temporary directory.
    std::string odd = make_file(dir, "x'); DROP TABLE upload_resume;--.log", 5);
    std::map<std::string, std::string> h{{"X-Key-Biz", "log"}};
    bool replaced;
    ASSERT_EQ(st.u.admit_request(odd.c_str(), h, replaced), 0);
    auto rows = read_rows(dir.file("upload.db"));
    ASSERT_EQ(rows.size(), 1u);
    // The stored path must equal the name byte for byte, quote included.
    EXPECT_EQ(rows[0].file_path, odd);
    // The cancel must delete the row matched by this same path.
    st.u.carry_out_cancel(odd.c_str());
    EXPECT_TRUE(read_rows(dir.file("upload.db")).empty());
}

// With no database handle, start-up still reports success, and offers and cancels still work on
// the in-memory queue.
TEST(ResumeStore, StoreWithoutADatabaseStillKeepsTheQueueInMemory) {
    testsupport::TempDir dir;
    uploader u;  // no database handle: statements have no effect
    // The handle was never opened, so there is no schema and no migration to run.
    EXPECT_TRUE(u.init_sqlite_db());
    std::string a = make_file(dir, "a.log", 10);
    std::map<std::string, std::string> h{{"X-Key-Biz", "log"}};
    bool replaced;
    EXPECT_EQ(u.admit_request(a.c_str(), h, replaced), 0);
    EXPECT_EQ(u.records.size(), 1u);
    u.carry_out_cancel(a.c_str());
    EXPECT_TRUE(u.records.empty());
}

// Runs `call` on a thread of its own. A call still running after 10 s is blocked on the FIFO: that
// is a failure, and writers open the FIFO until the call returns, so that the test can end.
template <typename F>
auto bounded_call(F call, const std::string& fifo) -> decltype(call()) {
    // The call runs on its own thread, so the test thread can time it and, if needed, release it.
    auto answer = std::async(std::launch::async, call);
    // Ten seconds is the failure threshold; a call that finishes before then returns its result
    // without any FIFO activity.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on " << fifo;
        // The future's destructor would wait for the call to finish, so the loop must keep
        // releasing the FIFO until the call has returned.
        while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            // A non-blocking open for writing fails while no reader has the FIFO open, and
            // succeeds once one is waiting, which lets that reader's open return.
            int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) close(writer);
        }
    }
    // The value is taken only once the call has finished, whether it finished in time or was
    // released.
    return answer.get();
}

// A unix socket bound at `path`; closed (the path stays) when the holder goes.
struct bound_socket {
    // Stays -1 if the path is too long or socket or bind fails, which the test asserts against.
    int fd = -1;
    // Creates a stream socket and binds it, which leaves a socket file at the path.
    explicit bound_socket(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path must also hold the terminating NUL, so a path of its full length or longer is
        // not bound.
        if (path.size() >= sizeof(addr.sun_path)) return;
        // The copy includes the NUL that ends the string.
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // A socket that failed to bind is closed at once, so fd is either a bound socket or -1.
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~bound_socket() {
        if (fd >= 0) close(fd);
    }
};

// For a FIFO without a writer, a socket, a character device, a directory and a link to the FIFO,
// validation must give -1 and admission must give -3, leaving replaced false. Each call must also
// finish without blocking, which bounded_call checks against the FIFO.
TEST(ResumeStore, OnlyRegularFilesAreValidAndNoneIsOpenedForABlockingRead) {
    testsupport::TempDir dir;
    const std::string fifo = dir.file("fifo");
    // No process ever opens this FIFO for writing, so any blocking open of it for reading would
    // hang until bounded_call opens it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string sock = dir.file("sock");
    bound_socket bound(sock);
    ASSERT_GE(bound.fd, 0);
    const std::string link = dir.file("link");
    // The link points at the FIFO, so following it would also meet the FIFO.
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    const std::string subdir = dir.file("sub");
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
    struct kind_case {
        const char* name;
        std::string path;
    };
    // /dev/null is used as the character device because it exists on any POSIX system.
    const kind_case cases[] = {
        {"FIFO without a writer", fifo}, {"socket", sock},         {"character device", "/dev/null"},
        {"directory", subdir},           {"link to a FIFO", link},
    };
    local_store st(dir.file("upload.db"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.path;
        // A blocked validation is reported as a failure after ten seconds and then released
        // through the FIFO.
        EXPECT_EQ(bounded_call([&] { return uploader::check_file_valid(path.c_str()); }, fifo), -1);
        std::map<std::string, std::string> h{{"X-Key-Biz", "log"}};
        bool replaced = true;
        // Admission of each kind must be refused without storing anything.
        EXPECT_EQ(bounded_call([&] { return st.u.admit_request(path.c_str(), h, replaced); }, fifo), -3);
        EXPECT_FALSE(replaced);
    }
    EXPECT_TRUE(st.u.records.empty());
    EXPECT_TRUE(read_rows(dir.file("upload.db")).empty());
}

// A stored row naming a FIFO must be deleted at start-up, and its check must not block, while the
// row of a regular file is kept.
TEST(ResumeStore, StartUpDropsStoredRowsOfNonRegularFiles) {
    // Layout 1.2 so that the digest back-fill meets the FIFO too.
    engine_session s;
    const std::string fifo = s.data.file("queued.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string kept = make_file(s.data, "kept.log", 20, 'k');
    run_sql(
        s.db_path(),
        "CREATE TABLE upload_version(major_ver INT NOT NULL,minor_ver INT NOT NULL,revis_ver INT NOT NULL);"
        "INSERT INTO upload_version VALUES(1,2,0);"
        "CREATE TABLE upload_resume(file_path VARCHAR(64) PRIMARY KEY,session_id VARCHAR(32),token "
        "VARCHAR(256),url VARCHAR(128),ext_headers VARCHAR(1024) NOT NULL);" +
            insert_row({fifo, "", "", "", "{\"X-Key-Biz\":\"log\"}", ""}, false) +
            insert_row({kept, "", "", "", "{\"X-Key-Biz\":\"log\"}", ""}, false));

    // Start-up runs under bounded_call, because a digest read of the FIFO would otherwise hang the
    // test.
    ASSERT_TRUE(bounded_call([&] { return s.init(); }, fifo));
    s.destroy();

    auto rows = read_rows(s.db_path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].file_path, kept);
    EXPECT_NE(s.error_log().find("file=" + fifo + " is invalid, delete this record.\n"), std::string::npos);
}

// Each stored row whose headers cannot become request headers must be deleted at start-up with the
// same error message. The cases are an empty name, a colon or NUL in a name, a NUL in a value,
// JSON that is not an object, a member that is not a string, and text that is not JSON. A row with
// an empty value and a colon in a value is kept.
TEST(ResumeStore, StartUpDropsRecordsWhoseHeadersNoRequestCanCarry) {
    engine_session s;
    struct header_case {
        const char* name;
        std::string ext_headers;
    };
    const header_case cases[] = {
        {"empty name", R"({"X-Key-Biz":"log","":"v"})"},
        {"name with colon", R"({"X-Key-Biz":"log","X-A:B":"v"})"},
        {"name with NUL", R"({"X-Key-Biz":"log","X-A\u0000B":"v"})"},
        {"value with NUL", R"({"X-Key-Biz":"log","X-A":"a\u0000b"})"},
        {"not an object", R"(["X-Key-Biz","log"])"},
        {"member not a string", R"({"X-Key-Biz":"log","X-A":7})"},
        {"not JSON", R"({"X-Key-Biz":"log")"},
    };
    run_sql(s.db_path(), std::string(kCreate13) + "INSERT INTO upload_version VALUES(1,3,0);");
    std::string sql;
    int n = 0;
    for (const auto& c : cases) {
        // Files f0.log to f6.log, one per case, each with a valid 4-byte file and a matching
        // digest, so only the headers can make the row fail.
        const std::string f = make_file(s.data, "f" + std::to_string(n++) + ".log", 4);
        sql += insert_row({f, "", "", "", c.ext_headers, MD5::md5file(f.c_str())});
    }
    // Empty values and colons in values are sendable.
    const std::string kept = make_file(s.data, "kept.log", 4);
    // These headers must survive start-up and be kept in the record as this exact text.
    const std::string kept_headers = R"({"X-Empty":"","X-Key-Biz":"log","X-Time":"12:30"})";
    sql += insert_row({kept, "", "", "", kept_headers, MD5::md5file(kept.c_str())});
    run_sql(s.db_path(), sql);

    // Start-up must succeed even though seven of the eight rows are rejected.
    ASSERT_TRUE(s.init());
    s.destroy();

    auto rows = read_rows(s.db_path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].file_path, kept);
    ASSERT_EQ(g_uploader.records.size(), 1u);
    EXPECT_EQ(g_uploader.records.front().ext_headers, kept_headers);
    const std::string err = s.error_log();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(err.find("ext_headers=" + c.ext_headers + " has illegal chars, delete this record.\n"),
                  std::string::npos)
            << err;
    }
}

// Once a file's digest is known and the file is settled, later offers of the same unchanged file
// must not read it again. files_digested stays at 1 and the first offer's headers and digest stay
// in place.
TEST(ResumeStore, AnOfferOfAFileUnchangedSinceItsDigestDoesNotReadIt) {
    testsupport::TempDir dir;
    local_store st(dir.file("upload.db"));
    st.u.identity_settle_ns = 0;  // the file counts as settled at once
    const std::string a = make_file(dir, "a.log", 100, 'a');
    std::map<std::string, std::string> h{{"X-Key-Biz", "log"}};
    bool replaced = true;
    ASSERT_EQ(st.u.admit_request(a.c_str(), h, replaced), 0);
    // The first admission reads the file once to compute its digest.
    ASSERT_EQ(st.u.files_digested.load(), 1u);
    const auto rows = read_rows(dir.file("upload.db"));
    // Three repeated offers with other headers, none of which may cause a read or a replacement.
    for (int i = 0; i < 3; ++i) {
        std::map<std::string, std::string> other{{"X-Key-Biz", "other"}};
        EXPECT_EQ(st.u.admit_request(a.c_str(), other, replaced), 0);
        EXPECT_FALSE(replaced);
    }
    // Still one read: every repeat was decided from the file's identity alone.
    EXPECT_EQ(st.u.files_digested.load(), 1u);
    ASSERT_EQ(st.u.records.size(), 1u);
    EXPECT_EQ(st.u.records.front().md5, MD5::md5file(a.c_str()));
    EXPECT_EQ(st.u.records.front().ext_headers, "{\"X-Key-Biz\":\"log\"}");
    const auto after = read_rows(dir.file("upload.db"));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].ext_headers, rows[0].ext_headers);
    EXPECT_EQ(after[0].md5, rows[0].md5);
}

// The queued identity is made to differ from the file in one field at a time. Each difference must
// cause exactly one new digest, which still matches, so nothing is replaced; the identity must
// then be refreshed so that the next offer reads nothing.
TEST(ResumeStore, AnyDifferenceInTheFileIdentityDigestsAgain) {
    struct field_case {
        const char* name;
        // Changes the queued copy of the identity in one field, which makes it differ from the
        // file now at the path.
        std::function<void(file_identity&)> differ;
    };
    // Each case adds one to a single field of the identity.
    const field_case cases[] = {
        {"size", [](file_identity& id) { ++id.size; }},
        {"modification time", [](file_identity& id) { ++id.mtime_ns; }},
        {"status-change time", [](file_identity& id) { ++id.ctime_ns; }},
        {"inode", [](file_identity& id) { ++id.inode; }},
        {"device", [](file_identity& id) { ++id.device; }},
    };
    testsupport::TempDir dir;
    local_store st(dir.file("upload.db"));
    st.u.identity_settle_ns = 0;
    const std::string a = make_file(dir, "a.log", 100, 'a');
    std::map<std::string, std::string> h{{"X-Key-Biz", "log"}};
    bool replaced = true;
    ASSERT_EQ(st.u.admit_request(a.c_str(), h, replaced), 0);
    ASSERT_EQ(st.u.records.size(), 1u);
    // The identity recorded by the first admission; every case compares the refreshed identity
    // against it.
    const file_identity current = st.u.records.front().digested;
    ASSERT_TRUE(current.known());
    // The cases do not accumulate: each one starts from the identity refreshed by the case before,
    // which the check on 627 proves equal to the current one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The queued digest belongs to a file that differs from the one now at the path in this field.
        c.differ(st.u.records.front().digested);
        // The counter read before this case's offers, so each case checks its own reads.
        const uint64_t before = st.u.files_digested.load();
        EXPECT_EQ(st.u.admit_request(a.c_str(), h, replaced), 0);
        EXPECT_FALSE(replaced);  // same content after all
        // Exactly one digest was made, because of the one differing field.
        EXPECT_EQ(st.u.files_digested.load(), before + 1);
        EXPECT_TRUE(st.u.records.front().digested == current);  // taken over from the new digest
        // A second offer with the refreshed identity must not read the file.
        EXPECT_EQ(st.u.admit_request(a.c_str(), h, replaced), 0);
        EXPECT_EQ(st.u.files_digested.load(), before + 1);
    }
}

// A 4096-byte file is rewritten in place with other bytes of the same length, twice. The second
// time its access and modification times are set back to those first recorded. Both times
// admission with the engine's default settle time must see the change, replace the record, and
// store the new digest.
TEST(ResumeStore, AFileRewrittenInPlaceWithinTheSameSecondIsSeenAsChanged) {
    testsupport::TempDir dir;
    local_store st(dir.file("upload.db"));  // the engine's own settle time
    const std::string a = make_file(dir, "a.log", 4096, 'a');
    std::map<std::string, std::string> h{{"X-Key-Biz", "log"}};
    bool replaced = true;
    ASSERT_EQ(st.u.admit_request(a.c_str(), h, replaced), 0);
    struct stat first;
    // The timestamps of the first version, used by the 'c' rewrite to restore them.
    ASSERT_EQ(stat(a.c_str(), &first), 0);
    // Same size, same inode, and within the timestamp granularity of many file systems; the
    // second rewrite also puts the modification time back.
    for (char fill : {'b', 'c'}) {
        SCOPED_TRACE(fill);
        const int fd = open(a.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string content(4096, fill);
        ASSERT_EQ(pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
        // Only the second rewrite restores the times, so the first rewrite tests a fresh timestamp
        // and the second tests a restored one.
        if (fill == 'c') {
            // futimens takes the access time first, then the modification time.
            const timespec times[2] = {first.st_atim, first.st_mtim};
            ASSERT_EQ(futimens(fd, times), 0);
        }
        close(fd);
        EXPECT_EQ(st.u.admit_request(a.c_str(), h, replaced), 0);
        // The content differs from the queued digest, so the record is replaced even when size,
        // inode and modification time match.
        EXPECT_TRUE(replaced);
        ASSERT_EQ(st.u.records.size(), 1u);
        EXPECT_EQ(st.u.records.front().md5, MD5::md5(content));
        const auto rows = read_rows(dir.file("upload.db"));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].md5, MD5::md5(content));
    }
}

// Keeps a setting of the process-wide engine for one test.
struct settle_time_override {
    // Reads the engine's current setting when the object is built, before the constructor body
    // overwrites it.
    int64_t saved = g_uploader.identity_settle_ns;
    // Sets the process-wide settle time for the rest of the test.
    explicit settle_time_override(int64_t ns) { g_uploader.identity_settle_ns = ns; }
    // Puts the old value back, so later tests see the engine's default.
    ~settle_time_override() { g_uploader.identity_settle_ns = saved; }
};

// After two files are offered and the engine is restarted, start-up digests each stored file
// exactly once. Later offers of those files, including a repeat, must read nothing, and the table
// must still hold two rows.
TEST(ResumeStore, StartUpDigestsEachFileOnceAndLaterOffersReadNothing) {
    // A settle time of zero applies to both sessions, so the files count as settled as soon as
    // start-up digests them.
    settle_time_override settled(0);
    engine_session s;
    ASSERT_TRUE(s.init());
    const std::string a = make_file(s.data, "a.log", 1000, 'a');
    const std::string b = make_file(s.data, "b.log", 2000, 'b');
    for (const std::string& path : {a, b}) {
        std::map<std::string, std::string> h{{"X-Key-Biz", "log"}, {"X-Key-Uid", "1"}};
        ASSERT_EQ(coretest::offer(path.c_str(), h), 0);
    }
    s.destroy();

    // The counter is reset between sessions, so the next assertion counts only the digests made at
    // start-up.
    g_uploader.files_digested = 0;
    ASSERT_TRUE(s.init());
    // One digest per stored row: a.log and b.log.
    EXPECT_EQ(g_uploader.files_digested.load(), 2u);
    // a.log is offered twice, so a repeat must also read nothing.
    for (const std::string& path : {a, b, a}) {
        std::map<std::string, std::string> h{{"X-Key-Biz", "log"}, {"X-Key-Uid", "1"}};
        EXPECT_EQ(coretest::offer(path.c_str(), h), 0);
    }
    EXPECT_EQ(g_uploader.files_digested.load(), 2u);
    s.destroy();
    EXPECT_EQ(read_rows(s.db_path()).size(), 2u);
}

}  // namespace

namespace {

// A repeated offer, a new offer and a cancel each look their path up once: by the index, the
// comparisons they make do not grow with the queue.
TEST(ResumeStore, LookupsByPathCostTheSameAtAnyQueueLength) {
    // Queue lengths from 1 to 10000, each measured with a fresh database.
    struct length_case {
        size_t queued;
    };
    // Each length multiplies the last by 10 or more, so a linear scan would show clearly.
    const length_case cases[] = {{1}, {100}, {1000}, {10000}};
    testsupport::TempDir dir;
    const std::string a = make_file(dir, "a.log", 100, 'a');
    const std::string b = make_file(dir, "b.log", 100, 'b');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queued);
        testsupport::TempDir db;
        local_store st(db.file("upload.db"));
        st.u.identity_settle_ns = 0;
        // Filler records are pushed straight into the in-memory queue, with no rows and no files,
        // and serve only to lengthen the queue.
        for (size_t i = 0; i < c.queued; ++i) {
            resume_record r;
            r.file_path = dir.file("queued-" + std::to_string(i) + ".log");
            st.u.records.push_back(r);
        }
        std::map<std::string, std::string> h{{"X-Key-Biz", "log"}};
        bool replaced = false;
        ASSERT_EQ(st.u.admit_request(a.c_str(), h, replaced), 0);
        struct step {
            const char* what;
            std::function<void()> run;
        };
        const step steps[] = {
            {"repeated offer", [&] { EXPECT_EQ(st.u.admit_request(a.c_str(), h, replaced), 0); }},
            {"new offer", [&] { EXPECT_EQ(st.u.admit_request(b.c_str(), h, replaced), 0); }},
            {"cancel", [&] { st.u.carry_out_cancel(a.c_str()); }},
        };
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            // comparisons() is a running count of path comparisons, so the difference measures the
            // one step.
            const uint64_t before = st.u.records.comparisons();
            s.run();
            // A hash bucket holds about one path (a few at worst); a scan would compare up to
            // `queued` of them.
            const uint64_t made = st.u.records.comparisons() - before;
            // The count is printed for each length and step, so growth can be read from the test
            // output.
            std::printf("[ figure ] %s with %zu queued: %llu path comparisons\n", s.what, c.queued,
                        static_cast<unsigned long long>(made));
            // Six is the bound for any queue length, far below the 10000 a scan of the longest
            // queue could make.
            EXPECT_LE(made, 6u);
        }
        // a was added, b was added and a was cancelled, so one record more than the filler
        // remains.
        EXPECT_EQ(st.u.records.size(), c.queued + 1);
    }
}

// Offers `count` small files named "<prefix><i>.log" to a worker-less engine object's inbox.
std::vector<std::string> post_offers(uploader& u, const testsupport::TempDir& dir, const std::string& prefix,
                                     int count) {
    // Paths are returned in offer order, which is the order the queue and table are expected to
    // keep.
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        // The fill letter cycles through a to z, so files whose numbers are 26 apart have the same
        // content.
        paths.push_back(make_file(dir, prefix + std::to_string(i) + ".log", 20, static_cast<char>('a' + i % 26)));
        std::map<std::string, std::string> h{{"X-Key-Biz", "log"}};
        // upload_file only posts to the inbox; nothing reaches the queue or table until
        // take_in_messages runs.
        EXPECT_EQ(u.upload_file(paths.back().c_str(), h), 0);
    }
    return paths;
}

// A commit hook that counts commits and returns 0, so each commit goes ahead.
int count_commit(void* commits) {
    ++*static_cast<int*>(commits);
    return 0;
}

// 600 offers are taken in over several looks, each storing its batch in one commit. The first look
// stops partway through the inbox, and at most six looks are needed; the queue and the table must
// keep the offer order.
TEST(ResumeStore, AnInboxIsTakenInByBatchesEachStoredInOneTransaction) {
    testsupport::TempDir dir;
    local_store st(dir.file("upload.db"));
    int commits = 0;
    // The hook counts every commit on the engine's connection from this point on.
    sqlite3_commit_hook(st.u.db, &count_commit, &commits);
    // All 600 offers sit in the inbox before the first look.
    const std::vector<std::string> paths = post_offers(st.u, dir, "f", 600);

    // The first look takes in part of the inbox only, so that an attempt can start, and stores
    // it, in one commit, before counting it taken in.
    st.u.take_in_messages(nullptr);
    // The number taken in by the first look, which must be more than zero but fewer than all 600.
    const size_t first = st.u.records.size();
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, paths.size());
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(read_rows(dir.file("upload.db")).size(), first);
    {
        std::lock_guard<std::mutex> lock(st.u.inbox_mutex);
        // messages_taken_in counts only messages whose batch has been stored, so it equals the
        // queue length after the first look.
        EXPECT_EQ(st.u.messages_taken_in, first);
        EXPECT_EQ(st.u.inbox.size(), paths.size() - first);
    }
    // The first look has already been made, so counting starts at one.
    int looks = 1;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(st.u.inbox_mutex);
            if (st.u.inbox.empty()) break;
        }
        ASSERT_LT(++looks, 100);
        st.u.take_in_messages(nullptr);
    }
    // One commit per look, so no look stored its batch in pieces or left one uncommitted.
    EXPECT_EQ(commits, looks);
    EXPECT_LE(looks, 6);
    const auto rows = read_rows(dir.file("upload.db"));
    ASSERT_EQ(rows.size(), paths.size());
    ASSERT_EQ(st.u.records.size(), paths.size());
    // The queue and the table are walked in step, both in the order of the offers.
    size_t i = 0;
    for (const resume_record& r : st.u.records) {
        EXPECT_EQ(r.file_path, paths[i]);
        EXPECT_EQ(rows[i].file_path, paths[i]);
        ++i;
    }
}

// 300 offers, cancels of the first 150, then a new offer of the first file, all posted before any
// look. The 150 remaining offers must stay in order, followed by the re-offered file with its new
// headers; the table must hold the same set of paths.
TEST(ResumeStore, CancelsAndOffersKeepTheirOrderAcrossBatches) {
    testsupport::TempDir dir;
    local_store st(dir.file("upload.db"));
    const std::vector<std::string> first = post_offers(st.u, dir, "f", 300);
    // Cancels of the first half, then a new offer of the first file, all behind a batch boundary.
    for (int i = 0; i < 150; ++i) st.u.cancel_upload(first[i].c_str());
    std::map<std::string, std::string> h{{"X-Key-Biz", "again"}};
    // The re-offer comes after its own cancel, so the path must end up queued again, at the back
    // of the queue.
    ASSERT_EQ(st.u.upload_file(first[0].c_str(), h), 0);
    // One hundred looks is far more than needed to empty the inbox.
    for (int looks = 0; looks < 100; ++looks) st.u.take_in_messages(nullptr);

    // Offers 150 to 299, then the first file again.
    std::vector<std::string> expected(first.begin() + 150, first.end());
    expected.push_back(first[0]);
    const auto rows = read_rows(dir.file("upload.db"));
    ASSERT_EQ(rows.size(), expected.size());
    ASSERT_EQ(st.u.records.size(), expected.size());
    std::vector<std::string> stored;
    for (const auto& row : rows) stored.push_back(row.file_path);
    // Table rows are compared as sorted sets, so their storage order is not asserted here; the
    // queue order is checked below.
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(stored, sorted);
    size_t i = 0;
    // The in-memory queue must follow the expected order exactly.
    for (const resume_record& r : st.u.records) EXPECT_EQ(r.file_path, expected[i++]);
    EXPECT_EQ(st.u.records.back().ext_headers, "{\"X-Key-Biz\":\"again\"}");
}

// A commit hook that refuses only the first commit on the connection and lets later ones through;
// refused records that it fired.
int refuse_first_commit(void* refused) {
    bool& done = *static_cast<bool*>(refused);
    if (done) return 0;
    done = true;
    return 1;  // the COMMIT becomes a ROLLBACK
}

// One offer of a batch is made to fail in three ways: its insert aborts by itself, its insert
// rolls back the whole transaction, or the batch's commit is refused. In each case, every other
// offer must still be stored, and the cancel in the same batch must still take effect. All 40
// records must stay queued and no transaction may be left open.
TEST(ResumeStore, AFailingRowOfABatchLosesNoOtherRow) {
    struct failure_case {
        const char* what;
        const char* trigger;  // on the insert of "bad.log", or null
        bool refuse_commit;
        bool bad_row_stored;
    };
    // ABORT fails only the one statement; ROLLBACK ends the whole open transaction; and a refused
    // commit rolls back every row of the batch, after which bad.log can be stored too.
    const failure_case cases[] = {
        {"the insert fails alone",
         "CREATE TRIGGER refuse BEFORE INSERT ON upload_resume WHEN NEW.file_path LIKE '%/bad.log' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
         false, false},
        {"the insert rolls the transaction back",
         "CREATE TRIGGER refuse BEFORE INSERT ON upload_resume WHEN NEW.file_path LIKE '%/bad.log' "
         "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;",
         false, false},
        {"the commit is refused", nullptr, true, true},
    };
    // Each case uses its own directory and engine object, so one case's trigger or hook does not
    // carry into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        local_store st(dir.file("upload.db"));
        // The trigger's LIKE pattern matches only the path ending in /bad.log, and no before or
        // after file name does.
        if (c.trigger) ASSERT_EQ(sqlite3_exec(st.u.db, c.trigger, nullptr, nullptr, nullptr), SQLITE_OK);
        bool refused = false;
        // With the hook installed, the batch's first commit is turned into a rollback.
        if (c.refuse_commit) sqlite3_commit_hook(st.u.db, &refuse_first_commit, &refused);
        std::vector<std::string> paths = post_offers(st.u, dir, "before", 20);
        const std::string bad = make_file(dir, "bad.log", 20);
        std::map<std::string, std::string> h{{"X-Key-Biz", "log"}};
        ASSERT_EQ(st.u.upload_file(bad.c_str(), h), 0);
        const std::vector<std::string> after = post_offers(st.u, dir, "after", 20);
        // A cancel within the same batch is carried out whatever became of the transaction.
        st.u.cancel_upload(paths[3].c_str());
        paths.erase(paths.begin() + 3);
        paths.insert(paths.end(), after.begin(), after.end());
        // Only the refused-commit case stores bad.log, because no trigger rejects its insert.
        if (c.bad_row_stored) paths.push_back(bad);

        // Writes made again one by one take long: the batch may end early, the rest at later looks.
        for (int looks = 0; looks < 50; ++looks) st.u.take_in_messages(nullptr);
        // The hook fired only in the case that installed it.
        EXPECT_EQ(refused, c.refuse_commit);
        std::vector<std::string> stored;
        for (const auto& row : read_rows(dir.file("upload.db"))) stored.push_back(row.file_path);
        std::sort(stored.begin(), stored.end());
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(stored, paths);
        // The record of a row that could not be stored is still uploaded in this run.
        EXPECT_EQ(st.u.records.size(), 40u);
        EXPECT_TRUE(st.u.records.find(bad) != st.u.records.end());
        // The engine can go on writing (no transaction was left open).
        EXPECT_NE(sqlite3_get_autocommit(st.u.db), 0);
    }
}

}  // namespace
