#include "net_scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace nettest {

namespace {

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a write to a peer that
// has closed return an error instead of raising SIGPIPE, so a client that hangs up only ends its
// own connection.
bool send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads more bytes into `buffer`; false on end of stream or error.
bool read_more(int fd, std::string& buffer) {
    // recv returns at most 64 KiB per call. It blocks until bytes arrive, the peer closes (0), or
    // the destructor shuts the socket down.
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

// Gives the reason phrase for the status line; any status not listed gets the word "Status".
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

std::string RawRequest::header(const std::string& name) const {
    for (const std::string& line : header_lines) {
        size_t colon = line.find(':');
        // Matches only when the colon sits right after a name of the same length, so asking for
        // "Content" does not match "Content-Length: 5". The prefix is compared without regard to
        // case.
        if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            size_t start = colon + 1;
            while (start < line.size() && line[start] == ' ') ++start;
            return line.substr(start);
        }
    }
    return {};
}

bool RawRequest::has_header(const std::string& name) const {
    for (const std::string& line : header_lines) {
        size_t colon = line.find(':');
        if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) return true;
    }
    return false;
}

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, and getsockname below reads it back so url() can
    // name it. If bind or listen fails, port_ stays 0 and no acceptor starts.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
    // The acceptor is joined before connections are shut down, so no worker can be added to
    // workers_ while the loops below run.
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Slots set to -1 belong to workers that already closed their socket. Shutting down the
        // rest wakes workers blocked in recv or send, so the joins below can finish.
        for (int fd : connections_)
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string ScriptedServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy, so callers can read it while workers keep appending.
std::vector<RawRequest> ScriptedServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void ScriptedServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long the destructor waits for this loop to notice
        // stopping_.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // connections_ and workers_ share mutex_ with the cleanup at the end of serve.
        connections_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptedServer::serve_endless(int fd, const RawResponse& response) {
    const bool in_body = response.endless == RawResponse::Endless::body;
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    // In headers mode only the status line goes out first, followed by filler lines and never a
    // blank line, so the head never ends.
    if (in_body) head += "Content-Type: application/json\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, head)) return;
    std::string piece;
    // An empty body repeats "[" so the stream still grows.
    const std::string unit = in_body ? (response.body.empty() ? std::string("[") : response.body)
                                     : "X-Filler: " + std::string(100, 'f') + "\r\n";
    while (piece.size() < 65536) piece += unit;
    // endless_bytes_ is shared by all connections, so ENDLESS_LIMIT bounds the whole server. The
    // check comes before each send, so one more piece per connection can go past it.
    while (!stopping_ && endless_bytes_ < ENDLESS_LIMIT) {
        if (!send_all(fd, piece)) return;
        endless_bytes_ += piece.size();
    }
}

void ScriptedServer::serve(int fd) {
    std::string buffer;
    for (;;) {
        size_t head_end;
        // Reads until the blank line that ends the head. Bytes past it, a body or the next
        // pipelined request, stay in buffer.
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more(fd, buffer)) goto done;
        }
        RawRequest request;
        {
            std::string head = buffer.substr(0, head_end);
            buffer.erase(0, head_end + 4);
            size_t line_end = head.find("\r\n");
            std::string request_line = head.substr(0, line_end);
            size_t sp1 = request_line.find(' ');
            // For "PUT /up HTTP/1.1", sp1 is 3 and sp2 is 7, giving method "PUT" and target "/up".
            size_t sp2 = request_line.find(' ', sp1 + 1);
            request.method = request_line.substr(0, sp1);
            request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
            // Each line after the request line becomes one header_lines entry. The last one has no
            // CRLF because head stops before the blank line.
            while (line_end != std::string::npos) {
                size_t start = line_end + 2;
                line_end = head.find("\r\n", start);
                request.header_lines.push_back(
                    head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start));
            }
        }
        // Answers Expect: 100-continue before reading the body, because such a client may hold the
        // body back until it sees this reply.
        if (request.header("Expect") == "100-continue" && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
            break;
        size_t length =
            static_cast<size_t>(std::strtoul(request.header("Content-Length").c_str(), nullptr, 10));
        while (buffer.size() < length) {
            if (!read_more(fd, buffer)) goto done;
        }
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The request is recorded before the handler runs, so dropped and endless requests
            // also appear in requests().
            requests_.push_back(request);
        }
        RawResponse response = handler_(request);
        // Drop ends the connection without sending a single byte.
        if (response.drop) break;
        if (response.endless != RawResponse::Endless::no) {
            serve_endless(fd, response);
            break;
        }
        // Content-Length is set from the body size, so the client can find the end of the answer
        // on this kept-open connection and send its next request.
        std::string out =
            "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(response.body.size()) +
            "\r\n";
        for (const std::string& line : response.headers) out += line + "\r\n";
        out += "\r\n" + response.body;
        if (!send_all(fd, out)) break;
    }
// Setting the slot to -1 under the lock makes the destructor skip this descriptor once it is
// closed.
done:
    std::lock_guard<std::mutex> lock(mutex_);
    for (int& c : connections_)
        if (c == fd) c = -1;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace nettest
