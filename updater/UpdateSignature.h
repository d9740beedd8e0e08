#pragma once

#include <QByteArray>
#include <QString>

namespace Vesk {

// Ed25519 signatures (libsodium) of published update files. What is signed is not the
// file alone but a short statement binding it to its place in the manifest: the role it
// plays, the version of its entry, its file name, its size and its SHA-256. A signed file
// therefore cannot be replayed under another version, given another role or renamed.
// The publisher builds the statement from the file it publishes, the updater from the
// manifest entry and the file it downloaded. Keys and signatures travel as Base64.
class UpdateSignature {
public:
    static constexpr int PUBLIC_KEY_BYTES = 32;
    static constexpr int SECRET_KEY_BYTES = 64;
    static constexpr int SIGNATURE_BYTES = 64;
    static constexpr int SHA256_BYTES = 32;

    // Roles of a published file.
    static const char* const ROLE_PATCH;
    static const char* const ROLE_SCRIPT;
    static const char* const ROLE_INSTALLER;
    static const char* const ROLE_DELTA;

    // Size and digests of a file, from one read.
    struct FileDigests {
        qint64 size = -1;
        QString md5Hex;     // 32 lower-case hex digits
        QByteArray sha256;  // 32 bytes
    };

    UpdateSignature() = delete;

    // The bytes of strict Base64 `text` when they are exactly `size` long; empty otherwise.
    static QByteArray DecodeBase64(const QString& text, int size);
    // A new key pair; false when the library cannot start.
    static bool GenerateKeyPair(QByteArray& publicKey, QByteArray& secretKey);
    // The public half of a secret key; empty when `secretKey` is not one whose stored
    // public half belongs to its seed (such a key signs under no published key).
    static QByteArray PublicKeyOf(const QByteArray& secretKey);
    // Reads the file once for its size, MD5 and SHA-256; false when it cannot be read
    // to its end (a folder, a missing file).
    static bool DigestFile(const QString& path, FileDigests& digests);
    // The signed statement. Every text is length-prefixed, so no two different sets of
    // fields give the same bytes.
    static QByteArray Statement(const QString& role, const QString& version, const QString& fileName,
                                qint64 size, const QByteArray& sha256);
    // Base64 signature of `statement`; empty when the key is bad.
    static QString Sign(const QByteArray& statement, const QByteArray& secretKey);
    // True when `signatureBase64` is a signature of `statement` by the holder of
    // `publicKey` (Base64); otherwise false with the reason in `why`.
    static bool Verify(const QByteArray& statement, const QString& publicKey, const QString& signatureBase64,
                       QString& why);
};

}  // namespace Vesk
