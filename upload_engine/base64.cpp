/*
 * Converts bytes to and from Base64 text. Encoding indexes Base64Table with each 6-bit group of
 * the input. Decoding looks each character up in DecodeTable, where a negative entry marks a byte
 * outside the alphabet, and works one group at a time. It stops at padding or at a short group.
 */
#include "base64.h"

const char Base64::Base64Table[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// clang-format off
const int64_t Base64::DecodeTable[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 62, -1, -1, -1, 63,
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, -1, -1, -1, -1, -1, -1,
    -1,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14,
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, -1, -1, -1, -1, -1,
    -1, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};
// clang-format on

std::string Base64::encode(const std::string& bytes) {
    return encodeFromArray(bytes.data(), bytes.size());
}

// A null pointer gives an empty string whatever the length. The reserve is the exact padded size:
// four characters for each started group of three bytes.
std::string Base64::encodeFromArray(const char* data, size_t length) {
    std::string out;
    if (!data) return out;
    out.reserve((length + 2) / 3 * 4);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        out += Base64Table[p[i] >> 2];
        out += Base64Table[((p[i] & 3) << 4) | (p[i + 1] >> 4)];
        out += Base64Table[((p[i + 1] & 15) << 2) | (p[i + 2] >> 6)];
        out += Base64Table[p[i + 2] & 63];
    }
    // The one or two bytes left over are padded with "=" to a full four characters; for example
    // "Ma" (0x4D, 0x61) gives the indexes 19, 22 and 4, so "TWE=".
    if (length - i == 2) {
        out += Base64Table[p[i] >> 2];
        out += Base64Table[((p[i] & 3) << 4) | (p[i + 1] >> 4)];
        out += Base64Table[(p[i + 1] & 15) << 2];
        out += '=';
    } else if (length - i == 1) {
        out += Base64Table[p[i] >> 2];
        out += Base64Table[(p[i] & 3) << 4];
        out += "==";
    }
    return out;
}

std::string Base64::decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        // Bytes outside the alphabet are skipped before a group starts.
        while (i < n && DecodeTable[static_cast<unsigned char>(text[i])] < 0) ++i;
        if (i >= n) break;
        // Up to four 6-bit values are gathered. A "=" only ends the group once two values are in;
        // an earlier one is skipped like any other non-alphabet byte.
        int64_t v[4];
        int count = 0;
        bool stop = false;
        while (count < 4 && i < n) {
            unsigned char c = static_cast<unsigned char>(text[i++]);
            if (c == '=' && count >= 2) {
                stop = true;
                break;
            }
            int64_t d = DecodeTable[c];
            if (d < 0) continue;  // a stray byte inside a group is ignored
            v[count++] = d;
        }
        // Two values make one byte, three make two and four make three. "TWE=" collects 19, 22 and
        // 4 and stops at "=", so (19<<2)|(22>>4) gives 77 ("M") and ((22&15)<<4)|(4>>2) gives 97
        // ("a"). A lone value yields nothing.
        if (count >= 2) out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
        if (count >= 3) out += static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2));
        if (count >= 4) out += static_cast<char>(((v[2] & 3) << 6) | v[3]);
        // Padding, or a group cut short by the end of the text, ends decoding; nothing after it is
        // read.
        if (stop || count < 4) break;
    }
    return out;
}
