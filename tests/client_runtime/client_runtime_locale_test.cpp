// Locale tables: the line grammar, loading with its warnings, lookups, and the two
// tables compiled into the programs' resources.
#include <gtest/gtest.h>

#include <QDebug>
#include <QFile>
#include <thread>
#include <utility>
#include <vector>

#include "Locale.h"
#include "MessageLog.h"
#include "QtPrinters.h"
#include "TestSupport.h"

using Vesk::Locale;

namespace {

// Writes the bytes to a file of the given name inside dir and returns its path as a QString.
QString WriteTemp(const testsupport::TempDir& dir, const char* name, const QByteArray& content) {
    const std::string path = dir.file(name);
    testsupport::write_file(path, content.toStdString());
    return QString::fromStdString(path);
}

TEST(LocaleLineTest, ValidLines) {
    struct Case {
        const char* line;
        const char* key;
        const char* text;
    };
    // A valid line is a key, exactly one tab, then text between quotes, ended by LF, CRLF or
    // nothing. The key may be empty or end in a space, and quotes and tabs inside the text stay.
    // Backslash sequences and %1 are kept as written, non-ASCII UTF-8 passes through unchanged,
    // and a lone quote gives empty text.
    const Case cases[] = {
        {"IDS_A\t\"hello\"\n", "IDS_A", "hello"},
        {"IDS_A\t\"hello\"\r\n", "IDS_A", "hello"},
        {"IDS_A\t\"hello\"", "IDS_A", "hello"},
        {"IDS_Q\t\"a\"b\"\n", "IDS_Q", "a\"b"},
        {"IDS_E\t\"\n", "IDS_E", ""},
        {"IDS_E\t\"\"\n", "IDS_E", ""},
        {"\t\"no key\"\n", "", "no key"},
        {"IDS_P \t\"x\"\n", "IDS_P ", "x"},
        {"IDS_B\t\"C:\\dir %1 \\n\"\n", "IDS_B", "C:\\dir %1 \\n"},
        {"IDS_T\t\"a\tb\"\n", "IDS_T", "a\tb"},
        {"IDS_U\t\"\xe7\xa1\xae\xe5\xae\x9a\"\n", "IDS_U", "\xe7\xa1\xae\xe5\xae\x9a"},
    };
    for (const Case& c : cases) {
        // A fresh log for each case, so every valid line is checked to log nothing at all.
        MessageLog log;
        QString key;
        QString text;
        EXPECT_TRUE(Locale::CheckLineValidity(QString::fromUtf8(c.line), key, text)) << c.line;
        EXPECT_EQ(key, QString::fromUtf8(c.key)) << c.line;
        EXPECT_EQ(text, QString::fromUtf8(c.text)) << c.line;
        EXPECT_TRUE(log.messages().empty()) << c.line;
    }
}

TEST(LocaleLineTest, InvalidLinesAreReportedAsReadAndLeaveOutputsAlone) {
    const char* lines[] = {
        "IDS_T\t\t\"x\"\n",  // two tabs
        "IDS_S \"x\"\n",     // space for the tab
        "IDS_N\tx\n",        // no quotes
        "IDS_N\t\"x\n",      // no closing quote
        "IDS_N\tx\"\n",      // no opening quote
        "IDS_W\t\"x\" \n",   // trailing space counts
        "IDS_R\t\"x\"\r",    // a lone CR is not a terminator
        "IDS_M\t\n",         // nothing after the tab
        "\n",                // blank line
        "",
    };
    for (const char* line : lines) {
        MessageLog log;
        // Sentinel values show that a rejected line leaves both outputs as they were.
        QString key = QStringLiteral("key before");
        QString text = QStringLiteral("text before");
        EXPECT_FALSE(Locale::CheckLineValidity(QString::fromUtf8(line), key, text)) << line;
        EXPECT_EQ(key, QStringLiteral("key before"));
        EXPECT_EQ(text, QStringLiteral("text before"));
        ASSERT_EQ(log.messages().size(), 1u) << line;
        EXPECT_EQ(log.messages()[0].type, QtWarningMsg);
        QString quoted;
        // The expected warning quotes the line the way QDebug prints a QString, with quotes and
        // escapes, so a blank line appears as "\n".
        QDebug(&quoted).nospace() << QString::fromUtf8(line);
        EXPECT_EQ(log.messages()[0].text, QStringLiteral("invalid line: ") + quoted) << line;
    }
}

TEST(LocaleLoadTest, LoadsAFileWithItsWarnings) {
    testsupport::TempDir dir;
    // The content has a CRLF line, a blank line, a key given twice, a text given twice under two
    // keys, and a NUL inside a line. The bytes from the NUL to the next newline are dropped
    // without a warning, so IDS_Z keeps "cut" and IDS_LAST is still read.
    const QByteArray content = QByteArray(
                                   "IDS_A\t\"one\"\r\n"
                                   "IDS_B\t\"two\"\n"
                                   "\n"
                                   "IDS_A\t\"other\"\n"
                                   "IDS_C\t\"two\"\n"
                                   "IDS_B\t\"one\"\n"
                                   "IDS_Z\t\"cut\"") +
                               '\0' +
                               "tail\n"
                               "IDS_LAST\t\"end\"";
    const QString path = WriteTemp(dir, "zh-CN.txt", content);
    QHash<QString, QString> table;
    MessageLog log;
    Locale::LoadLocaleFile(path, table);

    // The first text of a repeated key stays, while a repeated text is still stored under its new
    // key, as IDS_C shows.
    const QHash<QString, QString> expected{
        {"IDS_A", "one"}, {"IDS_B", "two"}, {"IDS_C", "two"}, {"IDS_Z", "cut"}, {"IDS_LAST", "end"}};
    EXPECT_EQ(table, expected);
    // Warnings follow the file's order, and for the line IDS_B "one" the repeated key is reported
    // before the repeated text.
    const QStringList warnings{
        "invalid line: \"\\n\"",   "repeated key: \"IDS_A\"", "repeated value: \"two\"",
        "repeated key: \"IDS_B\"", "repeated value: \"one\"",
    };
    EXPECT_EQ(log.texts(), warnings);
    for (const LoggedMessage& m : log.messages()) EXPECT_EQ(m.type, QtWarningMsg);
}

TEST(LocaleLoadTest, MissingFileAndEmptyPathChangeNothingSilently) {
    Locale locale;
    testsupport::TempDir dir;
    // Loads a first table so that the failed loads below have something to keep.
    locale.Init(WriteTemp(dir, "a.txt", "IDS_A\t\"a\""));
    MessageLog log;
    // An empty path and a missing file must both leave the loaded table and the log as they were.
    locale.Init(QString());
    locale.Init(QString::fromStdString(dir.file("missing.txt")));
    QHash<QString, QString> table{{"IDS_X", "x"}};
    Locale::LoadLocaleFile(QString::fromStdString(dir.file("missing.txt")), table);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(table, (QHash<QString, QString>{{"IDS_X", "x"}}));
    EXPECT_EQ(locale.GetStringFromID(QStringLiteral("IDS_A")), QStringLiteral("a"));
}

TEST(LocaleLoadTest, LaterFilesAddEntriesAndKeepEarlierTexts) {
    testsupport::TempDir dir;
    Locale locale;
    locale.Init(WriteTemp(dir, "first.txt", "IDS_A\t\"first\"\nIDS_B\t\"shared\""));
    MessageLog log;
    // The second file's IDS_A is reported and ignored, and its new key IDS_C is added. Its text
    // "shared" is not reported, even though the first file has it.
    locale.Init(WriteTemp(dir, "second.txt", "IDS_A\t\"second\"\nIDS_C\t\"shared\""));
    // Repeated texts are only looked for within one file.
    EXPECT_EQ(log.texts(), QStringList{"repeated key: \"IDS_A\""});
    EXPECT_EQ(locale.GetStringFromID(QStringLiteral("IDS_A")), QStringLiteral("first"));
    EXPECT_EQ(locale.GetStringFromID(QStringLiteral("IDS_C")), QStringLiteral("shared"));
}

TEST(LocaleLoadTest, UnknownIdGivesEmptyTextAndOneCriticalLine) {
    Locale locale;
    MessageLog log;
    // An unknown id returns a null QString and logs one critical message naming the id.
    EXPECT_EQ(locale.GetStringFromID(QStringLiteral("IDS_NOWHERE")), QString());
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].type, QtCriticalMsg);
    EXPECT_EQ(log.messages()[0].text, QStringLiteral("Locale: Get string failed, \"IDS_NOWHERE\""));
}

// One table for the whole process: texts loaded through one call are found through every
// later one, on any thread.
TEST(LocaleLoadTest, GetInstanceIsOneObjectForTheWholeProcess) {
    Locale* first = Locale::GetInstance();
    ASSERT_NE(first, nullptr);
    // The process-wide table is copied first and put back at the end, so the entry added here does
    // not reach other tests.
    const Locale saved = *first;
    testsupport::TempDir dir;
    first->Init(WriteTemp(dir, "one.txt", "IDS_ONE_TABLE\t\"loaded once\""));
    EXPECT_EQ(Locale::GetInstance()->GetStringFromID(QStringLiteral("IDS_ONE_TABLE")),
              QStringLiteral("loaded once"));
    Locale* fromThread = nullptr;
    QString textOnThread;
    std::thread([&] {
        fromThread = Locale::GetInstance();
        textOnThread = fromThread->GetStringFromID(QStringLiteral("IDS_ONE_TABLE"));
    }).join();
    EXPECT_EQ(fromThread, first);
    EXPECT_EQ(textOnThread, QStringLiteral("loaded once"));
    *first = saved;
}

// The shipped tables: the five shared texts, then the updater's own, in this order.
const std::vector<std::pair<QString, QString>> SHARED_TEXTS{
    {"IDS_ORG_NAME", "Vesk Learning"},
    {"IDS_ORG_DOMAIN", "https://www.brevindal.example/"},
    {"IDS_COPYRIGHT", QString::fromUtf8("Copyright \xc2\xa9 2026 Vesk Learning. All rights reserved.")},
    {"IDS_APP_NAME", QString::fromUtf8("布雷文达课堂")},
    {"IDS_APP_NAME_EN", "Brevindal"},
};
const std::vector<std::pair<QString, QString>> UPDATER_TEXTS{
    {"IDS_MICROSOFT_YAHEI", QString::fromUtf8("微软雅黑")},
    {"IDS_APP_RUNNING", QString::fromUtf8("正在运行中，请关闭后再更新")},
    {"IDS_APP_UPDATING", QString::fromUtf8("正在更新...")},
    {"IDS_UPDATE_SUCCEED", QString::fromUtf8("更新成功！")},
    {"IDS_UPDATE_COMPLETE", QString::fromUtf8("程序已经完成更新，现在可以体验%1了!")},
    {"IDS_EXPERIENCE_IMMEDIATELY", QString::fromUtf8("立即体验")},
    {"IDS_UPDATE_FAILED", QString::fromUtf8("更新失败！")},
    {"IDS_RE_UPDATE", QString::fromUtf8("程序更新遇到问题，请重新更新")},
    {"IDS_CONFIRM", QString::fromUtf8("确定")},
    {"IDS_CHECKING_UPDATE", QString::fromUtf8("正在检查更新...")},
    {"IDS_FIND_UPDATE", QString::fromUtf8("发现新版本可以升级")},
    {"IDS_NO_UPDATE", QString::fromUtf8("已是最新版本，无需更新")},
    {"IDS_NO_UPDATE_INFO", QString::fromUtf8("无更新信息")},
    {"IDS_CHECK_UPDATE_FAILED", QString::fromUtf8("检测更新失败")},
    {"IDS_DOWNLOAD_FAILED", QString::fromUtf8("%1 下载失败：%2")},
    {"IDS_BUNDLE_FILE_DIFFERS", QString::fromUtf8("%1 与已安装的 %2 版本不一致，重新安装%3即可修复")},
};

// Checks a shipped table byte for byte, one key, tab and quoted text per row in the given order.
// It then loads the table to show that it gives no warning and that every text is found.
void ExpectShippedTable(const QString& path, const std::vector<std::pair<QString, QString>>& rows) {
    SCOPED_TRACE(path.toStdString());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_FALSE(bytes.contains('\r'));
    // With a final newline, split would give one more, empty, element and the row count check
    // would fail.
    EXPECT_FALSE(bytes.endsWith('\n'));
    const QList<QByteArray> lines = bytes.split('\n');
    ASSERT_EQ(static_cast<size_t>(lines.size()), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(QString::fromUtf8(lines[static_cast<int>(i)]),
                  rows[i].first + "\t\"" + rows[i].second + "\"");
    }

    // A fresh Locale, so only this file's entries are loaded.
    Locale locale;
    MessageLog log;
    locale.Init(path);
    EXPECT_EQ(log.texts(), QStringList());
    for (const auto& row : rows) EXPECT_EQ(locale.GetStringFromID(row.first), row.second);
}

// main.cpp loads this table and takes the application name from its IDS_APP_NAME_EN.
TEST(LocaleTablesTest, LogUploaderTableHoldsTheFiveSharedTexts) {
    ExpectShippedTable(QStringLiteral(":/LogUploader/Resources/Locales/zh-CN.txt"), SHARED_TEXTS);
}

TEST(LocaleTablesTest, UpdaterTableHoldsTheSharedAndUpdaterTexts) {
    // The updater's table holds the shared texts first, then its own, in that order.
    std::vector<std::pair<QString, QString>> rows = SHARED_TEXTS;
    rows.insert(rows.end(), UPDATER_TEXTS.begin(), UPDATER_TEXTS.end());
    ExpectShippedTable(QStringLiteral(":/Updater/Resources/Locales/zh-CN.txt"), rows);
}

}  // namespace
