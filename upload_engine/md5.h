// MD5 digests (RFC 1321) of memory and files, in lowercase hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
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

// Incremental MD5 of bytes fed piece by piece. Copyable, and a digest can be taken without
// ending the stream, so a sender can check "what went out so far plus this piece" and go on.
class md5_stream {
public:
    md5_stream();
    md5_stream(const md5_stream& other);
    md5_stream& operator=(const md5_stream& other);
    ~md5_stream();

    // Back to the digest of nothing.
    void reset();
    void update(const void* data, size_t length);
    // Number of bytes fed since the last reset.
    uint64_t length() const { return length_; }
    // Lowercase hex MD5 of the bytes fed so far followed by `tail`; the stream is left as it was.
    // Empty when the digest library failed.
    std::string hex_with(const void* tail, size_t tail_length) const;

private:
    struct state;
    std::unique_ptr<state> state_;
    uint64_t length_ = 0;
};
