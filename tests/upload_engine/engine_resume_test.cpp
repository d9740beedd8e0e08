// Resumption after the host process died mid-upload: the engine runs in a child
// process, is killed with SIGKILL, and a new one finishes the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "FileService.h"
#include "TestSupport.h"
#include "net_engine_support.h"

extern char** environ;

using namespace nettest;
using testsupport::FileService;
using testsupport::FileServiceOptions;

namespace {

pid_t spawn_host(const std::string& data_dir, const std::string& config_dir, const std::string& file) {
    const std::string program = NET_UPLOAD_HOST;
    std::vector<std::string> args = {program, data_dir, config_dir, file};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Waits (bounded) for the child to end; its wait status, or -1 when it did not end in time.
int wait_child(pid_t pid, std::chrono::seconds timeout) {
    int status = -1;
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return status;
}

}  // namespace

TEST(ResumeAfterRestart, KilledHostResumesAtTheServiceOffset) {
    FileServiceOptions options;
    options.delay_ms = 100;
    FileService service(options);
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;

    testsupport::TempDir data, config, files;
    const std::string path = files.file("resume.log");
    // Enough chunks that the kill below lands well before the end even on a loaded machine.
    const size_t size = 48 * 262144;
    const std::string content = pattern_bytes(size);
    ASSERT_TRUE(testsupport::write_file(path, content));
    const std::string base = service.base_url();
    write_config(config.path(), "qa", {base + "/ask_auth", base + "/upload", base});

    // First run: killed once a few chunks are in and the session is stored.
    pid_t pid = spawn_host(data.path(), config.path(), path);
    ASSERT_GT(pid, 0);
    const std::string info_path = data.file("upload_info.log");
    const bool going = wait_until([&] {
        return stored_row(data.file("upload.db"), path).url.size() > 0 &&
               lines_with(info_path, "upload partly succ.").size() >= 3;
    });
    int first_status = 0;
    const bool ended_early = waitpid(pid, &first_status, WNOHANG) == pid;
    if (!ended_early) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(going) << "host ended on its own: " << ended_early << " (status " << first_status << ")\n"
                       << "ask_auth requests: " << service.count("/ask_auth")
                       << ", upload requests: " << service.count("/upload") << "\ninfo log:\n"
                       << testsupport::read_file(info_path) << "\nerror log:\n"
                       << testsupport::read_file(data.file("upload_error.log"));

    const StoredRow row = stored_row(data.file("upload.db"), path);
    ASSERT_FALSE(row.session_id.empty());
    ASSERT_FALSE(row.token.empty());
    EXPECT_EQ(row.url, base + "/upload");
    const std::string first_logs =
        testsupport::read_file(info_path) + testsupport::read_file(data.file("upload_error.log"));
    EXPECT_EQ(first_logs.find(row.session_id), std::string::npos);
    EXPECT_EQ(first_logs.find(row.token), std::string::npos);
    ASSERT_TRUE(service.stored_files().empty());
    const int ask_auth_before = service.count("/ask_auth");
    const int try_upload_before = service.count("/try_upload");
    const size_t ranges_before = service.upload_ranges().size();

    // Second run: every configured address is dead, so only the stored session URL can work.
    testsupport::DeadPort dead;
    write_config(config.path(), "qa", {dead.base() + "/ask_auth", dead.base() + "/upload", dead.base()});
    pid = spawn_host(data.path(), config.path(), path);
    ASSERT_GT(pid, 0);
    const int status = wait_child(pid, std::chrono::seconds(120));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << "\n"
        << testsupport::read_file(data.file("upload_error.log"));

    EXPECT_EQ(service.count("/ask_auth"), ask_auth_before);
    EXPECT_EQ(service.count("/try_upload"), try_upload_before);
    // The restarted engine probes from byte 0 again (the first run's probe is the other one).
    const auto ranges = service.upload_ranges();
    ASSERT_GT(ranges.size(), ranges_before);
    const std::string probe = "bytes 0-1023/" + std::to_string(size);
    EXPECT_EQ(ranges[0], probe);
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), probe), 2);
    // The probe's answer moved the offset to what the service already held.
    const auto resumed = lines_with(info_path, "upload partly succ.");
    ASSERT_FALSE(resumed.empty());
    unsigned old_offset = 1, next_offset = 0, sent = 0;
    ASSERT_EQ(sscanf(resumed[0].c_str(),
                     "upload partly succ. uploaded offset: %u, return next offset: %u, uploaded size: %u",
                     &old_offset, &next_offset, &sent),
              3);
    EXPECT_EQ(old_offset, 0u);
    EXPECT_EQ(sent, 1024u);
    EXPECT_GE(next_offset, 1024u + 2 * 262144u);
    EXPECT_EQ(testsupport::read_file(info_path).find("get response succ"), std::string::npos);
    const std::string second_logs =
        testsupport::read_file(info_path) + testsupport::read_file(data.file("upload_error.log"));
    EXPECT_EQ(second_logs.find(row.session_id), std::string::npos);
    EXPECT_EQ(second_logs.find(row.token), std::string::npos);

    auto stored = service.stored_files();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content(), content);
    EXPECT_FALSE(stored_row(data.file("upload.db"), path).exists);
}
