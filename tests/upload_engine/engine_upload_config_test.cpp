// upload.json as the engine reads it at start: every member it uses is checked, and each
// refusal names the member and the rule; one row per mistake an operator can make.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "TestSupport.h"
#include "upload_config.h"

namespace {

// 64 hexadecimal digits in mixed case. It decodes to 0x00 first and 0xFF last, and its first 16
// characters must never appear in a refusal.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// Builds a section holding all four members the reader requires, with valid loopback defaults.
// rest is spliced raw before the closing brace, so it must begin with a comma.
std::string section(const std::string& caproxy = "http://127.0.0.1:1/ask_auth",
                    const std::string& uploader = "http://127.0.0.1:1/upload",
                    const std::string& fileservice = "http://127.0.0.1:1", const std::string& rest = "") {
    return R"({"caproxy_url":")" + caproxy + R"(","uploader_url":")" + uploader + R"(","fileservice_url":")" +
           fileservice + R"(","secret_key":")" + kKey + "\"" + rest + "}";
}

// Wraps a section as "pd", with in_use "pd" and write_log 1. top is spliced after write_log, so it
// too must begin with a comma.
std::string document(const std::string& top, const std::string& pd = section()) {
    return R"({"in_use":"pd","write_log":1)" + top + R"(,"pd":)" + pd + "}";
}

// What stands at the upload.json path before the read: written text, nothing, a directory, or a
// named pipe.
enum class Layout { TEXT, ABSENT, FOLDER, FIFO };

struct config_case {
    const char* name;
    Layout layout;
    std::string text;
    const char* env;  // null: the section named by "in_use"
    int result;
    std::string why;  // part of the reason given
};

// Each case gets its own TempDir, so the path does not yet exist for ABSENT. Creation failures are
// EXPECTs, so the reader still runs and its answer is still compared.
int Read(const testsupport::TempDir& dir, const config_case& c, upload_config* config, std::string* why) {
    const std::string path = dir.file("upload.json");
    switch (c.layout) {
        case Layout::TEXT:
            EXPECT_TRUE(testsupport::write_file(path, c.text));
            break;
        case Layout::ABSENT:
            break;
        case Layout::FOLDER:
            EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
            break;
        case Layout::FIFO:
            EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
    }
    return read_upload_config(path, c.env, config, why);
}

TEST(EngineUploadConfig, EachMistakeIsRefusedNamingTheMemberAndTheRule) {
    // Shared wording for URL refusals. Some cases expect a parenthesised detail after it, from
    // host parsing.
    const std::string urlRule = "must be an http:// or https:// URL with a host";
    // The oversized text pads past MAX_CONFIG_BYTES, and the message names 65536. The cut-off text
    // is 45 characters long, so offset 45 is its end. "uploader_url a number" has no secret_key,
    // yet the URL refusal is expected, so URL members are judged before the key. A missing or
    // non-hex key gives CONFIG_BAD_KEY; an unknown section gives CONFIG_NO_SECTION. When the
    // program names "pd" it overrides in_use "qa", and the missing pd section is refused with a
    // reason naming both.
    const config_case cases[] = {
        {"no file", Layout::ABSENT, "", nullptr, CONFIG_CANNOT_OPEN,
         "cannot open: No such file or directory"},
        {"a folder named upload.json", Layout::FOLDER, "", nullptr, CONFIG_CANNOT_OPEN,
         "is a folder; the configuration must be a file"},
        {"a pipe named upload.json", Layout::FIFO, "", nullptr, CONFIG_CANNOT_OPEN, "is not a regular file"},
        {"larger than the reader takes", Layout::TEXT,
         document(R"(,"padding":")" + std::string(MAX_CONFIG_BYTES, 'x') + "\""), nullptr, CONFIG_INCORRECT,
         "is larger than 65536 bytes"},
        {"empty", Layout::TEXT, "", nullptr, CONFIG_INCORRECT, "is empty; it must hold a JSON object"},
        {"byte-order mark", Layout::TEXT, "\xEF\xBB\xBF" + document(""), nullptr, CONFIG_INCORRECT,
         "begins with a byte-order mark"},
        {"cut off", Layout::TEXT, R"({"in_use":"pd","write_log":1,"pd":{"caproxy_u)", nullptr,
         CONFIG_INCORRECT, "not valid JSON: Missing a closing quotation mark in string at offset 45"},
        {"not an object", Layout::TEXT, "[1]", nullptr, CONFIG_INCORRECT,
         "the document must be a JSON object"},
        {"no in_use", Layout::TEXT, R"({"write_log":1,"pd":)" + section() + "}", nullptr, CONFIG_INCORRECT,
         "\"in_use\" must be a string naming the environment section"},
        {"in_use a number", Layout::TEXT, R"({"in_use":3,"write_log":1,"pd":)" + section() + "}", nullptr,
         CONFIG_INCORRECT, "\"in_use\" must be a string"},
        {"no write_log", Layout::TEXT, R"({"in_use":"pd","pd":)" + section() + "}", nullptr, CONFIG_INCORRECT,
         "\"write_log\" must be an integer"},
        {"write_log text", Layout::TEXT, R"({"in_use":"pd","write_log":"1","pd":)" + section() + "}", nullptr,
         CONFIG_INCORRECT, "\"write_log\" must be an integer"},
        {"in_use names no section", Layout::TEXT, R"({"in_use":"qa","write_log":1,"pd":)" + section() + "}",
         nullptr, CONFIG_NO_SECTION, "no environment section \"qa\" (named by \"in_use\")"},
        {"the program's environment missing", Layout::TEXT,
         R"({"in_use":"qa","write_log":1,"qa":)" + section() + "}", "pd", CONFIG_NO_SECTION,
         "no environment section \"pd\" (the environment the program runs in; \"in_use\", here \"qa\", "
         "applies "
         "only when the program names none)"},
        {"section not an object", Layout::TEXT, document("", "[]"), nullptr, CONFIG_INCORRECT,
         "\"pd\" must be an object holding the service URLs"},
        {"caproxy_url missing", Layout::TEXT,
         document("", R"({"uploader_url":"http://a/upload","fileservice_url":"http://a","secret_key":")" +
                          kKey + "\"}"),
         nullptr, CONFIG_INCORRECT, "\"pd\".\"caproxy_url\" must be a string (a URL)"},
        {"uploader_url a number", Layout::TEXT,
         document("", R"({"caproxy_url":"http://a/ask_auth","uploader_url":7,"fileservice_url":"http://a"})"),
         nullptr, CONFIG_INCORRECT, "\"pd\".\"uploader_url\" must be a string (a URL)"},
        {"uploader_url not a URL", Layout::TEXT, document("", section("http://a/ask_auth", "upload here")),
         nullptr, CONFIG_INCORRECT, "\"pd\".\"uploader_url\" " + urlRule},
        {"uploader_url with a space in the host", Layout::TEXT,
         document("", section("http://a/ask_auth", "http://up load/x")), nullptr, CONFIG_INCORRECT,
         "\"pd\".\"uploader_url\" " + urlRule + " (Bad hostname)"},
        {"caproxy_url without a host", Layout::TEXT, document("", section("http://:8080/ask_auth")), nullptr,
         CONFIG_INCORRECT, "\"pd\".\"caproxy_url\" " + urlRule + " (No host part in the URL)"},
        {"fileservice_url of another scheme", Layout::TEXT,
         document("", section("http://a/ask_auth", "http://a/upload", "ftp://a")), nullptr, CONFIG_INCORRECT,
         "\"pd\".\"fileservice_url\" " + urlRule},
        {"caproxy_url without a scheme", Layout::TEXT, document("", section("127.0.0.1:1/ask_auth")), nullptr,
         CONFIG_INCORRECT, "\"pd\".\"caproxy_url\" " + urlRule},
        {"secret_key missing", Layout::TEXT,
         document("", R"({"caproxy_url":"http://a/ask_auth","uploader_url":"http://a/upload",)"
                      R"("fileservice_url":"http://a"})"),
         nullptr, CONFIG_BAD_KEY, "\"pd\".\"secret_key\" must be 64 hexadecimal digits"},
        {"secret_key not hexadecimal", Layout::TEXT,
         document("", R"({"caproxy_url":"http://a/ask_auth","uploader_url":"http://a/upload",)"
                      R"("fileservice_url":"http://a","secret_key":")" +
                          std::string(63, 'a') + "g\"}"),
         nullptr, CONFIG_BAD_KEY, "\"pd\".\"secret_key\" must be 64 hexadecimal digits"},
        {"track_url not a URL", Layout::TEXT, document(R"(,"track_url":"track.example:8001")"), nullptr,
         CONFIG_INCORRECT, "\"track_url\" " + urlRule},
        {"track_url a number", Layout::TEXT, document(R"(,"track_url":8001)"), nullptr, CONFIG_INCORRECT,
         "\"track_url\" " + urlRule},
        {"upload_back_host with a path", Layout::TEXT, document(R"(,"upload_back_host":"up.example/ask")"),
         nullptr, CONFIG_INCORRECT, "\"upload_back_host\" must be a host name"},
        {"upload_back_ip with a port", Layout::TEXT, document(R"(,"upload_back_ip":"10.0.0.1:80")"), nullptr,
         CONFIG_INCORRECT, "\"upload_back_ip\" must be an IPv4 address or a host name"},
        {"upload_back_ip with a space", Layout::TEXT, document(R"(,"upload_back_ip":"10.0.0 .1")"), nullptr,
         CONFIG_INCORRECT, "\"upload_back_ip\" must be an IPv4 address or a host name"},
    };
    // Every case starts from an empty directory and a fresh upload_config, so no state carries
    // between rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        upload_config config;
        std::string why;
        EXPECT_EQ(Read(dir, c, &config, &why), c.result);
        // Only a part of the reason must match; the full reason is printed on failure.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        // Checked for every row, including the key refusals, so the reason never echoes the key's
        // leading digits.
        EXPECT_EQ(why.find(kKey.substr(0, 16)), std::string::npos) << "the key's text must not be shown";
    }
}

TEST(EngineUploadConfig, AcceptedFilesGiveWhatTheEngineUses) {
    struct accepted_case {
        const char* name;
        std::string text;
        const char* env;
        std::string env_name;
        std::string uploader_url;
        std::string track_url;
    };
    // An https section with an explicit port, to show the scheme and port survive into
    // uploader_url.
    const std::string qa =
        section("https://qa.example/ask_auth", "https://qa.example:8443/upload", "https://qa.example");
    // A program-named "pd" beats in_use "qa" and sets env_name to pd. track_url stays empty when
    // absent, and a bracketed IPv6 host is accepted in all three URLs.
    const accepted_case cases[] = {
        {"in_use selects its section", R"({"in_use":"qa","write_log":2,"qa":)" + qa + "}", nullptr, "qa",
         "https://qa.example:8443/upload", ""},
        {"the program's environment wins over in_use",
         R"({"in_use":"qa","write_log":2,"qa":)" + qa + R"(,"pd":)" + section() + "}", "pd", "pd",
         "http://127.0.0.1:1/upload", ""},
        {"optional members",
         document(R"(,"track_url":"http://t.example:2","upload_back_host":"h.example",)"
                  R"("upload_back_ip":"127.0.0.5")"),
         nullptr, "pd", "http://127.0.0.1:1/upload", "http://t.example:2"},
        {"an IPv6 host",
         document("", section("http://[::1]:9/ask_auth", "http://[::1]:9/upload", "http://[::1]:9")), nullptr,
         "pd", "http://[::1]:9/upload", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        ASSERT_TRUE(testsupport::write_file(dir.file("upload.json"), c.text));
        upload_config config;
        std::string why;
        ASSERT_EQ(read_upload_config(dir.file("upload.json"), c.env, &config, &why), CONFIG_OK) << why;
        EXPECT_EQ(config.env_name, c.env_name);
        EXPECT_EQ(config.uploader_url, c.uploader_url);
        EXPECT_EQ(config.track_url, c.track_url);
        // write_log_read is set on every accepted file.
        EXPECT_TRUE(config.write_log_read);
        // secret_key holds the decoded bytes: 64 digits give 32 bytes, so index 31 is the last.
        // kKey begins "00" and ends "FF".
        EXPECT_EQ(config.secret_key[0], 0x00);
        EXPECT_EQ(config.secret_key[31], 0xFF);
    }
}

// The level is known before a later member is refused, so that refusal reaches the log.
TEST(EngineUploadConfig, LevelIsReadBeforeALaterRefusal) {
    testsupport::TempDir dir;
    // in_use names "rd", but there is no rd section.
    ASSERT_TRUE(testsupport::write_file(dir.file("upload.json"), R"({"in_use":"rd","write_log":2})"));
    upload_config config;
    std::string why;
    // The section lookup fails, yet write_log (2) and env_name are already filled in. A caller can
    // therefore log the refusal at the configured level.
    EXPECT_EQ(read_upload_config(dir.file("upload.json"), nullptr, &config, &why), CONFIG_NO_SECTION);
    EXPECT_TRUE(config.write_log_read);
    EXPECT_EQ(config.write_log, 2);
    EXPECT_EQ(config.env_name, "rd");
}

}  // namespace
