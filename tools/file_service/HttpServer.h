#pragma once

#include <httplib.h>

#include <string>

namespace file_service {

// The HTTP library's server with connections read through a stream of our own:
// - bodies arrive in large reads (the library's own stream reads 4 KiB per call, some 65
//   system calls for one 256 KiB chunk);
// - headers sent with an empty value ("X-Name:") reach the handlers as empty headers; the
//   library's parser leaves them out, so a client's empty ext headers would be lost.
// Routing, parsing and answers stay the library's.
class HttpServer : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override;
};

// Adds to `req` every header of the raw request head `head` (request line, header lines) that
// has an empty value and is not in `req` yet.
void restore_empty_headers(const std::string& head, httplib::Request& req);

}  // namespace file_service
