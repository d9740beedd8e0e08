// Base64 round trips, MD5 against OpenSSL's own digest, the hexadecimal form, the short
// digest and the ask_auth token on arbitrary bytes.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base64.h"
#include "md5.h"
#include "upload_file.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "property failed: %s\n", what);
        abort();
    }
}

std::string hex_of(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

bool is_lower_hex(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // Base64: encoding has the exact length and alphabet, and decoding gives the bytes back.
    const std::string encoded = Base64::encode(bytes);
    check(encoded.size() == (size + 2) / 3 * 4, "base64 length");
    check(encoded == Base64::encodeFromArray(bytes.data(), size), "base64 encode forms agree");
    for (char c : encoded)
        check(c == '=' || Base64::DecodeTable[static_cast<unsigned char>(c)] >= 0, "alphabet");
    check(Base64::decode(encoded) == bytes, "base64 round trip");
    // Decoding arbitrary text is lenient; what it gives encodes and decodes back to itself.
    const std::string decoded = Base64::decode(bytes);
    check(decoded.size() <= size, "decode never grows");
    check(Base64::decode(Base64::encode(decoded)) == decoded, "decoded round trip");

    // MD5 equals OpenSSL's digest of the same bytes, in every form.
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int expected_len = 0;
    check(EVP_Digest(data, size, expected, &expected_len, EVP_md5(), nullptr) == 1 && expected_len == 16,
          "openssl md5");
    const std::string hex = MD5::md5(data, size);
    check(hex.size() == 32 && is_lower_hex(hex), "md5 hex form");
    check(hex == hex_of(expected, 16), "md5 equals openssl");
    check(MD5::md5(bytes) == hex, "md5 string form");
    unsigned char bin[16];
    md5bin(data, size, bin);
    check(memcmp(bin, expected, 16) == 0, "md5bin");
    if (size > 0) {
        FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
        check(stream != nullptr, "fmemopen");
        check(MD5::md5file(stream) == hex, "md5file of a stream");
        fclose(stream);
    }

    // Short digest: six characters of [0-9a-zA-Z], each a digest byte mod 62.
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string six = MD5::md5sum6(data, size);
    check(six.size() == 6 && six == MD5::md5sum6(bytes), "md5sum6 forms");
    for (int i = 0; i < 6; ++i) check(six[i] == alphabet[expected[i] % 62], "md5sum6 bytes");

    // ask_auth token: Base64 of 32 lowercase hex digits, whatever the nonce and key.
    if (size >= 64) {
        const std::string token = make_ca_token(data, data + 32);
        check(token.size() == 44, "token length");
        const std::string digest = Base64::decode(token);
        check(digest.size() == 32 && is_lower_hex(digest), "token digest form");
        check(make_ca_token(data, data + 32) == token, "token reproducible");
    }
    return 0;
}
