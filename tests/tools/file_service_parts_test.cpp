// The file service's pieces: range parsing, held-range bookkeeping, command line, headers sent
// empty, and the held journal of the storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Credential.h"
#include "HttpServer.h"
#include "Options.h"
#include "Server.h"
#include "Storage.h"
#include "TestSupport.h"

namespace {

using file_service::HeldRanges;

// Cases where ok is false must be refused. "bytes 1000000-999999/1000000" is accepted: a first
// byte one past the last is the empty range. A total above 32 bits must pass, while a total above
// the 64-bit range, a trailing blank, a plus sign or a missing part must fail.
TEST(FileServiceParts, ContentRangeForms) {
    const struct {
        std::string text;
        bool ok;
        std::uint64_t first, last, total;
    } cases[] = {
        {"bytes 0-1023/1000000", true, 0, 1023, 1000000},
        {"bytes 1000000-999999/1000000", true, 1000000, 999999, 1000000},
        {"bytes 4294967295-4294967295/4294967296", true, 4294967295u, 4294967295u, 4294967296u},
        {"0-1023/1000000", false, 0, 0, 0},
        {"bytes=0-1023/1000000", false, 0, 0, 0},
        {"bytes 0-1023", false, 0, 0, 0},
        {"bytes 0/1023-5", false, 0, 0, 0},
        {"bytes -1023/5", false, 0, 0, 0},
        {"bytes 0-/5", false, 0, 0, 0},
        {"bytes 0-5/", false, 0, 0, 0},
        {"bytes 0-5/5 ", false, 0, 0, 0},
        {"bytes +0-5/6", false, 0, 0, 0},
        {"bytes 0-5/99999999999999999999", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The outputs start at 7 so that a field the parser never set would show against the
        // expected values.
        std::uint64_t first = 7, last = 7, total = 7;
        EXPECT_EQ(file_service::parse_content_range(c.text, first, last, total), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(first, c.first) << c.text;
            EXPECT_EQ(last, c.last) << c.text;
            EXPECT_EQ(total, c.total) << c.text;
        }
    }
}

// from_zero is the number of bytes held without a gap from byte 0, and pieces is the count of
// ranges after merging. For "touching", 0-9 and 10-19 become 0-19 with from_zero 20. For "gap",
// byte 10 is missing, so two pieces stay and from_zero is 10.
TEST(FileServiceParts, HeldRangesMergeAndCountFromZero) {
    const struct {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> added;
        std::uint64_t from_zero;
        std::size_t pieces;
    } cases[] = {
        {"nothing", {}, 0, 0},
        {"from zero", {{0, 1023}}, 1024, 1},
        {"not from zero", {{1, 1023}}, 0, 1},
        {"touching", {{0, 9}, {10, 19}}, 20, 1},
        {"gap", {{0, 9}, {11, 19}}, 10, 2},
        {"gap closed later", {{0, 9}, {20, 29}, {10, 19}}, 30, 1},
        {"overlap", {{0, 100}, {50, 200}}, 201, 1},
        {"inside", {{0, 100}, {10, 20}}, 101, 1},
        {"covering", {{10, 20}, {30, 40}, {0, 50}}, 51, 1},
        {"reverse order", {{30, 39}, {20, 29}, {10, 19}, {0, 9}}, 40, 1},
        {"single bytes", {{2, 2}, {0, 0}, {1, 1}}, 3, 1},
    };
    for (const auto& c : cases) {
        HeldRanges held;
        for (const auto& r : c.added) held.add(r.first, r.second);
        EXPECT_EQ(held.contiguous_from_zero(), c.from_zero) << c.name;
        EXPECT_EQ(held.ranges().size(), c.pieces) << c.name;
        // Invariant: the ranges are sorted and separated by at least one missing byte, so touching
        // or overlapping ranges must have been merged.
        for (std::size_t i = 1; i < held.ranges().size(); ++i)
            EXPECT_GT(held.ranges()[i].first, held.ranges()[i - 1].last + 1) << c.name << ": sorted, apart";
    }
}

TEST(FileServiceParts, CommandLine) {
    // args is taken by value, so a.data() gives writable pointers, and argv[0] holds the program
    // name as main would receive it. The help flag is discarded.
    auto parse = [](std::vector<std::string> args, file_service::Options& o, std::string& error) {
        std::vector<char*> argv{const_cast<char*>("brevindal_file_service")};
        for (auto& a : args) argv.push_back(a.data());
        bool help = false;
        return file_service::parse_options(static_cast<int>(argv.size()), argv.data(), o, error, help);
    };
    file_service::Options o;
    std::string error;
    // A repeated --port adds to the list, "10%" reads as 0.1 and "0.05" as a plain fraction,
    // --fail-at takes a comma list, --redirect is split at '=', and a scope starting with '/'
    // selects FaultScope::Path.
    ASSERT_TRUE(
        parse({"--port", "9501", "--port", "0", "--storage", "s", "--key-file", "k", "--fail-rate", "10%",
               "--drop-rate", "0.05", "--fail-at", "2,5", "--redirect", "/a=/b", "--fault-scope", "/upload"},
              o, error))
        << error;
    EXPECT_EQ(o.ports, (std::vector<int>{9501, 0}));
    EXPECT_DOUBLE_EQ(o.fail_rate, 0.1);
    EXPECT_DOUBLE_EQ(o.drop_rate, 0.05);
    EXPECT_EQ(o.fail_at, (std::vector<std::uint64_t>{2, 5}));
    ASSERT_EQ(o.redirects.size(), 1u);
    EXPECT_EQ(o.redirects[0].first, "/a");
    EXPECT_EQ(o.redirects[0].second, "/b");
    EXPECT_EQ(o.fault_scope, file_service::FaultScope::Path);
    EXPECT_EQ(o.fault_path, "/upload");

    // Each must fail with a message. The list covers no options at all, a port above 65535, a port
    // with neither storage nor static folder, storage without a key file, a rate above 1, a zero
    // or empty --fail-at entry, a redirect not starting with '/', an unknown scope, an option
    // missing its value and --issue-credential with these options.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--port", "65536", "--static", "."},
        {"--port", "0"},
        {"--port", "0", "--storage", "s"},
        {"--port", "0", "--static", ".", "--fail-rate", "1.5"},
        {"--port", "0", "--static", ".", "--fail-at", "0"},
        {"--port", "0", "--static", ".", "--fail-at", "1,,2"},
        {"--port", "0", "--static", ".", "--redirect", "a=b"},
        {"--port", "0", "--static", ".", "--fault-scope", "some"},
        {"--port", "0", "--static", ".", "--delay-ms"},
        {"--port", "0", "--static", ".", "--issue-credential", "c"},
    };
    for (const auto& args : bad) {
        // A fresh Options for each case, so values from a case before cannot count for this one.
        file_service::Options ignored;
        std::string text;
        for (const auto& a : args) text += a + " ";
        EXPECT_FALSE(parse(args, ignored, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// parsed is what the HTTP library kept, which lacks headers whose value was empty or blank.
// restore_empty_headers reads the raw head again and adds those with an empty value. "not twice"
// shows that a name kept under other letter case is not added again. Lines without a name, the
// request line and anything after the blank line are ignored.
TEST(FileServiceParts, HeadersSentEmptyAreRestored) {
    const struct {
        const char* name;
        std::string head;
        httplib::Headers parsed;  // what the library's parser kept
        httplib::Headers expected;
    } cases[] = {
        {"empty value",
         "POST /upload HTTP/1.1\r\nX-Tolvy-V1:\r\nX-Key-Biz: log\r\n\r\n",
         {{"X-Key-Biz", "log"}},
         {{"X-Key-Biz", "log"}, {"X-Tolvy-V1", ""}}},
        {"blanks only", "POST / HTTP/1.1\r\nX-A: \t \r\n\r\n", {}, {{"X-A", ""}}},
        {"bare line feeds", "POST / HTTP/1.1\nX-A:\n\n", {}, {{"X-A", ""}}},
        {"kept values untouched", "POST / HTTP/1.1\r\nX-A: 1\r\n\r\n", {{"X-A", "1"}}, {{"X-A", "1"}}},
        {"not twice", "POST / HTTP/1.1\r\nx-a:\r\n\r\n", {{"X-A", ""}}, {{"X-A", ""}}},
        {"request line and lines without a name are no headers",
         "GET /a:b HTTP/1.1\r\n:\r\nno colon\r\n\r\n",
         {},
         {}},
        {"the head ends at the blank line", "POST / HTTP/1.1\r\n\r\nX-Body:\r\n", {}, {}},
    };
    for (const auto& c : cases) {
        httplib::Request req;
        req.headers = c.parsed;
        file_service::restore_empty_headers(c.head, req);
        EXPECT_EQ(req.headers, c.expected) << c.name;
    }
}

// What a session holds survives a reopen of the storage (as after a kill) through the journal;
// a new binding never inherits the journal of an earlier file; a line cut short is ignored.
TEST(FileServiceParts, HeldJournalSurvivesAReopenButNotARebind) {
    testsupport::TempDir dir;
    std::string error, id, token;
    // A binding to a 1000000-byte file named "big.bin".
    file_service::FileBinding big{"md5-big", 1000000, "big.bin", ""};
    std::string journal;
    {
        file_service::Storage storage;
        ASSERT_TRUE(storage.open(dir.path(), error)) << error;
        ASSERT_TRUE(storage.create_session(id, token, error)) << error;
        auto session = storage.authenticate(id, token);
        ASSERT_TRUE(session);
        ASSERT_TRUE(storage.bind(*session, big, error)) << error;
        // The data file holds 600000 bytes, enough for every range recorded below, so none is
        // dropped at load for lack of bytes.
        ASSERT_TRUE(testsupport::write_file(storage.data_path(*session), std::string(600000, 'x')));
        // 0-1023 and 1024-263167 merge into 0-263167, and 300000-599999 stays apart, leaving the
        // gap 263168-299999.
        for (auto r : {std::pair<int, int>{0, 1023}, {1024, 263167}, {300000, 599999}})
            ASSERT_TRUE(storage.record_held(*session, r.first, r.second, error)) << error;
        // The journal lies beside the data file, under the name held.journal.
        journal =
            std::filesystem::path(storage.data_path(*session)).replace_filename("held.journal").string();
    }
    {
        // The appended line has no newline. Were it read, the gap would close and
        // contiguous_from_zero would be 600000 instead of 263168.
        std::ofstream(journal, std::ios::app) << "263168 299999";  // a kill in the middle of a line
    }
    {
        file_service::Storage storage;
        ASSERT_TRUE(storage.open(dir.path(), error)) << error;
        auto session = storage.authenticate(id, token);
        ASSERT_TRUE(session);
        // 263168 = bytes 0 to 263167.
        EXPECT_EQ(session->held.contiguous_from_zero(), 263168u);
        ASSERT_EQ(session->held.ranges().size(), 2u);
        EXPECT_EQ(session->held.ranges()[1].first, 300000u);
        EXPECT_EQ(session->held.ranges()[1].last, 599999u);

        // Completed, then bound to another file of the same size.
        session->file.completed_id = "000001";
        ASSERT_TRUE(storage.save_session(*session, error)) << error;
        ASSERT_TRUE(storage.bind(*session, {"md5-other", 1000000, "other.bin", ""}, error)) << error;
        // 2000 bytes cover the one chunk recorded next.
        ASSERT_TRUE(testsupport::write_file(storage.data_path(*session), std::string(2000, 'y')));
        ASSERT_TRUE(storage.record_held(*session, 0, 1023, error)) << error;
    }
    file_service::Storage storage;
    ASSERT_TRUE(storage.open(dir.path(), error)) << error;
    auto session = storage.authenticate(id, token);
    ASSERT_TRUE(session);
    // Only the new file's chunk: nothing of the earlier file's journal.
    ASSERT_EQ(session->held.ranges().size(), 1u);
    EXPECT_EQ(session->held.contiguous_from_zero(), 1024u);
}

// Held ranges whose bytes are gone (a data file lost to a kill, or shorter than they claim) are
// dropped at load and the drop is saved at once: a data file created later must not revive them.
TEST(FileServiceParts, HeldRangesWithoutTheirBytesAreDroppedForGoodAtLoad) {
    const struct {
        const char* name;
        bool remove;          // the data file is gone
        std::size_t shorter;  // otherwise cut to this size
    } cases[] = {{"data gone", true, 0}, {"data shorter", false, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        std::string error, id, token, data;
        {
            file_service::Storage storage;
            ASSERT_TRUE(storage.open(dir.path(), error)) << error;
            ASSERT_TRUE(storage.create_session(id, token, error)) << error;
            auto session = storage.authenticate(id, token);
            ASSERT_TRUE(session);
            ASSERT_TRUE(storage.bind(*session, {"md5-file", 600000, "file.bin", ""}, error)) << error;
            data = storage.data_path(*session);
            ASSERT_TRUE(testsupport::write_file(data, std::string(600000, 'x')));
            // One range covers the whole 600000 bytes.
            ASSERT_TRUE(storage.record_held(*session, 0, 599999, error)) << error;
        }
        if (c.remove) {
            std::filesystem::remove(data);
        } else {
            // At 1000 bytes the range 0-599999 is dropped entirely, not shortened, as the empty
            // list below requires.
            std::filesystem::resize_file(data, c.shorter);
        }
        {
            file_service::Storage storage;
            ASSERT_TRUE(storage.open(dir.path(), error)) << error;
            auto session = storage.authenticate(id, token);
            ASSERT_TRUE(session);
            EXPECT_TRUE(session->held.ranges().empty());
        }
        // A later request writes the data file again (a kill left it whole-sized but empty).
        ASSERT_TRUE(testsupport::write_file(data, std::string(600000, '\0')));
        file_service::Storage storage;
        ASSERT_TRUE(storage.open(dir.path(), error)) << error;
        auto session = storage.authenticate(id, token);
        ASSERT_TRUE(session);
        EXPECT_TRUE(session->held.ranges().empty()) << "revived from the journal";
    }
}

// A completion is on the disk before it is answered: the bytes and the descriptions of the new
// file, its folder, and the folder that names it once it has its final name.
TEST(FileServiceParts, CompletionReachesTheDiskBeforeItIsAnswered) {
    namespace fs = std::filesystem;
    testsupport::TempDir dir;
    std::string error, id, token;
    file_service::Storage storage;
    ASSERT_TRUE(storage.open(dir.path(), error)) << error;
    ASSERT_TRUE(storage.create_session(id, token, error)) << error;
    auto session = storage.authenticate(id, token);
    ASSERT_TRUE(session);
    const std::string content(300000, 'c');
    // X-File-Md5 is the MD5 hex of the content's MD5 hex followed by the file key, here
    // "synced.bin", the X-Key-Filekey of the completion.
    const std::string x_file_md5 = file_service::md5_hex(file_service::md5_hex(content) + "synced.bin");
    ASSERT_TRUE(storage.bind(*session, {x_file_md5, content.size(), "synced.bin", ""}, error)) << error;
    ASSERT_TRUE(testsupport::write_file(storage.data_path(*session), content));
    ASSERT_TRUE(storage.record_held(*session, 0, content.size() - 1, error)) << error;

    // Each sync as "<path below the storage> <size of a file, or the names in a folder>".
    std::vector<std::string> synced;
    const fs::path root = fs::absolute(dir.path());
    // The observer sees every path the storage syncs and records it as a path relative to the root
    // with the file's size or the folder's sorted names.
    file_service::set_sync_observer_for_test([&](const std::string& path) {
        std::string what = fs::relative(path, root).string();
        if (fs::is_directory(path)) {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename());
            // directory_iterator has no fixed order, so the names are sorted before they are
            // compared.
            std::sort(names.begin(), names.end());
            for (const auto& name : names) what += " " + name;
        } else {
            what += " " + std::to_string(fs::file_size(path));
        }
        synced.push_back(what);
    });
    file_service::StoredFile stored;
    const auto result = storage.complete(*session, {{"X-Key-Filekey", "synced.bin"}}, stored, error);
    // The observer is reset before any ASSERT can return, because the lambda refers to locals of
    // this test.
    file_service::set_sync_observer_for_test(nullptr);
    ASSERT_EQ(result, file_service::Completion::Stored) << error;

    const std::string temp = "files/.tmp-" + stored.id;
    // In this order, among others (session.json is rewritten on the way).
    const std::vector<std::string> expected = {
        "files/.tmp-" + stored.id + "/content 300000",
        temp + " content headers.json meta.json",
        "files " + stored.id,
    };
    std::size_t next = 0;
    // next advances only on an in-order match, so other syncs may come in between.
    for (const auto& s : synced)
        if (next < expected.size() && s == expected[next]) ++next;
    EXPECT_EQ(next, expected.size()) << "synced: " << ::testing::PrintToString(synced);
    bool meta = false;
    // rfind at position 0 is a starts-with test on the temporary description file.
    for (const auto& s : synced) meta |= s.rfind(temp + "/meta.json.tmp ", 0) == 0;
    EXPECT_TRUE(meta) << "the description's bytes";
}

}  // namespace
