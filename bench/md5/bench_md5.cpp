// Prints the digest of a file by MD5::md5file and the seconds it took.
#include <chrono>
#include <cstdio>

#include "md5.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    std::string digest = MD5::md5file(argv[1]);
    std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    if (digest.empty()) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    printf("%s %.6f\n", digest.c_str(), spent.count());
    return 0;
}
