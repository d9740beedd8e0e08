/*
 * Reads key files with a size bound, derives and checks a secret key's public half, signs each
 * published file's statement and verifies the result at once, and creates or inspects key pairs
 * for PatchPublisher. ReadKeyFile feeds ReadSigningKey, which PublicKeyOfFile uses to get a secret
 * key together with its checked public half. SignPublished needs both halves. GenerateKey writes
 * the pair as two Base64 lines, the secret one owner-only.
 */
#include "PublisherKeys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>

#include "PublishSupport.h"

namespace Vesk {
namespace Publishing {

namespace {

// A key file holds one line of Base64.
const qint64 MAX_KEY_FILE_SIZE = 4096;

}  // namespace

bool ReadKeyFile(const QString& path, QByteArray& text, QString& error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = "cannot read the key file " + path + ": " + file.errorString();
        return false;
    }
    // Only the first 4096 bytes are read; anything longer is cut there and left to the decoding
    // that follows.
    text = file.read(MAX_KEY_FILE_SIZE);
    return true;
}

bool ReadSigningKey(const QString& path, QByteArray& secretKey, QByteArray& publicKey, PublishStatus& status,
                    QString& error) {
    QByteArray text;
    if (!ReadKeyFile(path, text, error)) {
        status = PUBLISH_IO_FAILED;
        return false;
    }
    // From here on every failure is a refusal of the key's content, not an I/O error.
    status = PUBLISH_REFUSED;
    secretKey = UpdateSignature::DecodeBase64(QString::fromLatin1(text), UpdateSignature::SECRET_KEY_BYTES);
    if (secretKey.isEmpty()) {
        error = "not a signing key (64 bytes of Base64): " + path;
        return false;
    }
    publicKey = UpdateSignature::PublicKeyOf(secretKey);
    if (publicKey.isEmpty()) {
        error = "the signing key " + path +
                " is damaged: its public half does not belong to its seed, its signatures would verify under "
                "no key";
        return false;
    }
    return true;
}

bool SignPublished(const QString& path, const char* role, const QString& version, const QByteArray& secretKey,
                   const QByteArray& publicKey, const UpdateSignature::FileDigests& digests,
                   QString& signature, QString& error) {
    // The statement binds the role, version, bare file name (not its folder), size and SHA-256, so
    // moving the file to another folder does not change the statement.
    const QByteArray statement = UpdateSignature::Statement(
        QString::fromLatin1(role), version, QFileInfo(path).fileName(), digests.size, digests.sha256);
    signature = UpdateSignature::Sign(statement, secretKey);
    QString why;
    if (signature.isEmpty() ||
        !UpdateSignature::Verify(statement, QString::fromLatin1(publicKey.toBase64()), signature, why)) {
        error = "the signature of " + path + " does not verify: " + why;
        return false;
    }
    return true;
}
}  // namespace Publishing

using namespace Publishing;

bool PatchPublisher::GenerateKey(const QString& privateKeyPath, QString& publicKey, QString& error) {
    // For a privateKeyPath of keys/release, the pair is keys/release and keys/release.pub.
    const QString publicKeyPath = privateKeyPath + QStringLiteral(".pub");
    // Neither file may exist in any form: a link (even a dangling one) could point the
    // secret key anywhere, and an existing public key may be the one clients hold.
    for (const QString& path : {privateKeyPath, publicKeyPath}) {
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
            error = "will not replace " + path + ": it exists" +
                    (S_ISLNK(st.st_mode) ? QStringLiteral(" (a symbolic link)") : QString());
            return false;
        }
    }
    QByteArray pub;
    QByteArray secret;
    if (!UpdateSignature::GenerateKeyPair(pub, secret)) {
        error = QStringLiteral("cannot generate a key pair: the signature library does not start");
        return false;
    }
    // Only the secret key's folder is created; the public key lands in the same folder, since its
    // path only adds a suffix.
    const QString folder = QFileInfo(privateKeyPath).absolutePath();
    if (!QDir().mkpath(folder)) {
        error = "cannot create " + folder + ": " + SystemError();
        return false;
    }
    // Created exclusively, never through a link, owner-only from the first byte.
    auto writeNew = [&error](const QString& path, const QByteArray& content, mode_t mode) {
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            error = "cannot create " + path + ": " + SystemError();
            return false;
        }
        // write may take fewer bytes than asked. The loop resumes where it stopped, retries after
        // EINTR, and gives up on any other error or a zero-byte write.
        qint64 written = 0;
        while (written < content.size()) {
            const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += n;
        }
        // A short write or a failed fsync leaves no partial file behind: the file is unlinked
        // after closing.
        const bool ok = written == content.size() && ::fsync(fd) == 0;
        if (!ok) error = "cannot write " + path + ": " + SystemError();
        ::close(fd);
        if (!ok) ::unlink(QFile::encodeName(path).constData());
        return ok;
    };
    // The secret key is written first. If the public one then cannot be written, the secret file
    // is removed too, so a failure leaves neither file.
    if (!writeNew(privateKeyPath, secret.toBase64() + '\n', 0600)) return false;
    publicKey = QString::fromLatin1(pub.toBase64());
    if (!writeNew(publicKeyPath, publicKey.toLatin1() + '\n', 0644)) {
        ::unlink(QFile::encodeName(privateKeyPath).constData());
        return false;
    }
    return true;
}

bool PatchPublisher::PublicKeyOfFile(const QString& secretKeyPath, QString& publicKey, QString& error) {
    QByteArray secret;
    QByteArray pub;
    PublishStatus status = PUBLISH_OK;
    // The status ReadSigningKey sets is not passed on; only the error text reports the failure.
    if (!ReadSigningKey(secretKeyPath, secret, pub, status, error)) return false;
    publicKey = QString::fromLatin1(pub.toBase64());
    return true;
}
}  // namespace Vesk
