/*
 * Checks the MD5 and Base64 helpers against published vectors and edge cases. Every MD5 entry
 * point used here must give the same lowercase hex for the RFC 1321 inputs: string, pointer and
 * length, the raw 16-byte output, a file path and an open stream. The stream form reads from the
 * stream's current position and leaves it at its end. Inputs that cannot be read give an empty
 * string. Base64 is checked for padding at each length mod three, for round trips over every byte
 * value, for decoding that stops at padding and skips bytes outside the alphabet, and for encode
 * and decode tables that are inverses of each other.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "base64.h"
#include "md5.h"

namespace {

// Deleter for file_ptr, so a stream opened in a test is closed even when an ASSERT returns early;
// unique_ptr calls it only for a non-null pointer, so a failed fopen needs no extra check.
struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// RFC 1321, appendix A.5.
const std::pair<const char*, const char*> kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, MatchesRfc1321ForEveryForm) {
    // One temporary directory serves all vectors; f.bin is rewritten for each input, so the file
    // digest always sees the current text.
    testsupport::TempDir dir;
    for (const auto& c : kRfc1321) {
        std::string text = c.first;
        // Tags any failure with the input text, since every vector runs through the same loop
        // body.
        SCOPED_TRACE(text);
        EXPECT_EQ(MD5::md5(text), c.second);
        EXPECT_EQ(MD5::md5(text.data(), text.size()), c.second);

        unsigned char bin[16];
        md5bin(text.data(), text.size(), bin);
        char hex[33];
        // Writes two hex digits per byte; a size of 3 leaves room for the NUL, and the last call
        // puts it at hex[32], so the 33-byte buffer ends as a C string (byte 0xd4 becomes "d4").
        for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", bin[i]);
        EXPECT_EQ(std::string(hex), c.second);

        std::string path = dir.file("f.bin");
        ASSERT_TRUE(testsupport::write_file(path, text));
        EXPECT_EQ(MD5::md5file(path.c_str()), c.second);
    }
}

TEST(Md5, StreamIsReadFromItsPositionAndLeftOpen) {
    testsupport::TempDir dir;
    // The data does not end on a 1024-byte boundary, and i * 7 + 3 wraps through the byte range,
    // so zero and high byte values both occur.
    std::string data(1025, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    std::string path = dir.file("stream.bin");
    // The four-byte "HEAD" prefix is skipped by the fseek below, so only data should be digested.
    ASSERT_TRUE(testsupport::write_file(path, "HEAD" + data));

    file_ptr f(fopen(path.c_str(), "rb"));
    ASSERT_TRUE(f);
    ASSERT_EQ(fseek(f.get(), 4, SEEK_SET), 0);
    // Just over 1024 bytes, read from an offset, digests like the same bytes in memory.
    EXPECT_EQ(MD5::md5file(f.get()), MD5::md5(data));
    // The stream is at its end, not rewound: a second digest sees nothing.
    EXPECT_EQ(MD5::md5file(f.get()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, EmptyStreamAndUnreadableInputs) {
    testsupport::TempDir dir;
    std::string empty = dir.file("empty");
    ASSERT_TRUE(testsupport::write_file(empty, ""));
    file_ptr f(fopen(empty.c_str(), "rb"));
    EXPECT_EQ(MD5::md5file(f.get()), "d41d8cd98f00b204e9800998ecf8427e");

    // A missing path, a directory and a null stream each yield an empty string, which cannot be
    // mistaken for the 32-character digest of empty input.
    EXPECT_EQ(MD5::md5file(dir.file("missing").c_str()), "");
    EXPECT_EQ(MD5::md5file(dir.path().c_str()), "");  // a directory cannot be read
    EXPECT_EQ(MD5::md5file(static_cast<FILE*>(nullptr)), "");
}

TEST(Md5, ShortDigest) {
    // Both overloads must agree on the short form.
    EXPECT_EQ(MD5::md5sum6("abc"), "k1isYo");
    EXPECT_EQ(MD5::md5sum6(std::string("abc").data(), 3), "k1isYo");
    // md5("") starts d4 1d 8c d9 8f 00: 212%62=26 'q', 29 't', 140%62=16 'g', 217%62=31 'v', 143%62=19 'j', 0
    // '0'.
    EXPECT_EQ(MD5::md5sum6(""), "qtgvj0");
}

TEST(Base64, MatchesRfc4648ForEveryLengthModThree) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    // Each case goes through both encoders and back through the decoder, so the two encode paths
    // and decode are checked against the same RFC 4648 output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::string in = c.first;
        EXPECT_EQ(Base64::encode(in), c.second);
        EXPECT_EQ(Base64::encodeFromArray(in.data(), in.size()), c.second);
        EXPECT_EQ(Base64::decode(c.second), in);
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (size_t len : {size_t(254), size_t(255), size_t(256)}) {
        std::string part = all.substr(0, len);
        std::string encoded = Base64::encode(part);
        // Encoded length is ceil(len / 3) * 4: 254 and 255 give 85 groups, or 340 characters, and
        // 256 gives 86 groups, or 344.
        EXPECT_EQ(encoded.size(), (len + 2) / 3 * 4);
        EXPECT_EQ(encoded.find_first_not_of(std::string(Base64::Base64Table) + "="), std::string::npos);
        // Padding starts where the last group's missing bytes begin: 254 % 3 = 2 leaves one '=' at
        // 339, 256 % 3 = 1 puts two '=' from 342, and 255 has none.
        EXPECT_EQ(encoded.find('='), len % 3 == 0 ? std::string::npos : encoded.size() - (3 - len % 3));
        EXPECT_EQ(Base64::decode(encoded), part);
    }
}

TEST(Base64, DecodingStopsAtPaddingAndSkipsOutsideBytes) {
    // Decoding ends at the first '=', whatever follows it, and CR, LF and space are skipped rather
    // than rejected.
    EXPECT_EQ(Base64::decode("Zg==Zm9v"), "f");   // "=" third in its group
    EXPECT_EQ(Base64::decode("Zm8=Zm9v"), "fo");  // "=" fourth in its group
    EXPECT_EQ(Base64::decode("Zm8"), "fo");       // unpadded
    EXPECT_EQ(Base64::decode("\r\n Zm9v\nYmFy"), "foobar");
}

TEST(Base64, Tables) {
    EXPECT_STREQ(Base64::Base64Table, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    int mapped = 0;
    // Each mapped byte must lead back to itself through Base64Table, and each unmapped one must be
    // exactly -1; exactly 64 mapped values make the two tables inverses.
    for (int i = 0; i < 256; ++i) {
        if (Base64::DecodeTable[i] >= 0) {
            ++mapped;
            EXPECT_EQ(Base64::Base64Table[Base64::DecodeTable[i]], static_cast<char>(i));
        } else {
            EXPECT_EQ(Base64::DecodeTable[i], -1);
        }
    }
    EXPECT_EQ(mapped, 64);
}

}  // namespace
