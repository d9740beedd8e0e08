// Our file service over loopback: credential check, try_upload, chunk ranges, completion,
// restart persistence, fetch_meta, fault injection, static mode and the process itself.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FileService.h"
#include "TestSupport.h"

using testsupport::FileService;
using testsupport::FileServiceOptions;

namespace {

// Written out here independently of the service's own helpers.
std::string base64(const std::string& in) {
    // Takes three bytes at a time into a 24-bit value and emits four 6-bit indexes, padding one
    // leftover byte with "==" and two with "=". A 32-byte nonce gives ten full groups and two
    // leftover bytes, so 44 characters ending in one "=", which the "without padding" cases cut to
    // 43.
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                           (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    // One byte left: only its upper 12 bits give characters.
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v =
            (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

// EVP_Digest hashes in one call and sets size to 16 for MD5, giving 32 lowercase hex characters.
// hex holds two digits and the NUL.
std::string md5_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    char hex[3];
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

// X-Token for a nonce: XOR with the key everywhere, AND with key + 0x5A at even indexes,
// OR with key + 0x33 at multiples of 4, 0xC3 minus the byte at multiples of 8.
std::string derive_token(const std::string& nonce, const std::vector<unsigned char>& key) {
    // Reads the first 32 bytes of nonce and key. The four steps run in this order on each byte: at
    // index 8 all four apply, and at index 2 only the XOR and the AND. The result is the Base64 of
    // a 32-character hex digest, so 44 characters with one "=".
    std::string mixed = nonce;
    for (unsigned i = 0; i < 32; ++i) {
        unsigned char b = static_cast<unsigned char>(mixed[i]);
        b ^= key[i];
        if (i % 2 == 0) b &= static_cast<unsigned char>(key[i] + 0x5A);
        if (i % 4 == 0) b |= static_cast<unsigned char>(key[i] + 0x33);
        if (i % 8 == 0) b = static_cast<unsigned char>(0xC3 - b);
        mixed[i] = static_cast<char>(b);
    }
    return base64(md5_hex(mixed));
}

std::string fixed_nonce() {
    std::string nonce(32, '\0');
    // Byte i is (i * 37 + 11) mod 256, so 11, 48, 85 for i = 0, 1, 2.
    for (int i = 0; i < 32; ++i) nonce[i] = static_cast<char>((i * 37 + 11) & 0xFF);
    return nonce;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    // One seed always gives the same bytes, so file contents and their digests repeat between
    // runs. Each draw contributes its low 8 bits.
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

struct Credential {
    std::string session_id;
    std::string token;
};

// One file as the engine would describe it in its headers.
struct UploadFile {
    std::string name;
    std::string content;
    std::string biz = "log";
    std::string uid = "0";
    std::string order_id = "0";
    std::string file_key;    // empty: the file name
    httplib::Headers extra;  // further headers of every request
    std::string announced;   // X-File-Md5 sent; empty: the one of the content

    // The file key falls back to the file name when none is set.
    std::string key() const { return file_key.empty() ? name : file_key; }
    std::string x_file_md5() const {
        // For example md5_hex(md5_hex(content) + "a.log") for a file named "a.log" without a file
        // key.
        return announced.empty() ? md5_hex(md5_hex(content) + key()) : announced;
    }
};

httplib::Headers chunk_headers(const Credential& c, const UploadFile& f) {
    httplib::Headers h = f.extra;
    // httplib::Headers is a multimap, so insert adds these beside the extras and a duplicate name
    // would be sent twice.
    h.insert({{"Session-Id", c.session_id},
              {"X-Token", c.token},
              {"Content-Disposition", "attachment; filename=\"" + f.name + "\""},
              {"X-Client-Ts", "1700000000000"},
              {"X-File-Md5", f.x_file_md5()},
              {"X-Sdk-Version", "1_3_0"},
              {"X-Key-Biz", f.biz},
              {"X-Key-Uid", f.uid},
              {"X-Key-Order-Id", f.order_id},
              {"X-Key-Filekey", f.key()},
              {"X-Key-Telephone", "0"}});
    return h;
}

std::string range_header(std::uint64_t first, std::uint64_t last, std::uint64_t total) {
    // For example "bytes 0-1023/10000".
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
}

struct Answer {
    // For example when the service dropped the connection or killed itself before answering.
    int status = 0;  // 0: no answer
    std::string body;
};

Answer to_answer(const httplib::Result& r) {
    return r ? Answer{r->status, r->body} : Answer{};
}

class Api {
public:
    // The 30-second read timeout turns a hung service into a failed request instead of a blocked
    // test.
    explicit Api(int port) : client_("127.0.0.1", port) { client_.set_read_timeout(30, 0); }

    Answer ask_auth(const std::string& x_key, const std::string& x_token) {
        httplib::Headers h;
        // Empty arguments leave the header out entirely, so "no X-Key" is not the same as an empty
        // X-Key.
        if (!x_key.empty()) h.emplace("X-Key", x_key);
        if (!x_token.empty()) h.emplace("X-Token", x_token);
        return to_answer(client_.Get("/ask_auth", h));
    }

    // A fresh session, with the token derived here.
    bool credential(const std::vector<unsigned char>& key, Credential& out) {
        // The seed grows with each call, starting at 101, so every credential comes from another
        // nonce.
        const std::string nonce = random_bytes(32, ++nonce_seed_);
        const Answer a = ask_auth(base64(nonce), derive_token(nonce, key));
        rapidjson::Document body, msg;
        // The iterative parser needs no recursion, however deep the JSON nests.
        body.Parse<rapidjson::kParseIterativeFlag>(a.body.c_str());
        if (a.status != 200 || !body.IsObject() || !body.HasMember("status_code") ||
            !body["status_code"].IsInt() || body["status_code"].GetInt() != 0 || !body.HasMember("msg") ||
            !body["msg"].IsString())
            return false;
        // msg is itself JSON inside a string, so it is parsed a second time.
        msg.Parse<rapidjson::kParseIterativeFlag>(body["msg"].GetString());
        if (!msg.IsObject() || !msg.HasMember("session_id") || !msg["session_id"].IsString() ||
            !msg.HasMember("token") || !msg["token"].IsString())
            return false;
        out.session_id = msg["session_id"].GetString();
        out.token = msg["token"].GetString();
        // An empty id or token counts as a failure.
        return !out.session_id.empty() && !out.token.empty();
    }

    // try_upload's status_code, or -1000 - HTTP status when the answer is not 200.
    int try_upload(const Credential& c, const UploadFile& f) {
        // The codes below 0 keep transport and HTTP failures apart from real status codes: -2000
        // for no answer, -1000 - status for another HTTP status (403 gives -1403) and -3000 for a
        // body without an integer status_code.
        auto r = client_.Get("/try_upload", chunk_headers(c, f));
        if (!r) return -2000;
        if (r->status != 200) return -1000 - r->status;
        rapidjson::Document body;
        body.Parse<rapidjson::kParseIterativeFlag>(r->body.c_str());
        if (!body.IsObject() || !body.HasMember("status_code") || !body["status_code"].IsInt()) return -3000;
        return body["status_code"].GetInt();
    }

    Answer chunk(const Credential& c, const UploadFile& f, std::uint64_t first, std::uint64_t last) {
        auto h = chunk_headers(c, f);
        h.emplace("X-Content-Range", range_header(first, last, f.content.size()));
        // With first one past last the body is empty, the state query. For a 10000-byte file that
        // is 10000-9999.
        const std::string body = first <= last ? f.content.substr(first, last - first + 1) : std::string();
        return to_answer(client_.Post("/upload", h, body, "application/octet-stream"));
    }

    Answer raw_chunk(const Credential& c, const UploadFile& f, const std::string& range,
                     const std::string& body) {
        auto h = chunk_headers(c, f);
        if (!range.empty()) h.emplace("X-Content-Range", range);
        return to_answer(client_.Post("/upload", h, body, "application/octet-stream"));
    }

    // Sends the whole file in chunks of `size` bytes; true when the last answer is 200.
    bool upload_all(const Credential& c, const UploadFile& f, std::size_t size = 262144) {
        Answer a;
        // 300000 bytes in 262144-byte chunks give two requests, 0-262143 and 262144-299999.
        for (std::size_t first = 0; first < f.content.size(); first += size) {
            const std::size_t last = std::min(first + size, f.content.size()) - 1;
            a = chunk(c, f, first, last);
            // 201 means held but incomplete and 200 means complete. Anything else stops the
            // upload.
            if (a.status != 201 && a.status != 200) return false;
        }
        return a.status == 200;
    }

    Answer fetch_meta(const std::string& body) {
        return to_answer(client_.Post("/fetch_meta", body, "application/json"));
    }

    Answer get(const std::string& path) { return to_answer(client_.Get(path)); }
    httplib::Client& client() { return client_; }

private:
    httplib::Client client_;
    unsigned nonce_seed_ = 100;
};

class FileServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // An ASSERT in SetUp ends the test before the body runs. api is made only afterwards, when
        // the port is known.
        ASSERT_TRUE(service.start(&error)) << error;
        api = std::make_unique<Api>(service.port());
    }

    Credential fresh_credential() {
        Credential c;
        // EXPECT, because ASSERT cannot return from a function with a value. On failure the
        // credential comes back empty.
        EXPECT_TRUE(api->credential(service.key(), c));
        return c;
    }

    FileService service;
    std::unique_ptr<Api> api;
};

// --- credential ----------------------------------------------------------------------------

TEST_F(FileServiceTest, CredentialFromTheKeyIsAccepted) {
    // The derivation above, cross-checked once against a value computed outside C++.
    const std::string nonce = fixed_nonce();
    // Both expected strings were computed outside this program, so they check base64 and
    // derive_token and not only their agreement with the service.
    ASSERT_EQ(base64(nonce), "CzBVep/E6Q4zWH2ix+wRNluApcrvFDleg6jN8hc8YYY=");
    ASSERT_EQ(derive_token(nonce, service.key()), "NWFhNmYxMmE1M2JlMzQ2ODlhNDdmNjVlNDY3NDBjMDM=");

    const Answer a = api->ask_auth(base64(nonce), derive_token(nonce, service.key()));
    ASSERT_EQ(a.status, 200) << a.body;
    rapidjson::Document body, msg;
    body.Parse<rapidjson::kParseIterativeFlag>(a.body.c_str());
    ASSERT_TRUE(body.IsObject());
    EXPECT_EQ(body["status_code"].GetInt(), 0);
    ASSERT_TRUE(body["msg"].IsString());
    msg.Parse<rapidjson::kParseIterativeFlag>(body["msg"].GetString());
    ASSERT_TRUE(msg.IsObject());
    ASSERT_TRUE(msg["session_id"].IsString());
    ASSERT_TRUE(msg["token"].IsString());

    Credential first, second;
    ASSERT_TRUE(api->credential(service.key(), first));
    ASSERT_TRUE(api->credential(service.key(), second));
    // Every call draws another nonce, so two sessions must differ in id and token.
    EXPECT_NE(first.session_id, second.session_id);
    EXPECT_NE(first.token, second.token);
}

TEST_F(FileServiceTest, CredentialMismatchOrMalformedIsRefused) {
    const std::string nonce = fixed_nonce();
    const std::string key64 = base64(nonce);
    const std::string token = derive_token(nonce, service.key());
    std::string flipped = token;
    // Changing character 5 to another letter changes the token, whatever that character was.
    flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
    std::vector<unsigned char> other_key = service.key();
    // Flipping one bit of the key's last byte changes the derived token.
    other_key[31] ^= 0x01;
    const struct {
        const char* name;
        std::string x_key;
        std::string x_token;
    } cases[] = {
        {"one character of the token changed", key64, flipped},
        {"token of another key", key64, derive_token(nonce, other_key)},
        {"token of another nonce", base64(random_bytes(32, 7)), token},
        {"no X-Key", "", token},
        {"no X-Token", key64, ""},
        {"X-Key not Base64", "!!!!" + key64.substr(4), token},
        {"X-Key of 31 bytes", base64(nonce.substr(0, 31)), derive_token(nonce, service.key())},
        {"X-Key of 33 bytes", base64(nonce + "x"), token},
        {"X-Key without padding", key64.substr(0, 43), token},
        {"token without padding", key64, token.substr(0, 43)},
        {"headers swapped", token, key64},
    };
    for (const auto& c : cases) {
        const Answer a = api->ask_auth(c.x_key, c.x_token);
        EXPECT_EQ(a.status, 403) << c.name << ": " << a.body;
    }
    // The unchanged pair must still pass, so each refusal above came from its change alone.
    EXPECT_EQ(api->ask_auth(key64, token).status, 200) << "the unchanged pair still passes";
}

// --- try_upload ----------------------------------------------------------------------------

TEST_F(FileServiceTest, TryUploadChecksTheSessionAndKnowsCompleteFiles) {
    const Credential c = fresh_credential();
    UploadFile f{"a.log", random_bytes(5000, 1)};
    // -1403 is an HTTP 403: a wrong session id or token is refused before any file check. A known
    // session with an unknown file gets 1.
    EXPECT_EQ(api->try_upload(Credential{"nope", c.token}, f), -1403);
    EXPECT_EQ(api->try_upload(Credential{c.session_id, "wrong"}, f), -1403);
    EXPECT_EQ(api->try_upload(c, f), 1);

    // 5000 bytes in 1024-byte chunks make five requests.
    ASSERT_TRUE(api->upload_all(c, f, 1024));
    const Credential other = fresh_credential();
    // Completeness is found by X-File-Md5 across sessions, so another session gets 0.
    EXPECT_EQ(api->try_upload(other, f), 0) << "same X-File-Md5 already complete";
    UploadFile changed = f;
    changed.content[0] ^= 0x55;
    // Changing one byte changes X-File-Md5 through the content's digest, so the file is unknown
    // again.
    EXPECT_EQ(api->try_upload(other, changed), 1);
    UploadFile other_key = f;
    other_key.file_key = "another";
    EXPECT_EQ(api->try_upload(other, other_key), 1) << "X-File-Md5 includes the file key";
}

// --- chunks and ranges ----------------------------------------------------------------------

TEST_F(FileServiceTest, ChunkAnswersReportTheBytesHeldFromTheStart) {
    struct Step {
        // The body of a 201 or 200 is the held range from byte 0 with the total, for example
        // "0-1023/10000".
        std::uint64_t first, last;
        int status;
        const char* body;  // for 201 and 200
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"one request", {{0, 9999, 200, "0-9999/10000"}}},
        {"probe then rest", {{0, 1023, 201, "0-1023/10000"}, {1024, 9999, 200, "0-9999/10000"}}},
        {"in order",
         {{0, 1023, 201, "0-1023/10000"},
          {1024, 5119, 201, "0-5119/10000"},
          {5120, 9999, 200, "0-9999/10000"}}},
        {"out of order",
         {{1024, 4999, 416, ""}, {0, 1023, 201, "0-4999/10000"}, {5000, 9999, 200, "0-9999/10000"}}},
        {"gap stays a gap",
         {{0, 999, 201, "0-999/10000"}, {2000, 9999, 201, "0-999/10000"}, {1000, 1999, 200, "0-9999/10000"}}},
        {"overlaps",
         {{0, 1023, 201, "0-1023/10000"}, {512, 3000, 201, "0-3000/10000"}, {0, 9999, 200, "0-9999/10000"}}},
        {"probe again after a restart of the client",
         {{0, 4999, 201, "0-4999/10000"}, {0, 1023, 201, "0-4999/10000"}, {5000, 9999, 200, "0-9999/10000"}}},
        {"empty chunk asks for the state",
         {{0, 1023, 201, "0-1023/10000"},
          {10000, 9999, 201, "0-1023/10000"},
          {1024, 9999, 200, "0-9999/10000"}}},
    };
    unsigned seed = 10;
    std::size_t stored = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Credential cred = fresh_credential();
        // Every case uses a new session and a new file, so one more file is stored after each.
        UploadFile f{std::string("f") + std::to_string(seed) + ".bin", random_bytes(10000, ++seed)};
        for (const auto& s : c.steps) {
            const Answer a = api->chunk(cred, f, s.first, s.last);
            EXPECT_EQ(a.status, s.status) << s.first << "-" << s.last << ": " << a.body;
            if (s.status == 201 || s.status == 200) EXPECT_EQ(a.body, s.body) << s.first << "-" << s.last;
        }
        const auto files = service.stored_files();
        ASSERT_EQ(files.size(), ++stored);
        // The newest stored file must hold exactly the bytes sent.
        EXPECT_EQ(files.back().content(), f.content);
        EXPECT_EQ(files.back().file_name, f.name);
    }
}

TEST_F(FileServiceTest, MalformedChunksAreRefusedAndStoreNothing) {
    const Credential cred = fresh_credential();
    UploadFile f{"bad.bin", random_bytes(1000, 3)};
    const std::string first100 = f.content.substr(0, 100);
    const struct {
        const char* name;
        Credential credential;
        std::string range;
        std::string body;
        int status;
    } cases[] = {
        {"no range", cred, "", first100, 400},
        {"no unit", cred, "0-99/1000", first100, 400},
        {"no total", cred, "bytes 0-99", first100, 400},
        {"not numbers", cred, "bytes a-99/1000", first100, 400},
        {"negative", cred, "bytes -1-99/1000", first100, 400},
        {"body shorter than the range", cred, "bytes 0-199/1000", first100, 400},
        {"body longer than the range", cred, "bytes 0-49/1000", first100, 400},
        {"last byte at the total", cred, "bytes 900-1000/1000", f.content.substr(900) + "x", 416},
        {"total zero", cred, "bytes 0-99/0", first100, 416},
        {"first past last + 1", cred, "bytes 200-99/1000", "", 416},
        {"unknown session", Credential{"unknown", cred.token}, "bytes 0-99/1000", first100, 403},
        {"wrong token", Credential{cred.session_id, "wrong"}, "bytes 0-99/1000", first100, 403},
    };
    for (const auto& c : cases) {
        const Answer a = api->raw_chunk(c.credential, f, c.range, c.body);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    }
    // None of them was taken as held bytes.
    EXPECT_EQ(api->chunk(cred, f, 100, 199).status, 416);
    EXPECT_EQ(api->chunk(cred, f, 0, 99).body, "0-199/1000");
    EXPECT_TRUE(service.stored_files().empty());
}

TEST_F(FileServiceTest, CompletedFileKeepsItsRequestHeadersWithoutSecrets) {
    const Credential cred = fresh_credential();
    // 300000 bytes take two chunks, so the X-Content-Range kept is the last one's.
    UploadFile f{"report crash.log", random_bytes(300000, 4)};
    f.biz = "log";
    f.uid = "42";
    f.order_id = "A1";
    f.extra = {{"X-Tolvy-V1", ""}, {"X-Tolvy-Key", "k"}};
    ASSERT_TRUE(api->upload_all(cred, f));
    const auto files = service.stored_files();
    ASSERT_EQ(files.size(), 1u);
    const auto& s = files[0];
    // The first stored file gets the id "000001".
    EXPECT_EQ(s.id, "000001");
    EXPECT_EQ(s.file_name, "report crash.log");
    EXPECT_EQ(s.size, 300000);
    EXPECT_EQ(s.md5, md5_hex(f.content));
    EXPECT_TRUE(s.digest_matches);
    EXPECT_EQ(s.content(), f.content);
    EXPECT_EQ(s.header("Content-Disposition"), "attachment; filename=\"report crash.log\"");
    EXPECT_EQ(s.header("X-File-Md5"), f.x_file_md5());
    EXPECT_EQ(s.header("X-Key-Uid"), "42");
    EXPECT_EQ(s.header("X-Key-Order-Id"), "A1");
    EXPECT_EQ(s.header("X-Sdk-Version"), "1_3_0");
    EXPECT_EQ(s.header("X-Content-Range"), "bytes 262144-299999/300000");
    EXPECT_EQ(s.header("X-Tolvy-Key"), "k");
    // A header sent empty is kept as sent.
    ASSERT_EQ(s.headers.count("X-Tolvy-V1"), 1u);
    EXPECT_EQ(s.headers.at("X-Tolvy-V1"), "");
    // The session id and the token are not kept among the headers.
    EXPECT_EQ(s.header("Session-Id"), "");
    EXPECT_EQ(s.header("X-Token"), "");
    // Nor anywhere else in the storage or the request log.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(service.storage())) {
        // content holds the uploaded bytes, which are random and not request data, so only the
        // other files are searched.
        if (!entry.is_regular_file() || entry.path().filename() == "content") continue;
        const std::string text = testsupport::read_file(entry.path().string());
        EXPECT_EQ(text.find(cred.session_id), std::string::npos) << entry.path();
        EXPECT_EQ(text.find(cred.token), std::string::npos) << entry.path();
    }
    const std::string log = testsupport::read_file(service.request_log_path());
    EXPECT_EQ(log.find(cred.session_id), std::string::npos);
    EXPECT_EQ(log.find(cred.token), std::string::npos);
}

TEST_F(FileServiceTest, SessionHoldsOneUnfinishedFileAtATime) {
    const Credential cred = fresh_credential();
    UploadFile a{"a.bin", random_bytes(4000, 5)};
    UploadFile b{"b.bin", random_bytes(4000, 6)};
    UploadFile a_longer{"a.bin", a.content + "more"};
    // Once a session holds bytes of one file, it refuses another X-File-Md5 or another total with
    // 409.
    EXPECT_EQ(api->chunk(cred, a, 0, 1023).status, 201);
    EXPECT_EQ(api->chunk(cred, b, 0, 1023).status, 409) << "other X-File-Md5";
    EXPECT_EQ(api->chunk(cred, a_longer, 1024, 2047).status, 409) << "other total";
    EXPECT_EQ(api->chunk(cred, a, 1024, 3999).status, 200);
    // A repeated final chunk is answered 200 again and stores nothing more.
    EXPECT_EQ(api->chunk(cred, a, 1024, 3999).status, 200) << "repeated last chunk";
    // After completion the session takes a new file.
    EXPECT_EQ(api->chunk(cred, b, 0, 1023).body, "0-1023/4000") << "free for the next file";
    ASSERT_EQ(service.stored_files().size(), 1u);
    EXPECT_EQ(service.stored_files()[0].content(), a.content);
}

TEST_F(FileServiceTest, NewSessionForTheSameFileTakesOverTheHeldBytes) {
    UploadFile f{"again.bin", random_bytes(10000, 9)};
    UploadFile same_size{"other.bin", random_bytes(10000, 10)};
    const Credential old_session = fresh_credential();
    ASSERT_EQ(api->chunk(old_session, f, 0, 1023).status, 201);
    ASSERT_EQ(api->chunk(old_session, f, 1024, 5119).body, "0-5119/10000");

    // After an error the client comes back with a new session and probes from byte 0.
    const Credential new_session = fresh_credential();
    // The new session's probe reports the 0-5119 held by the old one for the same X-File-Md5.
    EXPECT_EQ(api->chunk(new_session, f, 0, 1023).body, "0-5119/10000");
    // The old session keeps only the chunk it just sent.
    EXPECT_EQ(api->chunk(old_session, f, 0, 1023).body, "0-1023/10000") << "the bytes moved";
    // A file of the same size but another X-File-Md5 takes nothing over.
    EXPECT_EQ(api->chunk(fresh_credential(), same_size, 0, 1023).body, "0-1023/10000") << "another file";
    EXPECT_EQ(api->chunk(new_session, f, 5120, 9999).status, 200);
    const auto files = service.stored_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].content(), f.content);
}

TEST_F(FileServiceTest, SessionsPartialAndCompleteFilesSurviveARestart) {
    const Credential cred = fresh_credential();
    UploadFile big{"big.bin", random_bytes(1000000, 7)};
    UploadFile small{"small.bin", random_bytes(2000, 8)};
    ASSERT_EQ(api->chunk(cred, big, 0, 1023).status, 201);
    ASSERT_EQ(api->chunk(cred, big, 1024, 263167).status, 201);
    // 0-1023, 1024-263167 and 263168-524287 together hold 0-524287.
    ASSERT_EQ(api->chunk(cred, big, 263168, 524287).body, "0-524287/1000000");
    const Credential other = fresh_credential();
    ASSERT_TRUE(api->upload_all(other, small));
    const int port = service.port();

    std::string error;
    // The hard restart must keep the port, so the Api objects made afterwards reach the same
    // service.
    ASSERT_TRUE(service.restart(&error, /*hard=*/true)) << error;
    EXPECT_EQ(service.port(), port);
    Api after(service.port());
    EXPECT_EQ(after.try_upload(cred, big), 1) << "session still known";
    EXPECT_EQ(after.try_upload(cred, small), 0) << "complete file still known";
    // The resumed client probes from byte 0 and learns what is held.
    EXPECT_EQ(after.chunk(cred, big, 0, 1023).body, "0-524287/1000000");
    // 524288-786431 adds 262144 bytes to the held range.
    EXPECT_EQ(after.chunk(cred, big, 524288, 786431).body, "0-786431/1000000");

    ASSERT_TRUE(service.restart(&error)) << error;
    Api again(service.port());
    EXPECT_EQ(again.chunk(cred, big, 786432, 999999).status, 200);
    const auto files = service.stored_files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].content(), small.content);
    // Ids follow the order of completion: the small file completed first.
    EXPECT_EQ(files[1].id, "000002");
    EXPECT_EQ(files[1].content(), big.content);
    Credential fresh;
    // New credentials can still be issued after two restarts.
    ASSERT_TRUE(again.credential(service.key(), fresh));
}

TEST_F(FileServiceTest, StateQueryCreatesNoDataFile) {
    UploadFile f{"query.bin", random_bytes(5000, 11)};
    const Credential cred = fresh_credential();
    // 5000-4999 is a state query, answered 416 while nothing is held.
    EXPECT_EQ(api->chunk(cred, f, 5000, 4999).status, 416) << "nothing held yet";
    std::vector<std::string> data_files;
    for (const auto& session : std::filesystem::directory_iterator(service.storage() + "/sessions"))
        if (std::filesystem::exists(session.path() / "data")) data_files.push_back(session.path().string());
    // GoogleTest evaluates the message only on failure, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(data_files.empty()) << data_files.front();
    // The first real chunk then works as usual.
    EXPECT_EQ(api->chunk(cred, f, 0, 1023).body, "0-1023/5000");
}

// Bytes that do not hash to the announced X-File-Md5 are refused at completion and dropped:
// nothing is stored, a new session cannot take them over, and the client starts again.
TEST_F(FileServiceTest, CompletionWithOtherBytesThanAnnouncedStoresNothing) {
    const std::string content = random_bytes(300000, 12);
    const struct {
        const char* name;
        std::string announced;
        std::string file_key;  // X-Key-Filekey of the chunks; empty: the file name
    } cases[] = {
        {"other content", md5_hex(md5_hex(random_bytes(300000, 13)) + "torn.bin"), ""},
        {"MD5 of the content without the key", md5_hex(content), ""},
        {"other file key", md5_hex(md5_hex(content) + "torn.bin"), "another-key"},
        {"not a digest", "0123", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadFile torn{"torn.bin", content};
        torn.announced = c.announced;
        torn.file_key = c.file_key;
        const Credential cred = fresh_credential();
        // The first chunk is taken: the digest is checked only once the file is complete.
        EXPECT_EQ(api->chunk(cred, torn, 0, 1023).status, 201);
        EXPECT_EQ(api->chunk(cred, torn, 1024, 299999).status, 422);
        // 300000-299999 is a state query, refused 416 once the held bytes are dropped.
        EXPECT_EQ(api->chunk(cred, torn, 300000, 299999).status, 416) << "nothing held any more";
        EXPECT_EQ(api->try_upload(fresh_credential(), torn), 1);
        const Credential other = fresh_credential();
        // A chunk not starting at 0 from another session gets 416, as with nothing held.
        EXPECT_EQ(api->chunk(other, torn, 1024, 2047).status, 416) << "no bytes to take over";
        EXPECT_TRUE(service.stored_files().empty());
    }
    UploadFile whole{"torn.bin", content};
    EXPECT_TRUE(api->upload_all(fresh_credential(), whole));
    const auto files = service.stored_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].content(), content);
    // With the right X-File-Md5 the same bytes are stored, and the digest matches.
    EXPECT_TRUE(files[0].digest_matches);
}

// Sets an environment variable for the service processes started meanwhile.
class ScopedEnv {
public:
    // setenv before a start, so the service process inherits the variable. The destructor unsets
    // it without restoring any earlier value. name_ must outlive the object, as the literals used
    // here do.
    ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

// The service kills itself at each step of a completion in turn (its fault injection). Whatever
// the step, the file ends up stored whole once: never with other bytes, never dropped while the
// session still claims them, also after a state query and a second restart.
TEST(FileServiceCompletionKill, EveryStepEndsWithTheWholeFileStoredOnce) {
    // Index 0 is empty so that step numbers 1 to 5 index the names directly.
    const char* const names[] = {"", "digested", "described", "announced", "moved", "published"};
    for (int step = 1; step <= 5; ++step) {
        SCOPED_TRACE(names[step]);
        FileService service;
        UploadFile f{"killed.bin", random_bytes(700000, 30 + step)};
        Credential cred;
        {
            // The variable is set only while the first service starts, so the restarted ones run
            // without it.
            ScopedEnv kill_at("BREVINDAL_FILE_SERVICE_KILL_AT_COMPLETION_STEP", std::to_string(step));
            std::string error;
            ASSERT_TRUE(service.start(&error)) << error;
            Api api(service.port());
            ASSERT_TRUE(api.credential(service.key(), cred));
            ASSERT_EQ(api.chunk(cred, f, 0, 524287).status, 201);
            // The second chunk completes the 700000 bytes, and status 0 means the service died
            // before answering.
            EXPECT_EQ(api.chunk(cred, f, 524288, 699999).status, 0) << "killed while completing";
        }
        std::string error;
        ASSERT_TRUE(service.restart(&error)) << error;
        // The status checked is the one of the process that killed itself, which must be SIGKILL
        // and not some other end.
        ASSERT_TRUE(WIFSIGNALED(service.exit_status()) && WTERMSIG(service.exit_status()) == SIGKILL)
            << "the service killed itself";
        // The client asks for the state, as the engine's next probe would; a second restart
        // must not turn what it holds into more than was written.
        Api api(service.port());
        // 700000-699999 is the state query.
        const Answer first_query = api.chunk(cred, f, 700000, 699999);
        ASSERT_TRUE(service.restart(&error, /*hard=*/true)) << error;
        Api again(service.port());
        const Answer second_query = again.chunk(cred, f, 700000, 699999);
        EXPECT_EQ(first_query.status, 200) << "the held bytes complete the file";
        EXPECT_EQ(second_query.status, 200);
        // Any stored file must hold exactly the bytes sent, never a partial or other copy.
        for (const auto& stored : service.stored_files()) EXPECT_EQ(stored.content(), f.content);
        // Whatever was lost, the client's resend completes the file with its own bytes.
        if (second_query.status != 200) EXPECT_TRUE(again.upload_all(cred, f));
        const auto files = service.stored_files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].content(), f.content);
        EXPECT_EQ(again.try_upload(cred, f), 0);
        // No temporary folder of the completion may be left behind.
        EXPECT_FALSE(std::filesystem::exists(service.storage() + "/files/.tmp-" + files[0].id));
    }
}

// Bytes that change between a kill at any step of a completion and the restart (a disk fault,
// another program) are never stored nor answered complete: the state query is refused like any
// other bytes that do not match X-File-Md5, and the client's resend stores its own bytes.
TEST(FileServiceCompletionKill, BytesChangedBeforeTheRestartAreNeverStored) {
    const char* const names[] = {"", "digested", "described", "announced", "moved", "published"};
    for (int step = 1; step <= 5; ++step) {
        SCOPED_TRACE(names[step]);
        FileService service;
        UploadFile f{"changed.bin", random_bytes(600000, 50 + step)};
        Credential cred;
        {
            ScopedEnv kill_at("BREVINDAL_FILE_SERVICE_KILL_AT_COMPLETION_STEP", std::to_string(step));
            std::string error;
            ASSERT_TRUE(service.start(&error)) << error;
            Api api(service.port());
            ASSERT_TRUE(api.credential(service.key(), cred));
            ASSERT_EQ(api.chunk(cred, f, 0, 524287).status, 201);
            // The first chunk of 524288 bytes plus the second complete the 600000 bytes, and the
            // kill leaves them unanswered.
            EXPECT_EQ(api.chunk(cred, f, 524288, 599999).status, 0) << "killed while completing";
        }
        service.stop(/*hard=*/true);
        // The bytes, wherever the kill left them: the session's data, the completion's folder or
        // the published one.
        std::vector<std::filesystem::path> copies;
        // The only regular file of exactly 600000 bytes is the copy of the upload, wherever the
        // kill left it.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(service.storage()))
            if (entry.is_regular_file() && entry.file_size() == f.content.size())
                copies.push_back(entry.path());
        ASSERT_EQ(copies.size(), 1u);
        {
            // in|out opens without truncating, so only the byte at 300000 changes, XOR 0x20.
            std::fstream bytes(copies[0], std::ios::in | std::ios::out | std::ios::binary);
            bytes.seekp(300000);
            bytes.put(static_cast<char>(f.content[300000] ^ 0x20));
            ASSERT_TRUE(bytes.good());
        }
        std::string error;
        ASSERT_TRUE(service.restart(&error)) << error;
        Api api(service.port());
        // 600000-599999 is the state query; the changed bytes no longer match X-File-Md5.
        EXPECT_EQ(api.chunk(cred, f, 600000, 599999).status, 422) << "state query after the restart";
        EXPECT_TRUE(service.stored_files().empty());
        // The file counts as unknown again, and the resend stores the client's own bytes.
        EXPECT_EQ(api.try_upload(cred, f), 1);
        EXPECT_TRUE(api.upload_all(cred, f));
        const auto files = service.stored_files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(files[0].content() == f.content) << "the bytes the client sent";
    }
}

// Taking back published bytes that changed can fail (here a folder stands in the way): the
// completion stays named by the session, so that the next start takes it back again instead of
// listing the other bytes as stored.
TEST(FileServiceCompletionKill, ChangedBytesThatCannotBeTakenBackAreNeverListed) {
    FileService service;
    UploadFile f{"blocked.bin", random_bytes(600000, 77)};
    Credential cred;
    {
        // Step 5 comes after publishing, so the stored file is already listed.
        ScopedEnv kill_at("BREVINDAL_FILE_SERVICE_KILL_AT_COMPLETION_STEP", "5");  // after publishing
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
        Api api(service.port());
        ASSERT_TRUE(api.credential(service.key(), cred));
        ASSERT_EQ(api.chunk(cred, f, 0, 524287).status, 201);
        EXPECT_EQ(api.chunk(cred, f, 524288, 599999).status, 0) << "killed while completing";
    }
    service.stop(/*hard=*/true);
    const auto published = service.stored_files();
    ASSERT_EQ(published.size(), 1u);
    {
        std::fstream bytes(published[0].content_path(), std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekp(4096);
        // One changed bit at offset 4096 makes the published bytes differ from X-File-Md5.
        bytes.put(static_cast<char>(f.content[4096] ^ 0x01));
        ASSERT_TRUE(bytes.good());
    }
    // A non-empty folder under the completion's temporary name stands in the way.
    const std::string blocker = service.storage() + "/files/.tmp-" + published[0].id;
    ASSERT_TRUE(std::filesystem::create_directories(blocker));
    ASSERT_TRUE(testsupport::write_file(blocker + "/in-the-way", "x"));
    // Two starts show that the refusal does not vanish after the first one.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        std::string error;
        ASSERT_TRUE(service.restart(&error)) << error;
        Api api(service.port());
        EXPECT_EQ(api.try_upload(cred, f), 1) << "the changed bytes count as the file";
    }
}

// --- fetch_meta ----------------------------------------------------------------------------

std::string meta_request(const std::string& business, const std::string& uid, const std::string& order,
                         const std::string& file_key, const Credential& c) {
    // The JSON is built by concatenation without escaping, so values must contain no quote or
    // backslash.
    return "{\"business\":\"" + business + "\",\"user_id\":\"" + uid + "\",\"order_id\":\"" + order +
           "\",\"file_key\":\"" + file_key + "\",\"credit\":{\"session_id\":\"" + c.session_id +
           "\",\"token\":\"" + c.token + "\"}}";
}

TEST_F(FileServiceTest, FetchMetaListsTheStoredFilesOfAKey) {
    UploadFile a{"a.log", random_bytes(3000, 20)};
    a.uid = "7";
    a.order_id = "A1";
    UploadFile b{"b.log", random_bytes(3000, 21)};
    b.uid = "7";
    b.order_id = "B2";
    b.file_key = "k2";
    UploadFile c{"c.log", random_bytes(3000, 22)};
    c.biz = "media";
    c.uid = "7";
    c.order_id = "A1";
    // Each file is uploaded by its own session in 1024-byte chunks, in the order a, b, c, which is
    // the order listed below.
    for (const auto* f : {&a, &b, &c}) ASSERT_TRUE(api->upload_all(fresh_credential(), *f, 1024));

    const Credential cred = fresh_credential();
    const struct {
        const char* name;
        std::string business, uid, order, key;
        std::vector<std::string> files;
    } cases[] = {
        {"by order", "log", "0", "A1", "", {"a.log"}},
        {"by user", "log", "7", "0", "", {"a.log", "b.log"}},
        {"by user and file key", "log", "7", "0", "k2", {"b.log"}},
        {"other business", "media", "7", "0", "", {"c.log"}},
        {"unknown user", "log", "8", "0", "", {}},
        {"unknown business", "crash", "7", "A1", "", {}},
    };
    for (const auto& q : cases) {
        SCOPED_TRACE(q.name);
        const Answer ans = api->fetch_meta(meta_request(q.business, q.uid, q.order, q.key, cred));
        ASSERT_EQ(ans.status, 200) << ans.body;
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseIterativeFlag>(ans.body.c_str());
        ASSERT_TRUE(doc.IsObject());
        EXPECT_EQ(doc["status_code"].GetInt(), 0);
        ASSERT_TRUE(doc["filemetas"].IsArray());
        std::vector<std::string> names;
        for (const auto& m : doc["filemetas"].GetArray()) {
            ASSERT_TRUE(m["fileurl"].IsString());
            ASSERT_TRUE(m["detail"].IsString());
            rapidjson::Document detail;
            // detail is JSON inside a string and is parsed again.
            detail.Parse<rapidjson::kParseIterativeFlag>(m["detail"].GetString());
            ASSERT_TRUE(detail.IsObject());
            names.push_back(detail["file_name"].GetString());
        }
        EXPECT_EQ(names, q.files);
    }

    // The file URL serves the content.
    const Answer listed = api->fetch_meta(meta_request("log", "0", "A1", "", cred));
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(listed.body.c_str());
    const std::string url = doc["filemetas"][0]["fileurl"].GetString();
    const std::string prefix = service.base_url();
    // fileurl starts with the service's base URL, and the rest is its path on this service.
    ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
    const Answer content = api->get(url.substr(prefix.size()));
    EXPECT_EQ(content.status, 200);
    EXPECT_EQ(content.body, a.content);
}

TEST_F(FileServiceTest, FetchMetaRefusesBadCredentialsAndBodies) {
    const Credential cred = fresh_credential();
    const struct {
        const char* name;
        std::string body;
        int status;
    } cases[] = {
        {"unknown session", meta_request("log", "7", "0", "", Credential{"x", cred.token}), 403},
        {"wrong token", meta_request("log", "7", "0", "", Credential{cred.session_id, "x"}), 403},
        {"not JSON", "{business", 400},
        {"nested 200,000 deep", std::string(200000, '['), 400},
        {"no credit", "{\"business\":\"log\",\"user_id\":\"7\",\"order_id\":\"0\",\"file_key\":\"\"}", 400},
        {"credit as a string",
         "{\"business\":\"log\",\"user_id\":\"7\",\"order_id\":\"0\",\"file_key\":\"\",\"credit\":\"{}\"}",
         400},
        {"empty business", meta_request("", "7", "0", "", cred), 400},
        {"neither user nor order", meta_request("log", "0", "0", "", cred), 400},
    };
    for (const auto& c : cases) {
        const Answer a = api->fetch_meta(c.body);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseIterativeFlag>(a.body.c_str());
        ASSERT_TRUE(doc.IsObject()) << c.name;
        ASSERT_TRUE(doc["status_code"].IsInt()) << c.name;
        EXPECT_NE(doc["status_code"].GetInt(), 0) << c.name;
        EXPECT_TRUE(doc["msg"].IsString()) << c.name;
    }
}

// --- fault injection -----------------------------------------------------------------------

struct CurlDeleter {
    // Lets unique_ptr free the handle with curl_easy_cleanup.
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Result codes of GET requests on one reused libcurl handle, as the engine sends them.
std::vector<long> curl_statuses(int port, const std::string& path, int count) {
    // One handle reused for every request keeps its connection alive, as the engine's requests do.
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::vector<long> out;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    for (int i = 0; i < count; ++i) {
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(
            curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
        const CURLcode rc = curl_easy_perform(curl.get());
        long status = 0;
        if (rc == CURLE_OK) {
            curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        } else {
            // A transport error is returned as the negated CURLcode, so it cannot be taken for an
            // HTTP status.
            status = -static_cast<long>(rc);
        }
        out.push_back(status);
    }
    return out;
}

TEST(FileServiceFaults, EveryKthRequestFailsWithTheGivenStatus) {
    FileServiceOptions o;
    o.fail_status = 503;
    o.fail_every = 3;
    FileService service(o);
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    // ask_auth without headers answers 403 unless a fault comes first.
    EXPECT_EQ(curl_statuses(service.port(), "/ask_auth", 7),
              (std::vector<long>{403, 403, 503, 403, 403, 503, 403}));
    const auto log = service.requests();
    ASSERT_EQ(log.size(), 7u);
    // log[2] is the third request.
    EXPECT_EQ(log[2].fault, "fail");
    EXPECT_EQ(log[2].status, 503);
    EXPECT_EQ(log[3].fault, "");
}

TEST(FileServiceFaults, DroppedRequestIsAnEmptyReplyEvenOnAReusedConnection) {
    FileServiceOptions o;
    o.drop_every = 2;
    FileService service(o);
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    const long nothing = -static_cast<long>(CURLE_GOT_NOTHING);
    // The second and fourth requests get no reply at all, which libcurl reports as
    // CURLE_GOT_NOTHING.
    EXPECT_EQ(curl_statuses(service.port(), "/ask_auth", 4), (std::vector<long>{403, nothing, 403, nothing}));
    const auto log = service.requests();
    ASSERT_EQ(log.size(), 4u) << "no silent retry of a dropped request";
    EXPECT_EQ(log[1].fault, "drop");
    // A dropped request is logged with status 0.
    EXPECT_EQ(log[1].status, 0);
}

TEST(FileServiceFaults, ListedRequestsOfOnePathFailOrDrop) {
    FileServiceOptions o;
    o.fault_scope = "/upload";
    o.fail_at = {2};
    // Counting covers only /upload requests: the second fails and the third and fifth are dropped.
    // Neither ask_auth nor the GET of try_upload counts.
    o.drop_at = {3, 5};
    FileService service(o);
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    Api api(service.port());
    Credential cred;
    ASSERT_TRUE(api.credential(service.key(), cred)) << "ask_auth is outside the scope";
    UploadFile f{"l.bin", random_bytes(5000, 31)};
    EXPECT_EQ(api.try_upload(cred, f), 1);
    // Every chunk starts at byte 0 and grows by one byte, so each one that gets through is a 201.
    // A failure without a fail_status answers 500.
    const int expected[] = {201, 500, 0, 201, 0, 201};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(api.chunk(cred, f, 0, 1023 + i).status, expected[i]) << "upload " << i + 1;
    std::vector<std::string> faults;
    for (const auto& r : service.requests())
        if (r.path == "/upload") faults.push_back(r.fault);
    EXPECT_EQ(faults, (std::vector<std::string>{"", "fail", "drop", "", "drop", ""}));
}

TEST(FileServiceFaults, RandomFaultsFollowTheSeed) {
    auto run = [](unsigned long long seed) {
        FileServiceOptions o;
        o.fail_rate = 0.3;
        o.seed = seed;
        FileService service(o);
        std::string error;
        EXPECT_TRUE(service.start(&error)) << error;
        return curl_statuses(service.port(), "/ask_auth", 60);
    };
    const auto first = run(5);
    EXPECT_EQ(run(5), first);
    EXPECT_NE(run(6), first);
    const auto failures = std::count(first.begin(), first.end(), 500L);
    // Every answer is either a 500 fault or the plain 403.
    EXPECT_EQ(failures + std::count(first.begin(), first.end(), 403L), 60);
    // 30 % of 60 is about 18 failures, and the bounds 5 and 35 leave wide room.
    EXPECT_GE(failures, 5);
    EXPECT_LE(failures, 35);
}

TEST(FileServiceFaults, DelayAndWrongTotal) {
    FileServiceOptions o;
    o.delay_ms = 300;
    o.wrong_total = true;
    FileService service(o);
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    Api api(service.port());
    Credential cred;
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(api.credential(service.key(), cred));
    // The 300 ms delay also holds back ask_auth, so getting a credential takes at least that long.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
    UploadFile f{"w.bin", random_bytes(4000, 30)};
    // wrong_total reports one byte more than the 4000 sent, yet the completing chunk still gets
    // 200.
    EXPECT_EQ(api.chunk(cred, f, 0, 1023).body, "0-1023/4001");
    EXPECT_EQ(api.chunk(cred, f, 1024, 3999).status, 200);
}

// --- static mode ---------------------------------------------------------------------------

class FileServiceStatic : public ::testing::Test {
protected:
    void SetUp() override {
        // secret.txt lies outside www, so the escape cases have a real file to reach.
        std::filesystem::create_directories(root.file("www/sub"));
        ASSERT_TRUE(testsupport::write_file(root.file("www/patch.zip"), content));
        ASSERT_TRUE(testsupport::write_file(root.file("www/sub/name with space.txt"), "spaced"));
        ASSERT_TRUE(testsupport::write_file(root.file("secret.txt"), "outside"));
    }

    std::unique_ptr<FileService> start(FileServiceOptions o) {
        // The static folder always points at www, whatever options the test passes.
        o.static_dir = root.file("www");
        auto s = std::make_unique<FileService>(o);
        std::string error;
        // EXPECT, because start returns a value; a failed start leaves the test to fail on the
        // requests.
        EXPECT_TRUE(s->start(&error)) << error;
        return s;
    }

    testsupport::TempDir root;
    // Members initialize in declaration order, so root exists before content and both before
    // SetUp.
    const std::string content = random_bytes(200000, 40);
};

TEST_F(FileServiceStatic, ServesFilesRefusesEscapesAndRedirects) {
    FileServiceOptions o;
    o.redirects = {{"/latest.zip", "/patch.zip"}};
    auto service = start(o);
    httplib::Client client("127.0.0.1", service->port());
    const struct {
        const char* path;
        int status;
        std::string body;
    } cases[] = {
        {"/patch.zip", 200, content},
        {"/sub/name%20with%20space.txt", 200, "spaced"},
        {"/missing.zip", 404, "not found\n"},
        {"/sub", 404, "not found\n"},
        {"/../secret.txt", 403, "forbidden\n"},
        {"/sub/../../secret.txt", 403, "forbidden\n"},
        {"/%2e%2e/secret.txt", 403, "forbidden\n"},
        {"/sub/%2E%2E/%2e%2e/secret.txt", 403, "forbidden\n"},
    };
    for (const auto& c : cases) {
        auto r = client.Get(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(r->body, c.body) << c.path;
        if (c.status == 200) EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(c.body.size()));
    }
    // Without following, the redirect is a 302 with the target in Location.
    auto moved = client.Get("/latest.zip");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->get_header_value("Location"), "/patch.zip");
    client.set_follow_location(true);
    auto followed = client.Get("/latest.zip");
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->body, content);
}

TEST_F(FileServiceStatic, ChunkedAnswersCarryNoLength) {
    FileServiceOptions o;
    o.chunked = true;
    auto service = start(o);
    httplib::Client client("127.0.0.1", service->port());
    auto r = client.Get("/patch.zip");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // With chunked set, the answer has no Content-Length but still carries the whole file.
    EXPECT_FALSE(r->has_header("Content-Length"));
    EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r->body, content);
}

TEST_F(FileServiceStatic, CutAndFaultsOnStaticPaths) {
    FileServiceOptions o;
    o.cut_after = 1000;
    o.fail_every = 2;
    o.fail_status = 500;
    o.fault_scope = "static";
    auto service = start(o);
    std::string received;
    httplib::Client client("127.0.0.1", service->port());
    auto cut = client.Get("/patch.zip", [&](const char* data, size_t size) {
        received.append(data, size);
        return true;
    });
    // Get fails because the body ends before the announced length, and what did arrive is a prefix
    // of the content of at most 1000 bytes.
    EXPECT_FALSE(cut) << "the body ends before its length";
    EXPECT_EQ(received, content.substr(0, received.size()));
    EXPECT_LE(received.size(), 1000u);
    // fail_every 2 in the static scope counts only static requests, so the second GET of the file
    // fails.
    auto failed = client.Get("/patch.zip");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    auto api = client.Get("/ask_auth");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->status, 403) << "API requests are outside the static fault scope";
}

TEST_F(FileServiceStatic, RangesAreAnsweredWhileTheValidatorHolds) {
    auto service = start({});
    httplib::Client client("127.0.0.1", service->port());
    auto whole = client.Get("/patch.zip");
    ASSERT_TRUE(whole);
    const std::string etag = whole->get_header_value("ETag");
    // The validator must be a quoted strong ETag.
    ASSERT_EQ(etag.size() > 2 && etag.front() == '"' && etag.back() == '"', true) << etag;
    const std::string size = std::to_string(content.size());
    const struct {
        const char* name;
        httplib::Headers headers;
        int status;
        std::string content_range;
        std::string body;
    } cases[] = {
        {"rest with matching If-Range",
         {{"Range", "bytes=80000-"}, {"If-Range", etag}},
         206,
         "bytes 80000-199999/" + size,
         content.substr(80000)},
        {"inner range", {{"Range", "bytes=10-19"}}, 206, "bytes 10-19/" + size, content.substr(10, 10)},
        {"suffix", {{"Range", "bytes=-5"}}, 206, "bytes 199995-199999/" + size, content.substr(199995)},
        {"last past the end",
         {{"Range", "bytes=199990-300000"}},
         206,
         "bytes 199990-199999/" + size,
         content.substr(199990)},
        {"other validator: whole file",
         {{"Range", "bytes=80000-"}, {"If-Range", "\"changed\""}},
         200,
         "",
         content},
        {"date validator: whole file",
         {{"Range", "bytes=80000-"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         200,
         "",
         content},
        {"two ranges: whole file", {{"Range", "bytes=0-9,20-29"}}, 200, "", content},
        {"start at the end", {{"Range", "bytes=200000-"}}, 416, "bytes */" + size, "range not satisfiable\n"},
    };
    for (const auto& c : cases) {
        auto r = client.Get("/patch.zip", c.headers);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.name;
        EXPECT_TRUE(r->body == c.body) << c.name << ": " << r->body.size() << " bytes";
        // Every answer carries the same ETag, including 416 and whole-file answers.
        EXPECT_EQ(r->get_header_value("ETag"), etag) << c.name;
    }
    // A changed file has another validator, so held bytes of the old one are never completed from it.
    ASSERT_TRUE(testsupport::write_file(root.file("www/patch.zip"), content + "x"));
    // The rewritten file is one byte longer and gets another ETag, so the old If-Range yields the
    // whole new file.
    auto changed = client.Get("/patch.zip", {{"Range", "bytes=80000-"}, {"If-Range", etag}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_NE(changed->get_header_value("ETag"), etag);
}

TEST_F(FileServiceStatic, CutTimesLimitsTheCutAndTheLogCountsBytesSent) {
    FileServiceOptions o;
    o.cut_after = 80000;
    // cut_times 1 limits the cut to the first answer.
    o.cut_times = 1;
    auto service = start(o);
    httplib::Client client("127.0.0.1", service->port());
    std::string first;
    auto cut = client.Get("/patch.zip", [&](const char* data, size_t size) {
        first.append(data, size);
        return true;
    });
    EXPECT_FALSE(cut);
    EXPECT_TRUE(first == content.substr(0, 80000)) << first.size() << " bytes";
    // Resuming at 80000 fetches the remaining 120000 bytes with 206.
    auto rest = client.Get("/patch.zip", {{"Range", "bytes=80000-"}});
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->status, 206);
    EXPECT_TRUE(first + rest->body == content) << "only the first answer is cut";
    const auto log = service->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].sent, 80000);
    // sent counts the bytes actually sent: 80000 for the cut answer and 200000 - 80000 for the
    // range.
    EXPECT_EQ(log[1].sent, 120000);
    EXPECT_EQ(log[1].range, "bytes=80000-");
}

// --- the process ---------------------------------------------------------------------------

TEST(FileServiceProcess, SeveralPortsServeTheSameServiceAndSigtermEndsIt) {
    FileServiceOptions o;
    // Three ports of 0 each get their own free port.
    o.ports = {0, 0, 0};
    FileService service(o);
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    ASSERT_EQ(service.ports().size(), 3u);
    EXPECT_NE(service.port(0), service.port(1));
    EXPECT_NE(service.port(1), service.port(2));
    Credential cred;
    ASSERT_TRUE(Api(service.port(0)).credential(service.key(), cred));
    UploadFile f{"p.bin", random_bytes(3000, 50)};
    EXPECT_EQ(Api(service.port(1)).try_upload(cred, f), 1) << "sessions are shared between ports";
    EXPECT_EQ(Api(service.port(2)).chunk(cred, f, 0, 2999).status, 200);
    const auto log = service.requests();
    ASSERT_EQ(log.size(), 3u);
    // The log records which port each request came in on.
    EXPECT_EQ(log[2].port, service.port(2));

    // Per the test's name, stop ends the service with SIGTERM, and a clean exit has status 0.
    service.stop();
    ASSERT_TRUE(WIFEXITED(service.exit_status())) << service.exit_status();
    EXPECT_EQ(WEXITSTATUS(service.exit_status()), 0);
}

TEST(FileServiceProcess, BusyPortIsAnErrorNotASharedPort) {
    FileService first;
    std::string error;
    ASSERT_TRUE(first.start(&error)) << error;
    FileServiceOptions o;
    o.ports = {first.port()};
    FileService second(o);
    // A port already in use makes start fail instead of being shared.
    EXPECT_FALSE(second.start(&error));
    EXPECT_FALSE(second.running());
    // A restart gets its port back although connections to it were just closed.
    Credential cred;
    ASSERT_TRUE(Api(first.port()).credential(first.key(), cred));
    const int port = first.port();
    // The restart must bind the same port right after client connections to it were closed.
    ASSERT_TRUE(first.restart(&error)) << error;
    EXPECT_EQ(first.port(), port);
}

TEST(FileServiceProcess, EndsWhenItsParentGoesAway) {
    const std::string program =
        testsupport::env("BREVINDAL_BUILD_DIR") + "/tools/file_service/brevindal_file_service";
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::write_file(dir.file("k"), FileService::TEST_KEY_HEX));
    // The service's parent ends at once, so the service is handed to the nearest subreaper:
    // this process, for the length of the test. It stays our child until we reap it, so its
    // id cannot go to another process while we watch it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct NoLongerSubreaper {
        // Resets the subreaper flag at scope end, including when an ASSERT returns early.
        ~NoLongerSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } restore;
    // The shell starts the service in the background and ends at once: the service may find its
    // parent gone before its servers listen, and must end all the same.
    const std::string storage = dir.file("s");
    // The inner sh expands $$ to its own pid, which becomes the parent the service watches, and
    // writes $! (the background service's pid) to a file. The single quotes keep the outer shell
    // from expanding either.
    const std::string command = "sh -c '" + program +
                                " --port 0 --port 0 --quiet --parent-pid $$ --storage " + storage +
                                " --key-file " + dir.file("k") + " > " + dir.file("out") +
                                " 2>/dev/null & echo $! > " + dir.file("pid") + "'";
    // system returns once the outer shell exits, after the inner shell has already ended.
    ASSERT_EQ(std::system(command.c_str()), 0);
    // atoi stops at the newline echo wrote, and it gives 0 for an unreadable file, which the
    // ASSERT_GT catches.
    const pid_t pid = std::atoi(testsupport::read_file(dir.file("pid")).c_str());
    ASSERT_GT(pid, 0);
    // Judged by the process, not by a port: a port can be reused by any other test.
    int status = 0;
    pid_t reaped = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 20 ms for up to 60 seconds; 0 means the service still runs.
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // -1 means the service was not adopted by this process.
    ASSERT_NE(reaped, -1) << "service " << pid << " is not our child: " << std::strerror(errno);
    if (reaped == 0) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "service " << pid << " still ran a minute after its parent ended";
    }
    // The service must end by exiting, not by a signal.
    EXPECT_TRUE(WIFEXITED(status)) << status;
}

TEST(FileServiceProcess, BadCommandLinesEndWithAStatus) {
    const std::string program =
        testsupport::env("BREVINDAL_BUILD_DIR") + "/tools/file_service/brevindal_file_service";
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::write_file(dir.file("bad.key"), "1234"));
    ASSERT_TRUE(testsupport::write_file(dir.file("good.key"), FileService::TEST_KEY_HEX));
    const struct {
        std::string args;
        int status;
    } cases[] = {
        {"--storage " + dir.file("s") + " --key-file " + dir.file("good.key"), 2},  // no port
        {"--port 0 --storage " + dir.file("s"), 2},                                 // storage without key
        {"--port 0 --storage " + dir.file("s") + " --key-file " + dir.file("good.key") + " --fail-rate 2", 2},
        {"--port 0 --bogus", 2},
        {"--port 0 --storage " + dir.file("s") + " --key-file " + dir.file("bad.key"), 1},
        {"--port 0 --storage " + dir.file("s") + " --key-file " + dir.file("missing.key"), 1},
        {"--port 0 --static " + dir.file("no-such-folder"), 1},
    };
    for (const auto& c : cases) {
        const int rc = std::system((program + " " + c.args + " >/dev/null 2>&1").c_str());
        // system returns a wait status, so the exit code is taken out with WEXITSTATUS after
        // WIFEXITED.
        ASSERT_TRUE(WIFEXITED(rc)) << c.args;
        EXPECT_EQ(WEXITSTATUS(rc), c.status) << c.args;
    }
}

}  // namespace
