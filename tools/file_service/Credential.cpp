/*
 * Provides the file service's credential helpers on top of OpenSSL: hex keys, strict Base64,
 * digests, random hex and constant-time comparison. verify_ask_auth ties them together. It decodes
 * the 44-character X-Key into a 32-byte nonce, and expected_token mixes that nonce with the key
 * byte by byte. The mixed bytes are then hashed to MD5 hex and that text is Base64-encoded. The
 * result is compared with X-Token in constant time.
 */
#include "Credential.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace file_service {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes the high nibble first, in lowercase, so the byte 0xAB becomes "ab".
std::string to_hex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

std::string digest_hex(const EVP_MD* md, const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Returns an empty string if the digest fails.
    if (EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr) != 1) return {};
    return to_hex(out, size);
}

}  // namespace

bool parse_key_hex(const std::string& text, CredentialKey& key) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    // Sixty-four digits make 32 bytes. White space is trimmed at both ends but not allowed inside.
    if (end - begin != 64) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = hex_value(text[begin + 2 * i]);
        int lo = hex_value(text[begin + 2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The digits "3F" give 3 × 16 + 15 = 63.
        key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

bool read_key_file(const std::string& path, CredentialKey& key, std::string& error) {
    // errno is cleared so a stale value is not reported. If opening fails without setting it, the
    // message says "cannot open" instead.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read key file " + path + ": " + (errno != 0 ? std::strerror(errno) : "cannot open");
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (!parse_key_hex(text.str(), key)) {
        error = "key file " + path + " does not hold 64 hexadecimal digits";
        return false;
    }
    return true;
}

std::string base64_encode(const std::string& bytes) {
    // Allows 4 characters per 3 bytes, rounded up, plus the terminating NUL that EVP_EncodeBlock
    // writes. 32 bytes need 44 characters plus 1.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int size = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), size > 0 ? size : 0);
}

bool base64_decode(const std::string& text, std::string& bytes) {
    if (text.empty() || text.size() % 4 != 0) return false;
    std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
    int size = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
    if (size < 0) return false;
    // EVP_DecodeBlock counts padding as zero bytes in its length, so the trailing '=' signs are
    // subtracted. A 44-character text ending in one '=' decodes to 33, giving 32.
    std::size_t padding = 0;
    if (text[text.size() - 1] == '=') ++padding;
    if (text[text.size() - 2] == '=') ++padding;
    if (static_cast<std::size_t>(size) < padding) return false;
    bytes.assign(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(size) - padding);
    // EVP_DecodeBlock tolerates white space and odd padding; insist on the canonical text.
    return base64_encode(bytes) == text;
}

std::string md5_hex(const std::string& bytes) {
    return digest_hex(EVP_md5(), bytes);
}

std::string sha256_hex(const std::string& bytes) {
    return digest_hex(EVP_sha256(), bytes);
}

std::string expected_token(const Nonce& nonce, const CredentialKey& key) {
    std::string mixed(32, '\0');
    for (unsigned i = 0; i < 32; ++i) {
        std::uint8_t b = nonce[i];
        const std::uint8_t k = key[i];
        // Mask 0 applies the XOR at every index, mask 1 at even indices, mask 3 at every fourth
        // and mask 7 at every eighth. Byte 0 goes through all four steps; byte 1 gets only the
        // XOR. The casts keep sums and differences wrapped to 8 bits.
        if ((i & RULE_MASKS[0]) == 0) b = static_cast<std::uint8_t>(b ^ k);
        if ((i & RULE_MASKS[1]) == 0)
            b = static_cast<std::uint8_t>(b & static_cast<std::uint8_t>(k + FIRST_ADDEND));
        if ((i & RULE_MASKS[2]) == 0)
            b = static_cast<std::uint8_t>(b | static_cast<std::uint8_t>(k + SECOND_ADDEND));
        if ((i & RULE_MASKS[3]) == 0) b = static_cast<std::uint8_t>(SUBTRAHEND_BASE - b);
        mixed[i] = static_cast<char>(b);
    }
    // The MD5 hex text is 32 ASCII characters, so the token is a 44-character Base64 string.
    return base64_encode(md5_hex(mixed));
}

bool verify_ask_auth(const std::string& x_key, const std::string& x_token, const CredentialKey& key) {
    std::string raw;
    // A 44-character text ending in "==" decodes to only 31 bytes, so the size check still matters
    // after strict decoding.
    if (x_key.size() != 44 || !base64_decode(x_key, raw) || raw.size() != 32) return false;
    Nonce nonce;
    for (std::size_t i = 0; i < 32; ++i) nonce[i] = static_cast<std::uint8_t>(raw[i]);
    return constant_time_equal(expected_token(nonce, key), x_token);
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    // A generator failure returns an empty string, as does a request for 0 bytes.
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) return {};
    return to_hex(buffer.data(), buffer.size());
}

bool constant_time_equal(const std::string& a, const std::string& b) {
    // Lengths are compared openly; only the contents are compared in constant time.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace file_service
