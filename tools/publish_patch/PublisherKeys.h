#pragma once

#include <QByteArray>
#include <QString>

#include "PatchPublisher.h"
#include "UpdateSignature.h"

// The publisher's keys: key files read with a bound, the secret key checked against its
// public half, and every signature checked at once. (GenerateKey and PublicKeyOfFile of
// PatchPublisher live beside these, in PublisherKeys.cpp.)
namespace Vesk {
namespace Publishing {

// Reads a key file (one line of Base64, a few KiB at most).
bool ReadKeyFile(const QString& path, QByteArray& text, QString& error);
// Reads a secret key and makes sure its public half belongs to it.
bool ReadSigningKey(const QString& path, QByteArray& secretKey, QByteArray& publicKey, PublishStatus& status,
                    QString& error);
// Signs the statement of a published file and checks the signature at once with the
// key's public half, so that no signature leaves the tool unverified.
bool SignPublished(const QString& path, const char* role, const QString& version, const QByteArray& secretKey,
                   const QByteArray& publicKey, const UpdateSignature::FileDigests& digests,
                   QString& signature, QString& error);

}  // namespace Publishing
}  // namespace Vesk
