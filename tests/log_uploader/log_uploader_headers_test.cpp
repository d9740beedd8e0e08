// The extension headers built from a queue row.
#include <gtest/gtest.h>

#include <QDate>

#include "Uploader.h"

using Vesk::LogUploadRecord;
using Vesk::Uploader;

namespace {

// Sets every field of the row except v1, which keeps its default, so the order id falls back to
// phone plus date.
LogUploadRecord::UploadRecord SampleRow() {
    LogUploadRecord::UploadRecord row;
    row.logType = "11";
    row.createTime = "1700000000";
    row.platform = "MAC";
    row.key = "key-1";
    row.v2 = "pd";
    row.uid = "4711";
    row.userName = "林";
    row.userPhoneNum = "88888888";
    row.system = "macOS 13";
    row.version = "3.2.1";
    row.model = "x86_64";
    row.filePath = "/tmp/a.log";
    row.flag = 1;
    return row;
}

TEST(UploaderHeaders, CarryEveryFactOfTheRow) {
    // The date is passed in so the order id is fixed: phone 88888888 followed by 20240307 gives
    // 8888888820240307.
    const auto headers = Uploader::MakeExtHeaders(SampleRow(), QDate(2024, 3, 7));
    const std::map<std::string, std::string> expected = {
        {"X-Key-Biz", "dorvaNe"},
        {"X-Key-Order-Id", "8888888820240307"},
        {"X-File-Type", "11"},
        {"X-Tolvy-Create-Time", "1700000000"},
        {"X-Tolvy-Platform", "MAC"},
        {"X-Tolvy-Key", "key-1"},
        {"X-Tolvy-V1", ""},
        {"X-Tolvy-V2", "pd"},
        {"X-Tolvy-Uid", "4711"},
        {"X-Tolvy-User-Name", "\xe6\x9e\x97"},
        {"X-Key-Telephone", "88888888"},
        {"X-Tolvy-Os", "macOS 13"},
        {"X-Tolvy-App", "3.2.1"},
        {"X-Tolvy-Model", "x86_64"},
        {"Forward-Service-Name", "default"},
    };
    // Comparing whole maps also fails on any extra or missing header, not just on a wrong value.
    EXPECT_EQ(headers, expected);
}

TEST(UploaderHeaders, OrderIdComesFromV1WhenSet) {
    struct Case {
        const char* v1;
        const char* phone;
        QDate today;
        const char* expected;
    };
    // With an empty v1 the order id is phone plus yyyyMMdd, so an 11-digit phone gives 19
    // characters; a set v1 is used as it stands.
    const Case cases[] = {
        {"", "88888888", QDate(2024, 12, 31), "8888888820241231"},
        {"", "13800000000", QDate(2025, 1, 2), "1380000000020250102"},
        {"ORD-42", "13800000000", QDate(2025, 1, 2), "ORD-42"},
    };
    for (const Case& c : cases) {
        auto row = SampleRow();
        row.v1 = c.v1;
        row.userPhoneNum = c.phone;
        const auto headers = Uploader::MakeExtHeaders(row, c.today);
        EXPECT_EQ(headers.at("X-Key-Order-Id"), c.expected) << c.v1 << " " << c.phone;
        // X-Tolvy-V1 echoes the row's v1 in every case, even when it is empty.
        EXPECT_EQ(headers.at("X-Tolvy-V1"), c.v1);
    }
}

// Each \r and each \n becomes one space, so "mac\r\nOS" keeps two spaces and no characters are
// dropped.
TEST(UploaderHeaders, LineBreaksInRowValuesBecomeSpaces) {
    auto row = SampleRow();
    row.userName = "two\nlines";
    row.system = "mac\r\nOS";
    row.v1 = "order\r";
    const auto headers = Uploader::MakeExtHeaders(row, QDate(2024, 1, 1));
    EXPECT_EQ(headers.at("X-Tolvy-User-Name"), "two lines");
    EXPECT_EQ(headers.at("X-Tolvy-Os"), "mac  OS");
    EXPECT_EQ(headers.at("X-Key-Order-Id"), "order ");
    // Every header is checked, not only the three whose fields were changed.
    for (const auto& [key, value] : headers) {
        EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << key;
    }
}

}  // namespace

namespace {

// Whether `text` is well-formed UTF-8 (Qt decodes it without a replacement character).
bool WholeCharacters(const std::string& text) {
    return !QString::fromUtf8(text.data(), static_cast<int>(text.size())).contains(QChar::ReplacementCharacter);
}

}  // namespace

// The expected sizes fit a bound of 1024 bytes: 341 three-byte characters make 1023 bytes and a
// 342nd would pass the bound, while 256 four-byte characters make exactly 1024.
TEST(UploaderHeaders, ValuesAreCutToTheBoundOnACharacterBoundary) {
    // One rule: every value goes into every request of its file, so none is longer than the
    // bound, and a cut never splits a character.
    const struct {
        const char* name;
        QString value;
        size_t expectedBytes;
    } cases[] = {
        {"twenty megabytes of ASCII", QString(20 << 20, QChar('u')), Uploader::MAX_HEADER_VALUE_BYTES},
        {"three-byte characters across the bound", QString(400, QChar(0x6797)), 1023},
        {"four-byte characters across the bound", QString::fromUtf8("\xf0\x9f\x98\x80").repeated(300), 1024},
        {"exactly the bound", QString(Uploader::MAX_HEADER_VALUE_BYTES, QChar('a')), Uploader::MAX_HEADER_VALUE_BYTES},
        {"short", QStringLiteral("Lin"), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogUploadRecord::UploadRecord row = SampleRow();
        // The phone also feeds the order id, so a long phone tests that derived header as well.
        row.userName = c.value;
        row.model = c.value;
        row.userPhoneNum = c.value;
        const auto headers = Uploader::MakeExtHeaders(row, QDate(2024, 3, 7));
        for (const char* name : {"X-Tolvy-User-Name", "X-Tolvy-Model", "X-Key-Telephone"}) {
            const std::string& value = headers.at(name);
            EXPECT_EQ(value.size(), c.expectedBytes) << name;
            EXPECT_TRUE(WholeCharacters(value)) << name;
        }
        // The order id is built from the long phone plus the date, so only its upper size is
        // checked.
        EXPECT_LE(headers.at("X-Key-Order-Id").size(), static_cast<size_t>(Uploader::MAX_HEADER_VALUE_BYTES));
    }
}
