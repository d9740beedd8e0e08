#include "HttpServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace file_service {

namespace {

// Large enough for a whole 256 KiB chunk and its head in few reads.
constexpr std::size_t READ_BUFFER = 512 * 1024;
// A request head longer than this is not looked at for empty headers.
constexpr std::size_t MAX_HEAD = 64 * 1024;
// How often a connection waiting for its next request checks whether the server stops.
constexpr int IDLE_SLICE_MS = 50;

int to_ms(time_t sec, time_t usec) {
    return static_cast<int>(sec * 1000 + usec / 1000);
}

// Waits until `fd` is ready for `events`; false on timeout or error.
bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout_ms);
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

void address_text(const sockaddr_storage& addr, socklen_t size, std::string& ip, int& port) {
    char host[NI_MAXHOST] = {0};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), size, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) == 0)
        ip = host;
    if (addr.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    else if (addr.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
}

// One connection: buffered reads, plain writes, and a copy of each request head as it is read.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, int read_timeout_ms, int write_timeout_ms)
        : sock_(sock),
          read_timeout_ms_(read_timeout_ms),
          write_timeout_ms_(write_timeout_ms),
          buffer_(READ_BUFFER) {}

    bool is_readable() const override { return begin_ < end_ || wait_for(sock_, POLLIN, read_timeout_ms_); }
    bool is_writable() const override { return wait_for(sock_, POLLOUT, write_timeout_ms_); }

    ssize_t read(char* ptr, std::size_t size) override {
        if (begin_ == end_) {
            const ssize_t n = transfer(POLLIN, read_timeout_ms_, [this](int flags) {
                return ::recv(sock_, buffer_.data(), buffer_.size(), flags);
            });
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_.data() + begin_, n);
        if (recording_) {
            if (head_.size() + n <= MAX_HEAD)
                head_.append(ptr, n);
            else
                head_overflow_ = true;
        }
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        return transfer(POLLOUT, write_timeout_ms_,
                        [&](int flags) { return ::send(sock_, ptr, size, flags | MSG_NOSIGNAL); });
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t size = sizeof addr;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
            address_text(addr, size, ip, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t size = sizeof addr;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
            address_text(addr, size, ip, port);
    }

    socket_t socket() const override { return sock_; }

    // Waits up to `timeout_sec` for the next request; gives up early once `listening` turns false.
    template <typename Listening>
    bool wait_for_request(time_t timeout_sec, Listening listening) {
        if (begin_ < end_) return true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec);
        while (listening()) {
            if (wait_for(sock_, POLLIN, IDLE_SLICE_MS)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
        }
        return false;
    }

    void start_recording() {
        head_.clear();
        head_overflow_ = false;
        recording_ = true;
    }

    // The head read since start_recording (empty when it was too long); recording ends.
    std::string take_recording() {
        recording_ = false;
        std::string head;
        if (!head_overflow_) head.swap(head_);
        head_.clear();
        return head;
    }

private:
    // One recv or send: tried at once, and only when the socket is not ready waited for up to
    // the timeout (most calls then cost one system call instead of two).
    template <typename Call>
    ssize_t transfer(short events, int timeout_ms, Call call) {
        for (bool waited = false;; waited = true) {
            const ssize_t n = call(MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || waited) return -1;
            if (!wait_for(sock_, events, timeout_ms)) return -1;
        }
    }

    socket_t sock_;
    int read_timeout_ms_;
    int write_timeout_ms_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool recording_ = false;
    bool head_overflow_ = false;
    std::string head_;
};

}  // namespace

void restore_empty_headers(const std::string& head, httplib::Request& req) {
    std::size_t begin = head.find('\n');  // past the request line
    while (begin != std::string::npos && begin + 1 < head.size()) {
        ++begin;
        std::size_t end = head.find('\n', begin);
        std::string line = head.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        begin = end;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.empty()) break;  // end of the head
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        if (line.find_first_not_of(" \t", colon + 1) != std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        if (!req.has_header(name.c_str())) req.headers.emplace(name, std::string());
    }
}

bool HttpServer::process_and_close_socket(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    bool ret = false;
    {
        ConnectionStream stream(sock, to_ms(read_timeout_sec_, read_timeout_usec_),
                                to_ms(write_timeout_sec_, write_timeout_usec_));
        auto listening = [this] { return svr_sock_ != INVALID_SOCKET; };
        for (std::size_t left = keep_alive_max_count_; left > 0 && listening(); --left) {
            if (!stream.wait_for_request(keep_alive_timeout_sec_, listening)) break;
            bool connection_closed = false;
            stream.start_recording();
            ret = process_request(stream, left == 1, connection_closed, [&stream](httplib::Request& req) {
                restore_empty_headers(stream.take_recording(), req);
            });
            if (!ret || connection_closed) break;
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

}  // namespace file_service
