#include "UpdateSignature.h"

#include <sodium.h>

#include <QFile>

namespace Vesk {

namespace {
const qint64 BLOCK_SIZE = 64 * 1024;

bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Feeds the whole file into `state`; false when it cannot be read to its end.
bool HashFile(const QString& path, crypto_sign_state& state) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    QByteArray block(static_cast<int>(BLOCK_SIZE), '\0');
    for (;;) {
        const qint64 n = file.read(block.data(), BLOCK_SIZE);
        if (n < 0) return false;
        if (n == 0) return file.atEnd();
        crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(block.constData()),
                           static_cast<unsigned long long>(n));
    }
}
}  // namespace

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

QString UpdateSignature::SignFile(const QString& path, const QByteArray& secretKey) {
    if (!SodiumReady() || secretKey.size() != SECRET_KEY_BYTES) return QString();
    crypto_sign_state state;
    crypto_sign_init(&state);
    if (!HashFile(path, state)) return QString();
    unsigned char signature[crypto_sign_BYTES];
    if (crypto_sign_final_create(&state, signature, nullptr,
                                 reinterpret_cast<const unsigned char*>(secretKey.constData())) != 0)
        return QString();
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(signature), crypto_sign_BYTES).toBase64());
}

bool UpdateSignature::VerifyFile(const QString& path, const QString& publicKey,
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
    if (signatureBase64.isEmpty()) {
        why = QStringLiteral("no published signature");
        return false;
    }
    QByteArray signature = DecodeBase64(signatureBase64, SIGNATURE_BYTES);
    if (signature.isEmpty()) {
        why = QStringLiteral("the published signature is not 64 bytes of Base64");
        return false;
    }
    crypto_sign_state state;
    crypto_sign_init(&state);
    if (!HashFile(path, state)) {
        why = QStringLiteral("file unreadable");
        return false;
    }
    if (crypto_sign_final_verify(&state, reinterpret_cast<unsigned char*>(signature.data()),
                                 reinterpret_cast<const unsigned char*>(key.constData())) != 0) {
        why = QStringLiteral("signature does not match");
        return false;
    }
    return true;
}

}  // namespace Vesk
