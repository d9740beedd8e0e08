// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Base64 {
public:
    static const char Base64Table[65];
    // 0..63 for alphabet characters, -1 for every other byte value.
    static const int64_t DecodeTable[256];

    static std::string encode(const std::string& bytes);
    static std::string encodeFromArray(const char* data, size_t length);
    // Skips non-alphabet bytes between groups; stops at "=" in the third or fourth place.
    static std::string decode(const std::string& text);
};
