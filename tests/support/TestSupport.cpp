/*
 * Provides the helpers that the test binaries share. TempDir makes a fresh folder and removes it
 * again. PrivateHome and run_command each hold a TempDir of their own: PrivateHome points HOME and
 * the XDG variables into it, and run_command keeps a child's standard output and error there until
 * read_file collects them. DeadPort and PrivateHome abort the whole process when they cannot be
 * set up, so no test runs against the caller's folders or without its port.
 * corrupt_sqlite_page_holding reads a database file with read_file, damages one page in memory and
 * writes everything back with write_file.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

// mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700. On failure
// path_ stays empty, which both the destructor and PrivateHome test for.
TempDir::TempDir() {
    // Since C++17, pattern.data() is writable, so after mkdtemp the string itself holds the final
    // name.
    std::string pattern = (fs::temp_directory_path() / "brevindal-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    path_ = made ? made : "";
}

// The error_code overload keeps a failed removal from throwing out of a destructor.
TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
}

// HOME gets the folder itself through the empty suffix, and each XDG variable gets a subfolder
// below it.
PrivateHome::PrivateHome() {
    const std::pair<const char*, const char*> folders[] = {
        {"HOME", ""},
        {"XDG_DATA_HOME", "/.local/share"},
        {"XDG_CONFIG_HOME", "/.config"},
        {"XDG_CACHE_HOME", "/.cache"},
    };
    std::error_code ec;
    for (const auto& folder : folders) {
        const std::string path = dir_.path() + folder.second;
        // For HOME the path is the TempDir itself, which already exists, so create_directories
        // returns false and is_directory carries the check. An empty dir_.path() would turn the
        // paths into "/.config" and the like at the filesystem root, so it fails first.
        if (dir_.path().empty() || !(fs::create_directories(path, ec) || fs::is_directory(path)) ||
            setenv(folder.first, path.c_str(), 1) != 0) {
            // Running on with the caller's own folders is what this object is there to prevent.
            std::fprintf(stderr, "cannot set up a private %s at %s\n", folder.first, path.c_str());
            // abort ends the process at once, without destructors or atexit handlers, so no test
            // starts with the real folders.
            std::abort();
        }
    }
}

DeadPort::DeadPort() {
    // SOCK_CLOEXEC keeps programs started through run_command from inheriting the socket and
    // holding the port after this object closes it.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port asks bind for any free port, which getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Without the port every test using it would prove nothing.
        std::perror("DeadPort");
        std::abort();
    }
    // The port comes back in network byte order.
    port_ = ntohs(addr.sin_port);
}

DeadPort::~DeadPort() {
    // fd_ is always a valid socket here, because the constructor aborts otherwise.
    close(fd_);
}

bool write_file(const std::string& path, const std::string& content) {
    // trunc replaces any earlier content, so a shorter write leaves no old tail behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The stream state after write tells whether every byte was accepted.
    return static_cast<bool>(out);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable file and an empty file both give an empty string, so callers cannot tell them
    // apart.
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    // An inaccessible path counts as absent instead of throwing.
    return fs::exists(path, ec);
}

std::string unique_name(const std::string& prefix) {
    static int counter = 0;
    // The pid separates test processes running side by side, and the counter separates calls
    // within one process, for example "key_4242_1" and then "key_4242_2".
    return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

command_result run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           int timeout_ms) {
    command_result result;
    // An empty argv gives the defaults: exit_code -1, not timed out, no output.
    if (argv.empty()) return result;
    // io lives until the return, so the output files are read before the folder is removed.
    TempDir io;
    const std::string out_path = io.file("out"), err_path = io.file("err");
    std::vector<char*> args;
    // The pointers refer to the caller's strings; the child gets its own copy of them through
    // fork, and execv does not modify them despite the const_cast.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv needs the argument list to end with a null pointer.
    args.push_back(nullptr);
    const pid_t pid = fork();
    // When fork fails, the default result is returned and nothing has run.
    if (pid < 0) return result;
    if (pid == 0) {
        for (const std::string& e : env) {
            const auto eq = e.find('=');
            if (eq == std::string::npos) continue;
            // setenv runs only in the child, so the test's own environment stays unchanged. For
            // "NAME=", c_str() + eq + 1 points at the terminating NUL, which sets an empty value.
            // Entries without '=' are skipped.
            setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
        }
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 126 and 127 follow the shell's conventions for "cannot run" and "not found", and the
        // parent sees them as exit_code.
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // execv does not search PATH, so argv[0] must be a path. The new program gets the
        // environment modified above.
        execv(args[0], args.data());
        // _exit keeps the child from running the parent's atexit handlers or flushing stdio
        // buffers it copied through fork.
        _exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // With WNOHANG, 0 means the child still runs. The loop polls every 10 ms until the
        // deadline.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        // On a waitpid error the result is returned without output and with exit_code -1.
        if (done < 0) return result;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            // The blocking waitpid after SIGKILL reaps the child, so no zombie remains.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A timeout or a death by signal leaves exit_code at -1.
    if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    // Both files are read only after the child is reaped, so they hold everything it wrote.
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set, even to an empty value, wins over the compiled-in defaults.
    if (v) return v;
    // ctest sets these; a test binary run by hand gets the folders of its own build.
    const std::string key = name;
    if (key == "BREVINDAL_SOURCE_DIR") return BREVINDAL_TEST_DEFAULT_SOURCE_DIR;
    if (key == "BREVINDAL_BUILD_DIR") return BREVINDAL_TEST_DEFAULT_BUILD_DIR;
    if (key == "BREVINDAL_BUNDLE_DIR") return BREVINDAL_TEST_DEFAULT_BUNDLE_DIR;
    return "";
}

bool corrupt_sqlite_page_holding(const std::string& path, const std::string& marker) {
    std::string bytes = read_file(path);
    // The SQLite header is 100 bytes. The magic includes its NUL, hence the explicit length 16,
    // which a C-string constructor would cut at the NUL.
    if (bytes.size() < 100 || bytes.compare(0, 16, std::string("SQLite format 3\0", 16)) != 0) return false;
    // The page size is big-endian at offset 16; 1 stands for 65536.
    std::size_t page = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    if (page == 1) page = 65536;
    // Searching from offset `page` skips page 1. With a page size of 4096 and the marker at 9000,
    // the search finds it at 9000.
    const std::size_t at = bytes.find(marker, page);
    if (at == std::string::npos) return false;
    // Rounding down to the page start: 9000 / 4096 * 4096 = 8192, so bytes 8192 to 12287 become
    // 0xFF.
    const std::size_t first = at / page * page;
    // The min shortens the count for a final page that is cut short, and replacing count bytes
    // with the same count keeps the file size.
    bytes.replace(first, std::min(page, bytes.size() - first), std::min(page, bytes.size() - first), '\xFF');
    return write_file(path, bytes);
}

}  // namespace testsupport
