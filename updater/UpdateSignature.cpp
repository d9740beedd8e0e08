/*
 * Signs and verifies update files with libsodium Ed25519, over a short text statement rather than
 * over the file bytes alone. DigestFile reads a file once for its size and SHA-256. Statement lays
 * those out with the role, version and file name. Sign turns that statement and a 64-byte secret
 * key into a Base64 signature, and Verify checks one against a Base64 public key. Every libsodium
 * use is gated by SodiumReady, which runs sodium_init once per process and caches the outcome.
 */
#include "UpdateSignature.h"

#include <sodium.h>

#include <QCryptographicHash>
#include <QFile>

namespace Vesk {

const char* const UpdateSignature::ROLE_PATCH = "patch";
const char* const UpdateSignature::ROLE_SCRIPT = "script";
const char* const UpdateSignature::ROLE_INSTALLER = "installer";
// Roles enter the statement as length-prefixed text, so a signature made for one role fails under
// any other.
const char* const UpdateSignature::ROLE_DELTA = "delta patch";

namespace {
// DigestFile reads in 64 KiB blocks, so memory stays the same however large the installer is.
const qint64 BLOCK_SIZE = 64 * 1024;
// Changes whenever the statement's layout does, so that an old signature never reads as
// a new statement.
const char STATEMENT_TAG[] = "brevindal-update-signature";
// Written as the "format=" line right after the tag.
const int STATEMENT_FORMAT = 1;

bool SodiumReady() {
    // A function-local static is initialised once, even with concurrent callers. sodium_init
    // returns 0 on first success, 1 when already initialised and -1 on failure, so only failure
    // makes this false.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Writes name=<byte count>:<UTF-8 bytes> and a newline. The count is in UTF-8 bytes, not
// characters: version "1.2" gives "version=3:1.2", and "é" counts 2. Because the length is stated,
// a value holding '=' or a newline cannot spill into the next field.
void AppendText(QByteArray& out, const char* name, const QString& value) {
    const QByteArray utf8 = value.toUtf8();
    out += name;
    out += '=';
    out += QByteArray::number(utf8.size());
    out += ':';
    out += utf8;
    out += '\n';
}
}  // namespace

// Surrounding whitespace is trimmed first, and any invalid character aborts the decode. Callers
// always pass a nonzero size, so an empty result always means failure; for example 44 characters
// with one '=' of padding decode to 32 bytes.
QByteArray UpdateSignature::DecodeBase64(const QString& text, int size) {
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != size) return QByteArray();
    return decoded.decoded;
}

bool UpdateSignature::GenerateKeyPair(QByteArray& publicKey, QByteArray& secretKey) {
    if (!SodiumReady()) return false;
    publicKey.resize(PUBLIC_KEY_BYTES);
    secretKey.resize(SECRET_KEY_BYTES);
    return crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                               reinterpret_cast<unsigned char*>(secretKey.data())) == 0;
}

QByteArray UpdateSignature::PublicKeyOf(const QByteArray& secretKey) {
    if (!SodiumReady() || secretKey.size() != SECRET_KEY_BYTES) return QByteArray();
    // libsodium's secret key is the seed followed by the public key; signing uses the
    // stored half, so a key whose halves disagree makes signatures no key verifies.
    unsigned char seed[crypto_sign_SEEDBYTES];
    // The first 32 bytes of the secret key are the seed.
    crypto_sign_ed25519_sk_to_seed(seed, reinterpret_cast<const unsigned char*>(secretKey.constData()));
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // Regenerating the pair from the seed gives the public key the seed truly belongs to.
    const bool made = crypto_sign_seed_keypair(pk, sk, seed) == 0;
    // Both the seed and the regenerated secret key are wiped from the stack before returning, on
    // success or failure.
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(sk, sizeof sk);
    const QByteArray derived(reinterpret_cast<const char*>(pk), PUBLIC_KEY_BYTES);
    // Compared with the stored last 32 bytes of the key, which are what signing actually uses.
    if (!made || derived != secretKey.right(PUBLIC_KEY_BYTES)) return QByteArray();
    return derived;
}

bool UpdateSignature::DigestFile(const QString& path, FileDigests& digests) {
    // Reset first, so on any false return size is -1 and both digests are empty.
    digests = FileDigests{};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    QCryptographicHash md5(QCryptographicHash::Md5);
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    QByteArray block(static_cast<int>(BLOCK_SIZE), '\0');
    qint64 size = 0;
    for (;;) {
        const qint64 n = file.read(block.data(), BLOCK_SIZE);
        if (n < 0) return false;
        if (n == 0) break;
        md5.addData(block.constData(), static_cast<int>(n));
        sha256.addData(block.constData(), static_cast<int>(n));
        size += n;
    }
    // A read that returns 0 without reaching the end, as for a folder, is a failure rather than an
    // empty file.
    if (!file.atEnd()) return false;
    digests.size = size;
    // toHex yields lower-case digits, the form the manifest's MD5 fields use.
    digests.md5Hex = QString::fromLatin1(md5.result().toHex());
    digests.sha256 = sha256.result();
    return true;
}

QByteArray UpdateSignature::Statement(const QString& role, const QString& version, const QString& fileName,
                                      qint64 size, const QByteArray& sha256) {
    // The layout is the tag line, "format=1", length-prefixed role, version and file lines,
    // "size=" in decimal, and "sha256=" in hex. The sha256 length is not checked here, so a
    // wrong-sized digest simply makes a different statement.
    QByteArray out;
    out += STATEMENT_TAG;
    out += '\n';
    out += "format=" + QByteArray::number(STATEMENT_FORMAT) + '\n';
    AppendText(out, "role", role);
    AppendText(out, "version", version);
    AppendText(out, "file", fileName);
    out += "size=" + QByteArray::number(size) + '\n';
    out += "sha256=" + sha256.toHex() + '\n';
    return out;
}

QString UpdateSignature::Sign(const QByteArray& statement, const QByteArray& secretKey) {
    if (!SodiumReady() || secretKey.size() != SECRET_KEY_BYTES) return QString();
    unsigned char signature[crypto_sign_BYTES];
    // The signature is always crypto_sign_BYTES long, so its length output is passed as null.
    // Base64 of the 64 bytes is 88 characters.
    if (crypto_sign_detached(signature, nullptr,
                             reinterpret_cast<const unsigned char*>(statement.constData()),
                             static_cast<unsigned long long>(statement.size()),
                             reinterpret_cast<const unsigned char*>(secretKey.constData())) != 0)
        return QString();
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(signature), crypto_sign_BYTES).toBase64());
}

// The checks run in order: library, key, absent signature, malformed signature, then the
// cryptographic check. `why` is written only on a false return.
bool UpdateSignature::Verify(const QByteArray& statement, const QString& publicKey,
                             const QString& signatureBase64, QString& why) {
    if (!SodiumReady()) {
        why = QStringLiteral("signature library unavailable");
        return false;
    }
    const QByteArray key = DecodeBase64(publicKey, PUBLIC_KEY_BYTES);
    if (key.isEmpty()) {
        why = QStringLiteral("the configured public key is not 32 bytes of Base64");
        return false;
    }
    // Kept apart from the malformed case so that an unsigned entry gets its own reason.
    if (signatureBase64.isEmpty()) {
        why = QStringLiteral("no published signature");
        return false;
    }
    const QByteArray signature = DecodeBase64(signatureBase64, SIGNATURE_BYTES);
    if (signature.isEmpty()) {
        why = QStringLiteral("the published signature is not 64 bytes of Base64");
        return false;
    }
    // Any differing byte in the statement, such as another version string or size, makes this
    // fail.
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                    reinterpret_cast<const unsigned char*>(statement.constData()),
                                    static_cast<unsigned long long>(statement.size()),
                                    reinterpret_cast<const unsigned char*>(key.constData())) != 0) {
        why = QStringLiteral(
            "signature does not match: not what the publisher signed for this file and role and version and "
            "name");
        return false;
    }
    return true;
}

}  // namespace Vesk
