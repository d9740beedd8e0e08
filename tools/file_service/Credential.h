#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace file_service {

using CredentialKey = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 32>;

// Mixing constants and index masks shared with the engine's token derivation.
constexpr std::uint8_t FIRST_ADDEND = 0x5A;
constexpr std::uint8_t SECOND_ADDEND = 0x33;
constexpr std::uint8_t SUBTRAHEND_BASE = 0xC3;
constexpr unsigned RULE_MASKS[4] = {0x00, 0x01, 0x03, 0x07};

// Parses exactly 64 hexadecimal digits (surrounding white space allowed).
bool parse_key_hex(const std::string& text, CredentialKey& key);
bool read_key_file(const std::string& path, CredentialKey& key, std::string& error);

std::string base64_encode(const std::string& bytes);
// Strict decoding: only canonical padded Base64 is accepted.
bool base64_decode(const std::string& text, std::string& bytes);

std::string md5_hex(const std::string& bytes);
std::string sha256_hex(const std::string& bytes);

// The X-Token value the client must send for this nonce.
std::string expected_token(const Nonce& nonce, const CredentialKey& key);
// Checks an ask_auth request's X-Key / X-Token pair; false when malformed or wrong.
bool verify_ask_auth(const std::string& x_key, const std::string& x_token, const CredentialKey& key);

// Random lowercase hexadecimal text of 2 * bytes characters (session ids, tokens).
std::string random_hex(std::size_t bytes);

// Equal-length texts compared without leaking where they differ.
bool constant_time_equal(const std::string& a, const std::string& b);

}  // namespace file_service
