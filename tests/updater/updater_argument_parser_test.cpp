/*
 * Table tests for the two CArgumentParser::ParseArguments overloads. As the cases expect it, the
 * QStringList form stores the program path as a key with an empty value. It splits each argument
 * on "&&" and keeps pieces with exactly one "=" as key and value. A whole argument without "="
 * becomes a bare key, and a later key replaces an earlier one. The argc/argv form keeps only
 * arguments with exactly one "=", splits nothing and leaves out the program path.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QMap>
#include <QStringList>
#include <vector>

#include "ArgumentParser.h"

namespace {

using ArgMap = QMap<QString, QString>;

struct ListCase {
    const char* name;
    QStringList args;
    ArgMap expected;
};

// Gives gtest the case name to print on failure, instead of a byte dump of the struct.
void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

class ListParserTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListParserTest, ParsesIntoMap) {
    ArgMap out;
    CArgumentParser::ParseArguments(GetParam().args, out);
    EXPECT_EQ(out, GetParam().expected);
}

// Serves as the first argument, and also as the key the list form must store for it with an empty
// value.
const QString PROG = QStringLiteral("/A/B/Contents/MacOS/brevindal_updater");

INSTANTIATE_TEST_SUITE_P(
    Cases, ListParserTest,
    ::testing::Values(
        ListCase{"program_path_only", {PROG}, {{PROG, ""}}},
        ListCase{"two_arguments",
                 {PROG, "appDir=/A/B/Contents/MacOS/", "updateInfoPath=/tmp/u.json"},
                 {{PROG, ""}, {"appDir", "/A/B/Contents/MacOS/"}, {"updateInfoPath", "/tmp/u.json"}}},
        ListCase{"joined_with_ampersands",
                 {PROG, "appDir=/A/B/Contents/MacOS/&&updateInfoPath=/tmp/u.json"},
                 {{PROG, ""}, {"appDir", "/A/B/Contents/MacOS/"}, {"updateInfoPath", "/tmp/u.json"}}},
        ListCase{"empty_value_counts", {PROG, "appDir="}, {{PROG, ""}, {"appDir", ""}}},
        ListCase{"two_equals_dropped", {PROG, "a=b=c"}, {{PROG, ""}}},
        ListCase{"two_equals_in_group_dropped_siblings_kept",
                 {PROG, "a=b=c&&env=qa&&&&ut=1"},
                 {{PROG, ""}, {"env", "qa"}, {"ut", "1"}}},
        ListCase{"bare_argument_is_key", {PROG, "-v"}, {{PROG, ""}, {"-v", ""}}},
        ListCase{
            "later_key_replaces", {PROG, "env=a", "env=b&&ut=2"}, {{PROG, ""}, {"env", "b"}, {"ut", "2"}}},
        ListCase{"nothing_trimmed_quotes_kept",
                 {PROG, " appDir =\"/x y/\""},
                 {{PROG, ""}, {" appDir ", "\"/x y/\""}}},
        ListCase{"empty_key", {PROG, "=v"}, {{PROG, ""}, {"", "v"}}},
        ListCase{"group_piece_without_equals_ignored", {PROG, "flag&&k=v"}, {{PROG, ""}, {"k", "v"}}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

struct RawCase {
    const char* name;
    std::vector<QByteArray> argv;
    ArgMap expected;
};

void PrintTo(const RawCase& c, std::ostream* os) {
    *os << c.name;
}

class RawParserTest : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawParserTest, ParsesOnlyPlainPairs) {
    // This is a copy because GetParam() is const and argv needs mutable char pointers; storage
    // must outlive the call.
    std::vector<QByteArray> storage = GetParam().argv;
    std::vector<char*> argv;
    // These are pointers into storage's buffers; storage is not resized afterwards, so they stay
    // valid through the call.
    for (QByteArray& a : storage) argv.push_back(a.data());
    ArgMap out;
    CArgumentParser::ParseArguments(static_cast<int>(argv.size()), argv.data(), out);
    EXPECT_EQ(out, GetParam().expected);
}

// Unlike the list form, "a=1&&b=2" yields nothing here because, unsplit, it holds two "=" signs,
// while "a=1&&b" keeps "1&&b" as its value.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawParserTest,
    ::testing::Values(RawCase{"program_path_not_stored", {"/x/brevindal_updater"}, {}},
                      RawCase{"pairs",
                              {"/x/u", "appDir=/a/", "updateInfoPath=/b"},
                              {{"appDir", "/a/"}, {"updateInfoPath", "/b"}}},
                      RawCase{"no_ampersand_groups", {"/x/u", "a=1&&b=2"}, {}},
                      RawCase{"ampersand_inside_single_pair", {"/x/u", "a=1&&b"}, {{"a", "1&&b"}}},
                      RawCase{"bare_and_triple_dropped", {"/x/u", "-v", "a=b=c"}, {}},
                      RawCase{"later_replaces", {"/x/u", "k=1", "k=2"}, {{"k", "2"}}}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

}  // namespace
