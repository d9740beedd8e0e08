// The engine's handling of service answers: a whole upload (credential, try_upload, chunk
// answers) or a metadata query, with every connection the engine opens answered from the
// fuzzer's input over a local Unix socket instead of the network.
//
// Input: sections separated by "\n#\n". The first picks the call: "F" a metadata query,
// otherwise an upload of a file whose size is the section's leading number (1..4096, default
// 1000); "R" in it resumes a stored session (no credential, no try_upload), "E" takes the
// next section as the record's stored ext headers, "S" (instead of "E") takes the next section
// as a row of the resume database, "session_id\ntoken\nurl\next_headers" (digest matching),
// which the engine then loads with the checks of a start. Each further section answers one
// connection, in order: "<status> <body>" (status 100..599, Content-Length added), or, when it
// starts with "HTTP/", the raw bytes of the whole answer. Once the sections run out, further
// connections are refused.
#include <curl/curl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_engine_support.h"
#include "md5.h"
#include "test_seams.h"
#include "upload_file.h"

namespace {

const std::string SEPARATOR = "\n#\n";

struct replay {
    std::vector<std::string> answers;
    size_t next = 0;
    std::vector<int> peers;  // our ends of the connections, closed after the call
    int listener = -1;       // the Unix socket every engine request connects to
    std::string socket_path;
};
replay g_replay;

std::string http_answer(const std::string& section) {
    if (section.compare(0, 5, "HTTP/") == 0) return section;
    const size_t space = section.find(' ');
    long status = strtol(section.substr(0, space).c_str(), nullptr, 10);
    if (status < 100 || status > 599) status = 200;
    const std::string body = space == std::string::npos ? std::string() : section.substr(space + 1);
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Called once the engine's connection to the replay socket stands, before its request goes
// out: the next answer is written to our end of it, then our side of the stream is closed.
int answer_connection(void*, char*, char*, int, int) {
    // Taken from the backlog first, even when refused, so that it cannot be mistaken later for
    // the connection of another request. The listener does not block: the connection stands.
    const int fd = accept4(g_replay.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return CURL_PREREQFUNC_ABORT;
    g_replay.peers.push_back(fd);
    if (g_replay.next >= g_replay.answers.size()) return CURL_PREREQFUNC_ABORT;
    const std::string answer = http_answer(g_replay.answers[g_replay.next++]);
    // The answer waits in the socket buffer; inputs are far smaller than it.
    size_t sent = 0;
    while (sent < answer.size()) {
        const ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    // End of answer; our end stays open so that the engine's request can still be written.
    shutdown(fd, SHUT_WR);
    return CURL_PREREQFUNC_OK;
}

// The seam: every engine request goes over the replay socket, one fresh connection each.
void replay_request(CURL* curl, int) {
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, g_replay.socket_path.c_str());
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, answer_connection);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
}

// Stores `row` ("session_id\ntoken\nurl\next_headers") as the only row of the resume database,
// for `path` with its digest, and loads the database as a start does. The record, or null when
// the load dropped it.
resume_record* load_stored_row(const std::string& path, const std::string& content, const std::string& row) {
    std::string fields[4];
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t end = row.find('\n', start);
        if (end == std::string::npos) {
            fields[i] = row.substr(start);
            start = row.size();
            break;
        }
        fields[i] = row.substr(start, end - start);
        start = end + 1;
    }
    fields[3] = row.substr(std::min(start, row.size()));
    sqlite3* db = g_uploader.db;
    if (sqlite3_exec(db, "DELETE FROM upload_resume;", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO upload_resume(file_path, session_id, token, url, ext_headers, md5) "
                           "VALUES(?, ?, ?, ?, ?, ?);",
                           -1, &insert, nullptr) != SQLITE_OK)
        abort();
    const std::string md5 = MD5::md5(content);
    sqlite3_bind_text(insert, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    for (int i = 0; i < 4; ++i)
        sqlite3_bind_text(insert, i + 2, fields[i].data(), static_cast<int>(fields[i].size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, md5.data(), static_cast<int>(md5.size()), SQLITE_TRANSIENT);
    const int stepped = sqlite3_step(insert);
    sqlite3_finalize(insert);
    if (stepped != SQLITE_DONE) abort();
    if (!g_uploader.init_sqlite_db()) abort();
    for (auto& r : g_uploader.records)
        if (r.file_path == path) return &r;
    return nullptr;
}

void close_peers() {
    for (int fd : g_replay.peers) close(fd);
    g_replay.peers.clear();
}

struct engine_setup {
    std::string files;
    engine_setup() {
        const std::string data = enginefuzz::scratch_dir("fuzz_engine_answers-data");
        const std::string config = enginefuzz::scratch_dir("fuzz_engine_answers-conf");
        files = enginefuzz::scratch_dir("fuzz_engine_answers-files");
        const std::string json =
            R"({"in_use":"qa","write_log":0,"qa":{"caproxy_url":"http://127.0.0.1:9/ask_auth",)"
            R"("uploader_url":"http://127.0.0.1:9/upload","fileservice_url":"http://127.0.0.1:9",)"
            R"("secret_key":"3b7e1a9c0d4f28e6a5c19b07f3d2e84c6a0b5d9e1f7c3a2b8d4e6f0a1c9b7d35"}})";
        if (!enginefuzz::write_file(config + "/upload.json", json.data(), json.size())) abort();
        // The engine without its worker thread: this thread drives the protocol.
        g_uploader.worker = std::make_unique<std::thread>();
        if (!init_upload_sdk(data, config, nullptr, nullptr)) abort();
        g_uploader.worker.reset();
        g_uploader.chunk_size = 2048;  // several chunks and a probe within small inputs
        g_replay.socket_path = data + "/replay.sock";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (g_replay.socket_path.size() >= sizeof(addr.sun_path)) abort();
        memcpy(addr.sun_path, g_replay.socket_path.c_str(), g_replay.socket_path.size() + 1);
        g_replay.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (g_replay.listener < 0 ||
            bind(g_replay.listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(g_replay.listener, 16) != 0)
            abort();
        set_request_seam(replay_request);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static engine_setup setup;
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> sections;
    for (size_t start = 0;;) {
        const size_t end = input.find(SEPARATOR, start);
        sections.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + SEPARATOR.size();
    }
    const std::string mode = sections[0];
    size_t first_answer = 1;

    g_replay.answers.assign(sections.begin(), sections.end());
    g_replay.next = first_answer;

    if (mode.find('F') != std::string::npos) {
        std::vector<filemeta> out;
        fetch_file({"log", "u1", "o1", "k"}, out);
        close_peers();
        return 0;
    }

    long file_size = strtol(mode.c_str(), nullptr, 10);
    if (file_size < 1 || file_size > 4096) file_size = 1000;
    const std::string path = setup.files + "/upload.log";
    const std::string content(static_cast<size_t>(file_size), 'x');
    if (!enginefuzz::write_file(path, content.data(), content.size())) abort();
    resume_record* record = nullptr;
    if (mode.find('S') != std::string::npos && sections.size() > 1) {
        g_replay.next = ++first_answer;
        record = load_stored_row(path, content, sections[1]);
        // A row the start refused is gone from memory and database alike.
        if (!record) return 0;
        g_uploader.upload_file(record);
        close_peers();
        g_uploader.carry_out_cancel(path.c_str());
        return 0;
    }
    std::map<std::string, std::string> headers{
        {"X-Key-Biz", "log"}, {"X-Key-Order-Id", "A7"}, {"X-Track-Step", "12"}};
    bool replaced = false;
    if (g_uploader.admit_request(path.c_str(), headers, replaced) != 0) abort();
    for (auto& r : g_uploader.records)
        if (r.file_path == path) record = &r;
    if (!record) abort();
    if (mode.find('R') != std::string::npos) {
        record->session_id = "s1";
        record->token = "t1";
        record->url = "http://127.0.0.1:9/upload";
    }
    if (mode.find('E') != std::string::npos && sections.size() > 1) {
        record->ext_headers = sections[1];
        g_replay.next = ++first_answer;
    }
    g_uploader.upload_file(record);
    close_peers();
    g_uploader.carry_out_cancel(path.c_str());
    return 0;
}
