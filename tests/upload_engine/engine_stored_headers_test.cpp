// Stored ext headers are outside input like any answer: the start-up reads them with the
// same bounds, so a hostile or corrupt row is dropped instead of ending the process.
#include <gtest/gtest.h>

#include <string>

#include "core_test_support.h"
#include "md5.h"

using coretest::engine_session;
using coretest::make_file;
using coretest::read_rows;
using coretest::run_sql;

namespace {

const char kCreate13[] =
    "CREATE TABLE upload_version(major_ver INT NOT NULL,minor_ver INT NOT NULL,revis_ver INT NOT NULL);"
    "INSERT INTO upload_version VALUES(1,3,0);"
    "CREATE TABLE upload_resume(file_path VARCHAR(64) PRIMARY KEY,session_id VARCHAR(32),token VARCHAR(256),"
    "url VARCHAR(128),ext_headers VARCHAR(1024) NOT NULL,md5 VARCHAR(64) NOT NULL);";

std::string repeated(const std::string& unit, size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(StoredHeaders, DeeplyNestedTextsAreDroppedAtStartUp) {
    struct nesting_case {
        const char* name;
        std::string ext_headers;
    };
    const nesting_case cases[] = {
        {"a million [", repeated("[", 1000000)},
        {"a million nested objects", repeated("{\"a\":", 1000000)},
        {"a header value nesting arrays", "{\"X-Key-Biz\":" + repeated("[", 1000000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine_session s;
        const std::string bad = make_file(s.data, "bad.log", 10, 'b');
        const std::string kept = make_file(s.data, "kept.log", 10, 'k');
        const std::string kept_headers = R"({"X-Key-Biz":"log","X-Track-Step":"698"})";
        run_sql(s.db_path(), std::string(kCreate13));
        // Bound parameters would be nicer, but the text holds no quote and the helper takes SQL.
        run_sql(s.db_path(), "INSERT INTO upload_resume VALUES('" + bad + "','','','','" + c.ext_headers +
                                 "','" + MD5::md5file(bad.c_str()) + "');" +
                                 "INSERT INTO upload_resume VALUES('" + kept + "','','','','" + kept_headers +
                                 "','" + MD5::md5file(kept.c_str()) + "');");

        ASSERT_TRUE(s.init());
        ASSERT_EQ(g_uploader.records.size(), 1u);
        EXPECT_EQ(g_uploader.records.front().file_path, kept);
        s.destroy();

        const auto rows = read_rows(s.db_path());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].file_path, kept);
        // Named in the log by its start: a log line is bounded, whatever the text.
        const std::string log = s.error_log();
        EXPECT_NE(log.find("ext_headers=" + c.ext_headers.substr(0, 1000)), std::string::npos);
        EXPECT_LE(log.size(), 2 * LOG_LINE_MAX);
    }
}

}  // namespace
