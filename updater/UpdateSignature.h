#pragma once

#include <QByteArray>
#include <QString>

namespace Vesk {

// Ed25519 signatures of published files (libsodium's multi-part form, Ed25519ph, so that
// an installer of any size is read in blocks). Keys and signatures travel as Base64.
class UpdateSignature {
public:
    static constexpr int PUBLIC_KEY_BYTES = 32;
    static constexpr int SECRET_KEY_BYTES = 64;
    static constexpr int SIGNATURE_BYTES = 64;

    UpdateSignature() = delete;

    // The bytes of strict Base64 `text` when they are exactly `size` long; empty otherwise.
    static QByteArray DecodeBase64(const QString& text, int size);
    // A new key pair; false when the library cannot start.
    static bool GenerateKeyPair(QByteArray& publicKey, QByteArray& secretKey);
    // Base64 signature of the file; empty when the file cannot be read or the key is bad.
    static QString SignFile(const QString& path, const QByteArray& secretKey);
    // True when `signatureBase64` is a signature of the file by the holder of `publicKey`
    // (Base64); otherwise false with the reason in `why`.
    static bool VerifyFile(const QString& path, const QString& publicKey, const QString& signatureBase64,
                           QString& why);
};

}  // namespace Vesk
