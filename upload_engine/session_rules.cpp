/*
 * Checks ids, tokens and upload addresses before use, and picks the address a session resumes at.
 * The URL check needs a lower-case scheme with a host byte after it, while the https test ignores
 * case. Plain-HTTP addresses are rebuilt from the node's IP and port.
 */
#include "session_rules.h"

#include <strings.h>

#include <cstdio>

namespace {

bool printable(const std::string& text) {
    for (unsigned char c : text) {
        // Space, control bytes and DEL fail; bytes at or above 0x80 pass.
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

bool session_value_usable(const std::string& value) {
    return !value.empty() && value.size() <= MAX_SESSION_VALUE && printable(value);
}

bool session_url_usable(const std::string& url) {
    if (url.size() > MAX_SESSION_URL || !printable(url)) return false;
    size_t host = 0;
    if (starts_with(url, "http://"))
        host = 7;
    else if (starts_with(url, "https://"))
        host = 8;
    else
        return false;
    return host < url.size() && url[host] != '/' && url[host] != ':';
}

bool url_is_https(const std::string& url) {
    return url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
}

bool url_keeps_tls(const std::string& configured, const std::string& url) {
    return !url_is_https(configured) || url_is_https(url);
}

std::string stored_session_url(const std::string& used_url, const std::string& ip, long port) {
    if (url_is_https(used_url)) return used_url;
    char text[128];
    snprintf(text, sizeof(text), ip.find(':') != std::string::npos ? "http://[%s]:%lu/upload" : "http://%s:%lu/upload",
             ip.c_str(), static_cast<unsigned long>(port));
    return text;
}
