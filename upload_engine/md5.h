// MD5 digests (RFC 1321) of memory and files, in lowercase hexadecimal.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// The 16-byte binary digest of the bytes.
void md5bin(const void* data, size_t length, unsigned char digest[16]);

class MD5 {
public:
    static std::string md5(const void* data, size_t length);
    static std::string md5(std::string text);
    // Digests everything read from the stream's current position; neither rewinds nor closes it.
    // A read error gives an empty string.
    static std::string md5file(FILE* stream);
    // Empty string when the file cannot be opened or read.
    static std::string md5file(const char* path);
    // Six characters: each of the first six digest bytes taken mod 62 into [0-9a-zA-Z].
    static std::string md5sum6(const void* data, size_t length);
    static std::string md5sum6(std::string text);
};
