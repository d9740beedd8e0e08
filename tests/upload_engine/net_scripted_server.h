// A tiny HTTP/1.1 server on 127.0.0.1 whose answers a test scripts request by request.
// It records every request with its header lines in the order they were sent, and can
// close a connection without answering, or answer without end.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

struct RawRequest {
    std::string method;
    std::string target;
    std::vector<std::string> header_lines;  // "Name: value", in the order received
    std::string body;

    // Value of the first header of that name (case-insensitive), or "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

struct RawResponse {
    int status = 200;
    std::string body;
    bool drop = false;  // close the connection without any reply
    // Answers without end: `body` repeated after a head without Content-Length (Endless::body),
    // or header lines after the status line (Endless::headers). The server stops once the client
    // closes, or after ENDLESS_LIMIT bytes, so a client that never stops cannot hang a test.
    enum class Endless { no, body, headers } endless = Endless::no;
    std::vector<std::string> headers;  // further header lines ("Name: value") of a plain answer
};

// Most one server sends in endless answers, over all its connections.
constexpr size_t ENDLESS_LIMIT = 256u * 1024 * 1024;

class ScriptedServer {
public:
    using Handler = std::function<RawResponse(const RawRequest&)>;

    explicit ScriptedServer(Handler handler);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    // Bytes this server sent in endless answers.
    size_t endless_bytes() const { return endless_bytes_; }
    std::string url(const std::string& path) const;
    std::vector<RawRequest> requests() const;

private:
    void accept_loop();
    void serve(int fd);
    void serve_endless(int fd, const RawResponse& response);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> endless_bytes_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<RawRequest> requests_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
};

}  // namespace nettest
