/*
 * Computes MD5 digests through OpenSSL's EVP interface. One-shot digests of memory and files run a
 * private context whose failure flag latches, and render the 16 bytes either as hex or as a
 * six-character code. md5_stream keeps its EVP context in a separately allocated state. That lets
 * a stream be copied, and lets it give the digest of its bytes plus a tail without ending it.
 */
#include "md5.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

struct md_ctx_free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

struct file_close {
    void operator()(FILE* f) const { fclose(f); }
};

// Incremental MD5 over OpenSSL's EVP interface.
class md5_context {
public:
    md5_context() : ctx_(EVP_MD_CTX_new()) {
        ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1;
    }
    // Once a step fails, ok_ stays false: later updates do nothing and finish only reports the
    // failure. An empty update is skipped.
    void update(const void* data, size_t length) {
        if (ok_ && length > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, length) == 1;
    }
    bool finish(unsigned char digest[16]) {
        unsigned int n = 0;
        return ok_ && EVP_DigestFinal_ex(ctx_.get(), digest, &n) == 1 && n == 16;
    }

private:
    md_ctx_ptr ctx_;
    bool ok_ = false;
};

// Each byte becomes two digits, high nibble first: 0xa7 gives "a7".
std::string to_hex(const unsigned char digest[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace

// A failed digest leaves 16 zero bytes, so md5 of a failed digest is 32 "0" characters. md5file,
// by contrast, reports failure as an empty string.
void md5bin(const void* data, size_t length, unsigned char digest[16]) {
    md5_context ctx;
    ctx.update(data, length);
    if (!ctx.finish(digest)) std::fill(digest, digest + 16, 0);
}

std::string MD5::md5(const void* data, size_t length) {
    unsigned char digest[16];
    md5bin(data, length, digest);
    return to_hex(digest);
}

std::string MD5::md5(std::string text) {
    return md5(text.data(), text.size());
}

std::string MD5::md5file(FILE* stream) {
    if (!stream) return std::string();
    md5_context ctx;
    // Large reads: each digest update and each copy out of the stdio buffer has a fixed
    // cost that 1024-byte steps would pay half a million times for a big file.
    std::vector<unsigned char> block(1 << 16);
    size_t n;
    while ((n = fread(block.data(), 1, block.size(), stream)) > 0) ctx.update(block.data(), n);
    unsigned char digest[16];
    if (ferror(stream) || !ctx.finish(digest)) return std::string();
    return to_hex(digest);
}

std::string MD5::md5file(const char* path) {
    if (!path) return std::string();
    std::unique_ptr<FILE, file_close> f(fopen(path, "rb"));
    if (!f) return std::string();
    return md5file(f.get());
}

std::string MD5::md5sum6(const void* data, size_t length) {
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    unsigned char digest[16];
    md5bin(data, length, digest);
    std::string out(6, '0');
    // Each of the first six digest bytes is taken mod 62: a byte of 200 gives 14, the character
    // "e".
    for (int i = 0; i < 6; ++i) out[i] = alphabet[digest[i] % 62];
    return out;
}

std::string MD5::md5sum6(std::string text) {
    return md5sum6(text.data(), text.size());
}

struct md5_stream::state {
    md_ctx_ptr ctx{EVP_MD_CTX_new()};
    bool ok = false;
};

md5_stream::md5_stream() : state_(new state) {
    reset();
}

md5_stream::md5_stream(const md5_stream& other) : state_(new state) {
    *this = other;
}

md5_stream& md5_stream::operator=(const md5_stream& other) {
    if (this == &other) return *this;
    // The copy is usable only when the source was usable and its context was copied. length_ is
    // copied either way.
    state_->ok = other.state_->ok && state_->ctx &&
                 EVP_MD_CTX_copy_ex(state_->ctx.get(), other.state_->ctx.get()) == 1;
    length_ = other.length_;
    return *this;
}

md5_stream::~md5_stream() = default;

void md5_stream::reset() {
    state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), EVP_md5(), nullptr) == 1;
    length_ = 0;
}

void md5_stream::update(const void* data, size_t length) {
    if (length == 0) return;
    if (state_->ok) state_->ok = EVP_DigestUpdate(state_->ctx.get(), data, length) == 1;
    // The byte count grows even after the digest has failed, so length() counts bytes fed, not
    // bytes digested.
    length_ += length;
}

std::string md5_stream::hex_with(const void* tail, size_t tail_length) const {
    if (!state_->ok) return std::string();
    // Finishing a digest ends an EVP context, so the tail and the final step go into a copy. The
    // stream itself can go on being fed.
    md_ctx_ptr copy(EVP_MD_CTX_new());
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), state_->ctx.get()) != 1) return std::string();
    if (tail_length > 0 && EVP_DigestUpdate(copy.get(), tail, tail_length) != 1) return std::string();
    unsigned char digest[16];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(copy.get(), digest, &n) != 1 || n != 16) return std::string();
    return to_hex(digest);
}
