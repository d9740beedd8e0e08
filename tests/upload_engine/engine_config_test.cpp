/*
 * Tests how the upload engine starts from its JSON configuration file, and how it treats calls
 * made before and after start-up. Each test builds an engine_session with a config directory
 * holding upload.json and a data directory that receives upload.db and the two log files. Most
 * tests rewrite the configuration with write_config or basic_config and then call init. Results
 * are read from the globals g_uploader, init_sdk and g_write_log, from init_upload_sdk_error, from
 * the log files, and from rows read out of upload.db after destroy. g_write_log keeps its value
 * from one test to the next in the process, so tests that depend on the level set it before init,
 * and the first test relies on running before any level has been read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core_test_support.h"

using coretest::basic_config;
using coretest::engine_session;
using coretest::write_config;

namespace {

// A secret_key of 64 hexadecimal digits whose second half repeats the first in capitals.
// Configurations use it when they need a key that passes the check, and the key test searches the
// logs for pieces of it.
const char kKeyHex[] = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// Runs first in this process: no level has been read yet, so the failure stays silent.
TEST(EngineConfig, MissingFileOnFirstInitFailsSilently) {
    // A zero level shows that no initialisation has set one yet. If another test ran first, this
    // assertion fails rather than letting the test pass for the wrong reason.
    ASSERT_EQ(g_write_log.load(), 0);
    engine_session s;
    // Without upload.json, init fails when opening the file.
    ASSERT_EQ(remove(s.config.file("upload.json").c_str()), 0);
    EXPECT_FALSE(s.init());
    EXPECT_FALSE(init_sdk);
    // The error log is created even though nothing is written to it.
    EXPECT_TRUE(testsupport::file_exists(s.data.file("upload_error.log")));
    EXPECT_EQ(s.error_log(), "");
}

TEST(EngineConfig, MissingFileIsLoggedOnceALevelIsKnown) {
    // Level 2 is the value an earlier init would leave behind. With it, the open failure is logged
    // with the full config path.
    g_write_log = 2;
    engine_session s;
    ASSERT_EQ(remove(s.config.file("upload.json").c_str()), 0);
    EXPECT_FALSE(s.init());
    EXPECT_EQ(s.error_log(), "open file=" + s.config.file("upload.json") + " failed\n");
}

// One malformed configuration: name is shown through SCOPED_TRACE, and json is written as
// upload.json exactly as given.
struct bad_config {
    const char* name;
    std::string json;
};

TEST(EngineConfig, MalformedConfigurationsAreIncorrect) {
    // The three URL members a section needs. They are spliced into most cases so that each case
    // breaks a single rule.
    const std::string urls =
        "\"caproxy_url\":\"http://a/ask_auth\",\"uploader_url\":\"http://a/"
        "upload\",\"fileservice_url\":\"http://a\"";
    const bad_config cases[] = {
        {"not json", "{\"in_use\":"},
        {"not an object", "[1,2,3]"},
        {"no in_use", "{\"write_log\":1,\"qa\":{" + urls + "}}"},
        {"no write_log", "{\"in_use\":\"qa\",\"qa\":{" + urls + "}}"},
        {"write_log not integer", "{\"in_use\":\"qa\",\"write_log\":\"1\",\"qa\":{" + urls + "}}"},
        {"write_log fraction", "{\"in_use\":\"qa\",\"write_log\":1.5,\"qa\":{" + urls + "}}"},
        {"in_use not string", "{\"in_use\":7,\"write_log\":1,\"qa\":{" + urls + "}}"},
        {"section not object", "{\"in_use\":\"qa\",\"write_log\":1,\"qa\":\"x\"}"},
        {"section lacks uploader_url",
         "{\"in_use\":\"qa\",\"write_log\":1,\"qa\":{\"caproxy_url\":\"a\",\"fileservice_url\":\"b\"}}"},
        {"url not string",
         "{\"in_use\":\"qa\",\"write_log\":1,\"qa\":{\"caproxy_url\":1,\"uploader_url\":\"a\",\"fileservice_"
         "url\":\"b\"}}"},
        // The reader's nesting limit: deeper than 64 levels is refused, and 200,000 levels do not
        // exhaust the stack.
        {"nested 65 deep", "{\"in_use\":\"qa\",\"write_log\":1,\"qa\":{" + urls +
                               "},\"x\":" + std::string(64, '[') + std::string(64, ']') + "}"},
        {"nested 200000 deep", "{\"in_use\":\"qa\",\"write_log\":1,\"x\":" + std::string(200000, '[')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_write_log = 2;  // as left by an earlier initialisation, so the message is written
        engine_session s;
        write_config(s.config, c.json);
        EXPECT_FALSE(s.init());
        EXPECT_FALSE(init_sdk);
        // Every malformed case writes this same line to the error log, while init_upload_sdk_error
        // names the exact rule, as the refusal test further down shows.
        EXPECT_EQ(s.error_log(), "config file is incorrect\n");
    }
}

// in_use names rd, but the file only has a qa section, so the lookup of the section fails.
TEST(EngineConfig, MissingSectionNamesTheEnvironment) {
    g_write_log = 0;
    engine_session s;
    write_config(s.config, "{\"in_use\":\"rd\",\"write_log\":2,\"qa\":{}}");
    EXPECT_FALSE(s.init());
    // The level just read (2) is already in force for this message.
    EXPECT_EQ(s.error_log(), "config file has no env=rd\n");

    // An explicit environment argument replaces in_use as the section looked up. The second
    // message is appended, so a failed init does not empty the error log.
    EXPECT_FALSE(s.init("staging"));
    EXPECT_EQ(s.error_log(), "config file has no env=rd\nconfig file has no env=staging\n");
}

TEST(EngineConfig, EnvironmentFromArgumentOrInUse) {
    engine_session s;
    ASSERT_TRUE(s.init());  // in_use "qa"
    EXPECT_EQ(g_uploader.caproxy_url, "http://127.0.0.1:1/ask_auth");
    EXPECT_EQ(g_uploader.uploader_url, "http://127.0.0.1:1/upload");
    EXPECT_EQ(g_uploader.fileservice_url, "http://127.0.0.1:1");
    EXPECT_EQ(g_uploader.track.environment, 2);
    // destroy comes before the next init because a second init on a running engine keeps the old
    // values.
    s.destroy();

    ASSERT_TRUE(s.init("pd"));
    EXPECT_EQ(g_uploader.caproxy_url, "http://pd.invalid/ask_auth");
    EXPECT_EQ(g_uploader.fileservice_url, "http://pd.invalid");
    EXPECT_EQ(g_uploader.track.environment, 3);
    EXPECT_EQ(g_uploader.track.terminal, 4);
}

TEST(EngineConfig, BuiltInDefaultsAndTheirOverrides) {
    // The variables are cleared first so that values from the shell or from earlier tests cannot
    // hide the built-in defaults.
    unsetenv("BREVINDAL_TRACK_URL");
    unsetenv("BREVINDAL_UPLOAD_BACK_HOST");
    unsetenv("BREVINDAL_UPLOAD_BACK_IP");
    {
        engine_session s;
        ASSERT_TRUE(s.init());
        EXPECT_EQ(g_uploader.track.track_url, "http://track.brevindal.example:8001");
        EXPECT_EQ(g_uploader.upload_back_host, "upload.brevindal.example");
        EXPECT_EQ(g_uploader.upload_back_ip, "127.0.0.1");
    }
    {
        // setenv with overwrite 1 replaces any value already set. The variables stay set during
        // the third block, where the members in the file still win.
        setenv("BREVINDAL_TRACK_URL", "http://track.env.example:1", 1);
        setenv("BREVINDAL_UPLOAD_BACK_HOST", "back.env.example", 1);
        setenv("BREVINDAL_UPLOAD_BACK_IP", "127.0.0.9", 1);
        engine_session s;
        ASSERT_TRUE(s.init());
        EXPECT_EQ(g_uploader.track.track_url, "http://track.env.example:1");
        EXPECT_EQ(g_uploader.upload_back_host, "back.env.example");
        EXPECT_EQ(g_uploader.upload_back_ip, "127.0.0.9");
    }
    {
        // Members of the file win over the environment.
        engine_session s;
        // The second argument to basic_config is extra JSON text, starting with a comma, that is
        // added to the generated configuration.
        write_config(s.config,
                     basic_config(1,
                                  ",\"track_url\":\"http://t.example:2\",\"upload_back_host\":\"h.example\","
                                  "\"upload_back_ip\":\"127.0.0.5\""));
        ASSERT_TRUE(s.init());
        EXPECT_EQ(g_uploader.track.track_url, "http://t.example:2");
        EXPECT_EQ(g_uploader.upload_back_host, "h.example");
        EXPECT_EQ(g_uploader.upload_back_ip, "127.0.0.5");
    }
    // Cleared again so that later tests see the defaults.
    unsetenv("BREVINDAL_TRACK_URL");
    unsetenv("BREVINDAL_UPLOAD_BACK_HOST");
    unsetenv("BREVINDAL_UPLOAD_BACK_IP");
}

// Without a TrackInfo, init fills client_ver, uid, extra_id and roomid with defaults; a TrackInfo
// passed in replaces all four.
TEST(EngineConfig, TrackIdentityFromCallerOrDefaults) {
    engine_session s;
    ASSERT_TRUE(s.init());
    EXPECT_EQ(g_uploader.track.client_ver, "1.0.0");
    EXPECT_EQ(g_uploader.track.uid, 123456u);
    EXPECT_EQ(g_uploader.track.extra_id, "123456");
    EXPECT_EQ(g_uploader.track.roomid, 123456u);
    s.destroy();

    TrackInfo info;
    info.client_ver = "5.2.1";
    info.uid = 42;
    info.extra_id = "ex";
    info.roomid = 7;
    // nullptr keeps the environment named by in_use, while the second argument supplies the track
    // identity.
    ASSERT_TRUE(s.init(nullptr, &info));
    EXPECT_EQ(g_uploader.track.client_ver, "5.2.1");
    EXPECT_EQ(g_uploader.track.uid, 42u);
    EXPECT_EQ(g_uploader.track.extra_id, "ex");
    EXPECT_EQ(g_uploader.track.roomid, 7u);
}

TEST(EngineConfig, SecretKeyIsParsedAndNeverLogged) {
    struct key_case {
        const char* name;
        std::string member;
        bool starts;  // without a key of the right form no request could be signed: refused at start
    };
    const std::string hex = kKeyHex;
    // Each refused case is one step away from the valid form: a digit short, a digit over, a
    // non-hex last digit, a number instead of a string, or empty.
    const key_case cases[] = {
        {"valid", ",\"secret_key\":\"" + hex + "\"", true},
        {"missing", "", false},
        {"63 digits", ",\"secret_key\":\"" + hex.substr(1) + "\"", false},
        {"65 digits", ",\"secret_key\":\"" + hex + "0\"", false},
        {"not hex", ",\"secret_key\":\"" + hex.substr(0, 63) + "g\"", false},
        {"not a string", ",\"secret_key\":12", false},
        {"empty", ",\"secret_key\":\"\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine_session s;
        // with_key false stops basic_config from adding its own key, so c.member alone decides
        // secret_key.
        write_config(s.config, basic_config(1, "", c.member, /*with_key=*/false));
        ASSERT_EQ(s.init(), c.starts);
        EXPECT_EQ(init_sdk, c.starts);
        if (c.starts) {
            EXPECT_TRUE(g_uploader.secret_key_valid);
            EXPECT_EQ(init_upload_sdk_error(), "");
            // Each byte comes from the next two digits: byte 1 from "11", byte 15 from "ff", and
            // byte 27 from the capital "BB" in the second half. Digits of either case are
            // therefore accepted.
            EXPECT_EQ(g_uploader.secret_key[0], 0x00);
            EXPECT_EQ(g_uploader.secret_key[1], 0x11);
            EXPECT_EQ(g_uploader.secret_key[15], 0xff);
            EXPECT_EQ(g_uploader.secret_key[27], 0xbb);
            EXPECT_EQ(g_uploader.secret_key[31], 0xff);
        } else {
            // The message names the file, then the section and the member, then the rule. The same
            // text appears in init_upload_sdk_error and as one line in the error log.
            const std::string message =
                s.config.file("upload.json") + ": \"qa\".\"secret_key\" must be 64 hexadecimal digits";
            EXPECT_EQ(init_upload_sdk_error(), message);
            EXPECT_EQ(s.error_log(), message + "\n");  // once, at start
        }
        s.destroy();
        // After destroy the logs are complete. No 16-digit run of the key may appear in either
        // log, whichever case ran.
        EXPECT_EQ(s.info_log().find(hex.substr(0, 16)), std::string::npos);
        EXPECT_EQ(s.error_log().find(hex.substr(0, 16)), std::string::npos);
        // The offset of 1 matches the 63-digit case, whose value begins at the key's second digit.
        EXPECT_EQ(init_upload_sdk_error().find(hex.substr(1, 16)), std::string::npos);
    }
}

// What the host shows once when the engine refuses to start: the file, the member and the
// rule (for a text that is not JSON: the reader's error and where it stopped).
TEST(EngineConfig, RefusalNamesTheFileTheMemberAndTheRule) {
    const std::string urls =
        "\"caproxy_url\":\"http://a/ask_auth\",\"uploader_url\":\"http://a/"
        "upload\",\"fileservice_url\":\"http://a\"";
    struct refusal_case {
        const char* name;
        std::string json;  // empty: no file at all
        std::string reason;
    };
    // Reasons are matched as substrings. The offsets 45 and 15 are the lengths of the truncated
    // texts, so the reader stopped at the end of its input.
    const refusal_case cases[] = {
        {"no file", "", "cannot open: No such file or directory"},
        {"truncated", "{\"in_use\":\"qa\",\"write_log\":1,\"qa\":{\"caproxy_u",
         "not valid JSON: Missing a closing quotation mark in string at offset 45"},
        {"truncated after a member", "{\"in_use\":\"qa\",",
         "not valid JSON: Missing a name for object member at offset 15"},
        {"not an object", "[1]", "the document must be a JSON object"},
        {"nested too deep", "{\"x\":" + std::string(100, '['),
         "not valid JSON: nested deeper than the reader allows"},
        {"no in_use", "{\"write_log\":1}", "\"in_use\" must be a string naming the environment section"},
        {"write_log text", "{\"in_use\":\"qa\",\"write_log\":\"1\"}", "\"write_log\" must be an integer"},
        {"no section", "{\"in_use\":\"qa\",\"write_log\":1}",
         "no environment section \"qa\" (named by \"in_use\")"},
        {"section not object", "{\"in_use\":\"qa\",\"write_log\":1,\"qa\":[]}", "\"qa\" must be an object"},
        {"url missing",
         "{\"in_use\":\"qa\",\"write_log\":1,\"qa\":{\"caproxy_url\":\"a\",\"fileservice_url\":\"b\"}}",
         "\"qa\".\"uploader_url\" must be a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine_session s;
        // An empty json removes the file instead of writing it, so the reason carries the system's
        // error text for a missing file.
        if (c.json.empty()) {
            ASSERT_EQ(remove(s.config.file("upload.json").c_str()), 0);
        } else {
            write_config(s.config, c.json);
        }
        EXPECT_FALSE(s.init());
        const std::string error = init_upload_sdk_error();
        // rfind at position 0 checks that the message starts with the config path followed by ":
        // ".
        EXPECT_EQ(error.rfind(s.config.file("upload.json") + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // A successful init afterwards clears the stored refusal text.
    engine_session ok;
    ASSERT_TRUE(ok.init());
    EXPECT_EQ(init_upload_sdk_error(), "");
}

// Level 0 writes neither log, level 1 writes both, and level 2 writes only the error log.
TEST(EngineConfig, LogLevelsDecideWhatEachLogHolds) {
    struct level_case {
        int level;
        bool info;
        bool error;
    };
    for (const level_case c :
         {level_case{0, false, false}, level_case{1, true, true}, level_case{2, false, true}}) {
        SCOPED_TRACE(c.level);
        engine_session s(c.level);
        ASSERT_TRUE(s.init());  // a fresh database logs that it had no version table
        log_info("info %d\n", 1);
        log_error("error %s\n", "two");
        s.destroy();
        // Both files exist at every level, even when nothing is written to them.
        EXPECT_TRUE(testsupport::file_exists(s.data.file("upload_info.log")));
        EXPECT_TRUE(testsupport::file_exists(s.data.file("upload_error.log")));
        EXPECT_EQ(s.info_log(),
                  c.info ? "version table is not exist, delete original database.\ninfo 1\n" : "");
        EXPECT_EQ(s.error_log(), c.error ? "error two\n" : "");
        // After shutdown the files are closed: nothing more is written.
        const std::string info_at_shutdown = s.info_log();
        const std::string error_at_shutdown = s.error_log();
        log_info("late info\n");
        log_error("late error\n");
        EXPECT_EQ(s.info_log(), info_at_shutdown);
        EXPECT_EQ(s.error_log(), error_at_shutdown);
    }
}

// Under umask 022 a plain create would give 0644. Expecting 0600 therefore shows that the engine
// sets the owner-only mode itself.
TEST(EngineConfig, FilesAreOwnerOnly) {
    mode_t old = umask(022);
    engine_session s;
    ASSERT_TRUE(s.init());
    for (const char* name : {"upload.db", "upload_info.log", "upload_error.log"}) {
        struct stat st;
        ASSERT_EQ(stat(s.data.file(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // The process umask is restored for later tests.
    umask(old);
}

TEST(EngineConfig, SecondInitChangesNothingAndReinitEmptiesLogs) {
    engine_session s;
    ASSERT_TRUE(s.init());
    // The rewritten file selects pd with other URLs, yet the second init on the running engine
    // still returns true and keeps the qa values.
    write_config(s.config,
                 "{\"in_use\":\"pd\",\"write_log\":1,\"pd\":{\"caproxy_url\":\"http://other/"
                 "ask_auth\",\"uploader_url\":\"http://other/upload\",\"fileservice_url\":\"http://"
                 "other\",\"secret_key\":\"" +
                     std::string(kKeyHex) + "\"}}");
    EXPECT_TRUE(s.init());
    EXPECT_EQ(g_uploader.caproxy_url, "http://127.0.0.1:1/ask_auth");
    EXPECT_EQ(g_uploader.track.environment, 2);

    log_info("before\n");
    s.destroy();
    EXPECT_NE(s.info_log().find("before\n"), std::string::npos);
    // After destroy and a new init the info log holds only the new session's line, so each init
    // empties it. The existing database now yields a version line.
    ASSERT_TRUE(s.init());
    EXPECT_EQ(s.info_log(), "last version: 1.3.0\n");
}

// Before init and after destroy, both calls answer -1 and leave the header map unchanged.
TEST(EngineConfig, CallsOutsideTheInitialisedStateAnswerMinusOne) {
    engine_session s;
    std::map<std::string, std::string> h{{"X-Key-Biz", "log"}, {"X-Key-Uid", "1"}};
    const auto before = h;
    EXPECT_EQ(upload_file("/tmp/x", h), -1);
    EXPECT_EQ(h, before);
    EXPECT_EQ(cancel_upload("/tmp/x"), -1);
    ASSERT_TRUE(s.init());
    s.destroy();
    EXPECT_EQ(upload_file("/tmp/x", h), -1);
    EXPECT_EQ(h, before);
    EXPECT_EQ(cancel_upload("/tmp/x"), -1);
}

// Invalid arguments answer -2 with the map unchanged, and nothing is queued in memory or stored in
// the database.
TEST(EngineConfig, UploadArgumentsAreCheckedBeforeTheHandOver) {
    engine_session s;
    ASSERT_TRUE(s.init());
    std::string file = coretest::make_file(s.data, "a.log", 10);
    using headers = std::map<std::string, std::string>;
    struct arg_case {
        const char* name;
        const char* path;
        headers h;
    };
    // Paths with LF or CR are refused; with_lf is also used for the cancel_upload check below.
    const std::string with_lf = file + "\nX-Injected: 1";
    const std::string with_cr = file + "\r";
    // The last two cases show that a map without X-Key-Biz, and one holding X-Key-Biz alone, are
    // both refused.
    const arg_case cases[] = {
        {"null path", nullptr, {{"X-Key-Biz", "log"}, {"X-Key-Uid", "1"}}},
        {"empty path", "", {{"X-Key-Biz", "log"}, {"X-Key-Uid", "1"}}},
        {"path with line feed", with_lf.c_str(), {{"X-Key-Biz", "log"}, {"X-Key-Uid", "1"}}},
        {"path with carriage return", with_cr.c_str(), {{"X-Key-Biz", "log"}, {"X-Key-Uid", "1"}}},
        {"value with carriage return", file.c_str(), {{"X-Key-Biz", "log"}, {"X-Key-Uid", "1\r"}}},
        {"value with line feed", file.c_str(), {{"X-Key-Biz", "log"}, {"X-Key-Order-Id", "a\nb"}}},
        {"key with line feed", file.c_str(), {{"X-Key-Biz", "log"}, {"X-Key-Uid", "1"}, {"X-A\n", "v"}}},
        // Names and values no request header line can carry: queued, they would fail for ever.
        {"empty key", file.c_str(), {{"X-Key-Biz", "log"}, {"X-Key-Uid", "1"}, {"", "v"}}},
        {"key with colon", file.c_str(), {{"X-Key-Biz", "log"}, {"X-Key-Uid", "1"}, {"X-A:B", "v"}}},
        {"key with NUL",
         file.c_str(),
         {{"X-Key-Biz", "log"}, {"X-Key-Uid", "1"}, {std::string("X-A\0B", 5), "v"}}},
        {"value with NUL", file.c_str(), {{"X-Key-Biz", "log"}, {"X-Key-Uid", std::string("1\0", 2)}}},
        {"no biz", file.c_str(), {{"X-Key-Uid", "1"}, {"X-Key-Order-Id", "2"}}},
        {"biz only", file.c_str(), {{"X-Key-Biz", "log"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        headers h = c.h;
        EXPECT_EQ(upload_file(c.path, h), -2);
        EXPECT_EQ(h, c.h);  // untouched
    }
    EXPECT_EQ(cancel_upload(nullptr), -2);
    EXPECT_EQ(cancel_upload(""), -2);
    EXPECT_EQ(cancel_upload(with_lf.c_str()), -2);
    s.destroy();
    // No records in memory and no rows in upload.db after destroy show that no refused call queued
    // anything.
    EXPECT_TRUE(g_uploader.records.empty());
    EXPECT_TRUE(coretest::read_rows(s.db_path()).empty());
}

// An accepted upload answers 0 and takes the map's contents, leaving the map empty; missing
// headers are filled with defaults.
TEST(EngineConfig, AcceptedRequestGainsDefaultsAndEmptiesTheMap) {
    engine_session s;
    ASSERT_TRUE(s.init());
    std::string file = coretest::make_file(s.data, "client.log", 100);
    std::map<std::string, std::string> h{{"X-Key-Biz", "log"}, {"X-Key-Order-Id", "A1"}};
    EXPECT_EQ(coretest::offer(file, h), 0);
    EXPECT_TRUE(h.empty());
    s.destroy();
    auto rows = coretest::read_rows(s.db_path());
    ASSERT_EQ(rows.size(), 1u);
    // ext_headers is stored as a JSON object in key order. The defaults include the file name as
    // X-Key-Filekey, "0" for Uid, Order-Id and Telephone, and "698" for X-Track-Step.
    EXPECT_EQ(rows[0].ext_headers,
              "{\"Forward-Service-Name\":\"default\",\"X-File-Type\":\"0\",\"X-Key-Biz\":\"log\","
              "\"X-Key-Filekey\":\"client.log\",\"X-Key-Order-Id\":\"A1\",\"X-Key-Telephone\":\"0\","
              "\"X-Key-Uid\":\"0\",\"X-Track-Step\":\"698\"}");
    // Given values are kept.
    ASSERT_TRUE(s.init());
    // The second session reuses upload.db, so its row is rows[1]. The given Uid, Track-Step and
    // Filekey are kept, while the missing Order-Id gets "0".
    std::string other = coretest::make_file(s.data, "other.log", 5);
    std::map<std::string, std::string> h2{
        {"X-Key-Biz", "b"}, {"X-Key-Uid", "9"}, {"X-Track-Step", "12"}, {"X-Key-Filekey", "own"}};
    EXPECT_EQ(coretest::offer(other, h2), 0);
    s.destroy();
    rows = coretest::read_rows(s.db_path());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[1].ext_headers.find("\"X-Key-Filekey\":\"own\""), std::string::npos);
    EXPECT_NE(rows[1].ext_headers.find("\"X-Key-Uid\":\"9\""), std::string::npos);
    EXPECT_NE(rows[1].ext_headers.find("\"X-Track-Step\":\"12\""), std::string::npos);
    EXPECT_NE(rows[1].ext_headers.find("\"X-Key-Order-Id\":\"0\""), std::string::npos);
}

// The first file name contains a backslash, and its key is the text after it, so a backslash
// counts as a separator as well as a slash.
TEST(EngineConfig, FileKeyComesAfterTheLastSeparator) {
    engine_session s;
    ASSERT_TRUE(s.init());
    struct key_case {
        std::string path;
        const char* key;
    };
    const key_case cases[] = {
        {coretest::make_file(s.data, "name\\crash", 3), "crash"},
        {coretest::make_file(s.data, "plain.log", 3), "plain.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::map<std::string, std::string> h{{"X-Key-Biz", "log"}, {"X-Key-Uid", "1"}};
        EXPECT_EQ(coretest::offer(c.path, h), 0);
        EXPECT_TRUE(h.empty());
    }
    s.destroy();
    const auto rows = coretest::read_rows(s.db_path());
    ASSERT_EQ(rows.size(), 2u);
    // Rows come back in the order they were offered, matching cases index by index.
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_NE(rows[i].ext_headers.find(std::string("\"X-Key-Filekey\":\"") + cases[i].key + "\""),
                  std::string::npos)
            << rows[i].ext_headers;
    }
}

// With the working directory set to the data directory, the bare name has no separator, so the
// whole name becomes the key.
TEST(EngineConfig, APathWithoutSeparatorIsItsOwnFileKey) {
    engine_session s;
    ASSERT_TRUE(s.init());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(s.data.path().c_str()), 0);
    coretest::make_file(s.data, "plain.log", 3);
    std::map<std::string, std::string> h{{"X-Key-Biz", "log"}, {"X-Key-Uid", "1"}};
    const int answer = coretest::offer("plain.log", h);
    // The answer is checked only after destroy and the return to the old directory, so later tests
    // run from the original working directory whatever the outcome.
    s.destroy();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(answer, 0);
    const auto rows = coretest::read_rows(s.db_path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].ext_headers.find("\"X-Key-Filekey\":\"plain.log\""), std::string::npos);
}

}  // namespace
