// Prints the digest of a file by MD5::md5file and the seconds it took.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "md5.h"

namespace {

const char USAGE[] =
    "usage: bench_md5 FILE\n"
    "Prints the MD5 digest of FILE taken by the engine's MD5::md5file and the seconds it took.\n";

}  // namespace

// Exit status 0 after printing, 1 when no digest comes back, 2 on a wrong argument count.
int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc != 2) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // Only the md5file call is timed, on the monotonic steady clock, so a wall-clock change cannot
    // skew the seconds.
    auto start = std::chrono::steady_clock::now();
    std::string digest = MD5::md5file(argv[1]);
    std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    // An empty digest is the only failure sign read here, reported as an unreadable file.
    if (digest.empty()) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    printf("%s %.6f\n", digest.c_str(), spent.count());
    return 0;
}
