/*
 * Makes uniquely named scratch folders under /dev/shm when it is a directory, else /tmp, records
 * each in one shared list, and removes them all at exit; also writes whole files.
 */
#include "fuzz_engine_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace enginefuzz {

namespace {

std::vector<std::string>& made_dirs() {
    static std::vector<std::string> dirs;
    return dirs;
}

void remove_made_dirs() {
    std::error_code ignored;
    for (const std::string& dir : made_dirs()) std::filesystem::remove_all(dir, ignored);
}

}  // namespace

std::string scratch_dir(const char* name) {
    struct stat st {};
    const std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string templ = base + "/" + name + "-XXXXXX";
    if (!mkdtemp(&templ[0])) {
        perror("mkdtemp");
        abort();
    }
    // The list is empty only before the first push, so the exit handler is registered once.
    if (made_dirs().empty()) atexit(remove_made_dirs);
    made_dirs().push_back(templ);
    return templ;
}

bool write_file(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    // A zero size skips fwrite, so an empty input still succeeds; fclose must succeed as well.
    const bool ok = (size == 0 || fwrite(data, 1, size, f) == size);
    return fclose(f) == 0 && ok;
}

}  // namespace enginefuzz
