// The log uploader's command line and its start-up refusals: help and wrong options come
// before the single-instance key; a configuration it cannot use ends it at once with a
// non-zero status and one message naming the file, the member and the rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CommandCheck.h"
#include "TestSupport.h"

namespace {

// One run of the copied program: its arguments, what Resources/upload.json is (absent, a text, or
// a folder), and the exit status and output expected.
struct command_case {
    const char* name;
    std::vector<std::string> args;
    const char* upload_json;  // null: no upload.json in the bundle
    int exit_code;
    std::string out_has;  // empty: standard output must be empty
    std::string err_has;  // empty: not looked at
};

// The three URLs every configuration needs, so that each configuration is complete except for the
// member under test; it ends without a comma, so callers append the key or the closing braces.
const std::string kUrls =
    R"("caproxy_url":"http://127.0.0.1:1/ask_auth","uploader_url":"http://127.0.0.1:1/upload",)"
    R"("fileservice_url":"http://127.0.0.1:1")";

// In place of a text: a folder named upload.json.
const char kAFolder[] = "(a folder)";

// Searching resumes one past each match, so overlapping matches count too: "aa" in "aaa" gives 2.
// The loop uses it to require that the expected message appears exactly once.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(LogUploaderCommandLine, AnswersHelpRefusesOptionsAndEndsOnAConfigurationItCannotUse) {
    const std::string program =
        testsupport::env("BREVINDAL_BUNDLE_DIR") + "/Contents/MacOS/brevindal_loguploader";
    const std::string badKey = std::string(63, '7');
    const std::string truncated = R"({"in_use":"pd","write_log":1,"pd":{"caproxy_u)";
    const std::string shortKey =
        R"({"in_use":"pd","write_log":1,"pd":{)" + kUrls + R"(,"secret_key":")" + badKey + R"("}})";
    // 63 'a' plus 'g' gives the full 64 characters, so only the non-hexadecimal digit can cause
    // the refusal.
    const std::string notHexKey = R"({"in_use":"pd","write_log":1,"pd":{)" + kUrls + R"(,"secret_key":")" +
                                  std::string(63, 'a') + R"(g"}})";
    // Lacks both write_log and secret_key, yet the case expects only the write_log message, so
    // that member must be checked first.
    const std::string noLevel = R"({"in_use":"pd","pd":{)" + kUrls + "}}";
    const std::string noKey = R"({"in_use":"pd","write_log":1,"pd":{)" + kUrls + "}}";
    // A valid 64-digit key, with a leading comma so it can follow kUrls.
    const std::string key = R"(,"secret_key":")" + std::string(64, '7') + "\"";
    const std::string notAUrl =
        R"({"in_use":"pd","write_log":1,"pd":{"caproxy_url":"http://127.0.0.1:1/ask_auth",)"
        R"("uploader_url":"127.0.0.1 upload","fileservice_url":"http://127.0.0.1:1")" +
        key + "}}";
    // Well formed, but its only section is "qa"; the program must still look for "pd" and refuse.
    const std::string qaOnly = R"({"in_use":"qa","write_log":1,"qa":{)" + kUrls + key + "}}";
    // The UTF-8 byte-order mark bytes placed before an otherwise usable configuration.
    const std::string withBom =
        "\xEF\xBB\xBF" + std::string(R"({"in_use":"pd","write_log":1,"pd":{)") + kUrls + key + "}}";

    // The help and unknown-option cases have no upload.json at all, so they pass only if they are
    // answered before the configuration is read.
    const command_case cases[] = {
        {"--help", {"--help"}, nullptr, 0, "usage: brevindal_loguploader", ""},
        {"-h", {"-h"}, nullptr, 0, "usage: brevindal_loguploader", ""},
        {"unknown option",
         {"--frobnicate"},
         nullptr,
         2,
         "",
         "brevindal_loguploader: unknown option: --frobnicate\nusage:"},
        {"missing upload.json", {}, nullptr, 1, "", "upload.json: cannot open: No such file or directory"},
        {"truncated upload.json", {}, truncated.c_str(), 1, "", "upload.json: not valid JSON: "},
        {"secret_key of 63 digits",
         {},
         shortKey.c_str(),
         1,
         "",
         "upload.json: \"pd\".\"secret_key\" must be 64 hexadecimal digits"},
        {"secret_key not hexadecimal",
         {},
         notHexKey.c_str(),
         1,
         "",
         "upload.json: \"pd\".\"secret_key\" must be 64 hexadecimal digits"},
        {"write_log missing", {}, noLevel.c_str(), 1, "", "upload.json: \"write_log\" must be an integer"},
        {"secret_key missing",
         {},
         noKey.c_str(),
         1,
         "",
         "upload.json: \"pd\".\"secret_key\" must be 64 hexadecimal digits"},
        {"uploader_url not a URL",
         {},
         notAUrl.c_str(),
         1,
         "",
         "upload.json: \"pd\".\"uploader_url\" must be an http:// or https:// URL with a host"},
        // The main client's contract: log uploads always go to "pd", whatever "in_use" says.
        {"in_use naming another section",
         {},
         qaOnly.c_str(),
         1,
         "",
         "upload.json: no environment section \"pd\" (the environment the program runs in; \"in_use\", here "
         "\"qa\", applies only when the program names none)"},
        {"a folder named upload.json",
         {},
         kAFolder,
         1,
         "",
         "upload.json: is a folder; the configuration must be a file"},
        {"byte-order mark", {}, withBom.c_str(), 1, "", "upload.json: begins with a byte-order mark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh directory and its own bundle copy of the program, so that a file
        // or folder from one case never carries into the next.
        testsupport::TempDir dir;
        const std::string macos = dir.file("Brevindal.app/Contents/MacOS");
        const std::string resources = dir.file("Brevindal.app/Contents/Resources");
        std::filesystem::create_directories(macos);
        std::filesystem::create_directories(resources);
        std::filesystem::copy_file(program, macos + "/brevindal_loguploader");
        // Compared by pointer, not by text: only the kAFolder array itself selects the folder
        // case.
        if (c.upload_json == kAFolder)
            std::filesystem::create_directories(resources + "/upload.json");
        else if (c.upload_json)
            ASSERT_TRUE(testsupport::write_file(resources + "/upload.json", c.upload_json));
        std::vector<std::string> argv{macos + "/brevindal_loguploader"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Both the data location and the single-instance scope are unique to this run, so runs
        // cannot meet each other's files or keys.
        const auto r = testsupport::run_command(
            argv, {"XDG_DATA_HOME=" + dir.file("data"),
                   "BREVINDAL_INSTANCE_SCOPE=" + testsupport::unique_name("lu_cli")});
        ASSERT_FALSE(r.timed_out) << "a refused configuration must end the program";
        testsupport::expect_status_and_output(r, c.exit_code, c.out_has);
        if (!c.err_has.empty()) {
            EXPECT_EQ(Count(r.err, c.err_has), 1u) << r.err;
        }
        // For exit codes 0 and 2 (help and unknown option), nothing may be written under the data
        // folder; refused configurations end with 1 and are not held to this.
        if (c.exit_code != 1) EXPECT_FALSE(testsupport::file_exists(dir.file("data")));
        // Applies to every case, not only to the short-key one.
        EXPECT_EQ(r.err.find(badKey), std::string::npos) << "the key's text must not be shown";
    }
}

}  // namespace
