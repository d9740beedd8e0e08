// The signed statement, the digests it is built from, keys, and the version rules that
// publisher and updater share.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "UpdateSignature.h"
#include "UpdateUtility.h"

using Vesk::UpdateSignature;
using Vesk::UpdateUtility;

// Each case writes known bytes to a temporary file, then compares the three outputs with a single
// in-memory hash of the same bytes. The size is the byte count, the MD5 is lowercase hex text as
// toHex gives it, and the SHA-256 is the raw 32 bytes. The 200004-byte case checks that a file
// long enough to need more than one read still digests as one whole.
TEST(UpdateSignature, DigestFileGivesSizeMd5AndSha256InOneRead) {
    QTemporaryDir dir;
    const struct {
        const char* name;
        QByteArray content;
    } cases[] = {{"empty", QByteArray()},
                 {"small", QByteArray("patch bytes")},
                 {"several_blocks", QByteArray(200000, 'x') + QByteArray("tail")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.path() + "/" + c.name;
        QFile f(path);
        // A short write would leave a file that no longer matches `content`, so the digest checks
        // below would fail for the wrong reason.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(c.content) == c.content.size());
        f.close();
        UpdateSignature::FileDigests d;
        ASSERT_TRUE(UpdateSignature::DigestFile(path, d));
        EXPECT_EQ(d.size, c.content.size());
        EXPECT_EQ(d.md5Hex,
                  QString::fromLatin1(QCryptographicHash::hash(c.content, QCryptographicHash::Md5).toHex()));
        EXPECT_EQ(d.sha256, QCryptographicHash::hash(c.content, QCryptographicHash::Sha256));
    }
    UpdateSignature::FileDigests d;
    // The same `d` is reused for both refusals, so only the return value is checked here, not what
    // `d` holds afterwards.
    EXPECT_FALSE(UpdateSignature::DigestFile(dir.path(), d)) << "a folder has no digest";
    EXPECT_FALSE(UpdateSignature::DigestFile(dir.path() + "/missing", d));
}

// Checks that the public key derived from the secret key equals the one generated with it. Verify
// takes that key as Base64 text and fills `why` when it refuses.
TEST(UpdateSignature, SignedStatementVerifiesOnlyAsSigned) {
    QByteArray pub, secret;
    ASSERT_TRUE(UpdateSignature::GenerateKeyPair(pub, secret));
    EXPECT_EQ(UpdateSignature::PublicKeyOf(secret), pub);
    const QByteArray sha(32, '\x11');
    const QByteArray statement = UpdateSignature::Statement("patch", "2.0.0.0", "patch.zip", 10, sha);
    EXPECT_TRUE(statement.startsWith("brevindal-update-signature\nformat=1\n")) << statement.toStdString();
    const QString signature = UpdateSignature::Sign(statement, secret);
    QString why;
    EXPECT_TRUE(UpdateSignature::Verify(statement, QString::fromLatin1(pub.toBase64()), signature, why))
        << why.toStdString();
    // Each statement changes exactly one of the five inputs: kind, version, file name, size or
    // SHA-256. The original signature must fail on every one, so each input is bound into the
    // signed bytes.
    const QByteArray others[] = {
        UpdateSignature::Statement("script", "2.0.0.0", "patch.zip", 10, sha),
        UpdateSignature::Statement("patch", "2.0.0.1", "patch.zip", 10, sha),
        UpdateSignature::Statement("patch", "2.0.0.0", "patch.sh", 10, sha),
        UpdateSignature::Statement("patch", "2.0.0.0", "patch.zip", 11, sha),
        UpdateSignature::Statement("patch", "2.0.0.0", "patch.zip", 10, QByteArray(32, 0))};
    for (const QByteArray& other : others)
        EXPECT_FALSE(UpdateSignature::Verify(other, QString::fromLatin1(pub.toBase64()), signature, why))
            << other.toStdString();

    // A secret key whose stored public half is not its seed's signs under no key.
    QByteArray damaged = secret;
    // Byte 35 lies past the 32 bytes that `secret.left(32)` keeps below. Flipping one bit there
    // changes only the stored half, and PublicKeyOf returns empty rather than a key.
    damaged[35] = char(damaged[35] ^ 4);
    EXPECT_TRUE(UpdateSignature::PublicKeyOf(damaged).isEmpty());
    // The 32-byte prefix alone is also refused and gives no key.
    EXPECT_TRUE(UpdateSignature::PublicKeyOf(secret.left(32)).isEmpty());
}

// Only exactly four dot-separated runs of decimal digits count. A prefix, suffix, white space,
// sign, empty part, or a part too large for 32 bits is refused, as is the empty string.
TEST(UpdateUtilityVersions, ReleaseVersionIsFourNumericParts) {
    const struct {
        const char* version;
        bool release;
    } cases[] = {
        {"2.1.0.0", true},    {"0.0.0.0", true},   {"10.20.30.40", true}, {"2.1.0", false},
        {"2.1.0.0.0", false}, {"v2.1.0.0", false}, {"2.1.0.beta", false}, {"2.1..0", false},
        {"2.1.0.0\n", false}, {" 2.1.0.0", false}, {"2.1.0.-1", false},   {"2.1.0.9999999999", false},
        {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(UpdateUtility::IsReleaseVersion(QString::fromLatin1(c.version)), c.release) << c.version;
}

// Each case is written in document order. A refusal must also fill `why`.
TEST(UpdateUtilityVersions, ManifestOrderMustBeStrictlyNewestFirst) {
    const struct {
        const char* name;
        QByteArray manifest;
        bool ordered;
    } cases[] = {
        {"newest_first", R"({"patches":[{"version":"3.0.0.0"},{"version":"2.0.0.0"},{"version":"1.0.0.0"}]})",
         true},
        {"one_entry", R"({"patches":[{"version":"3.0.0.0"}]})", true},
        {"none", R"({})", true},
        {"older_above_newer", R"({"patches":[{"version":"1.5.0.0"},{"version":"2.0.0.0"}]})", false},
        {"same_twice", R"({"patches":[{"version":"2.0.0.0"},{"version":"2.0.0.0"}]})", false},
        {"equal_by_comparison", R"({"patches":[{"version":"2.0.0.0"},{"version":"2.0.0.00"}]})", false},
        {"fewer_parts_below_is_fine", R"({"patches":[{"version":"2.0.0.0"},{"version":"9.0"}]})", true},
        {"fewer_parts_above", R"({"patches":[{"version":"9.0"},{"version":"2.0.0.0"}]})", false},
    };
    for (const auto& c : cases) {
        Vesk::UpdateInfo info;
        // Every manifest here is well formed, so parsing must succeed and only the order check
        // decides the case.
        ASSERT_TRUE(UpdateUtility::ParseUpdateInfo(c.manifest, info)) << c.name;
        QString why;
        EXPECT_EQ(UpdateUtility::CheckVersionOrder(info, why), c.ordered)
            << c.name << ": " << why.toStdString();
        if (!c.ordered) EXPECT_FALSE(why.isEmpty()) << c.name;
    }
}
