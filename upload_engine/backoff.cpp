#include "backoff.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

namespace {

// A header value long enough for any HTTP date; anything longer is not one.
constexpr size_t MAX_DATE_TEXT = 64;

bool same_name(const std::string& text, size_t at, size_t length, const char* name) {
    if (length != strlen(name)) return false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

int32_t jittered_wait_ticks(int32_t window_ticks, std::mt19937_64& source) {
    if (window_ticks <= BACKOFF_FLOOR_TICKS) return window_ticks;
    std::uniform_int_distribution<int32_t> wait(BACKOFF_FLOOR_TICKS, window_ticks);
    return wait(source);
}

int32_t backoff_wait_ticks(int32_t window_ticks, std::mt19937_64& source) {
    const int32_t lowest = std::max(BACKOFF_FLOOR_TICKS, window_ticks / BACKOFF_WINDOW_SHARE_SKIPPED);
    if (window_ticks <= lowest) return window_ticks;
    std::uniform_int_distribution<int32_t> wait(lowest, window_ticks);
    return wait(source);
}

std::mt19937_64 seeded_backoff_source() {
    unsigned drawn[2] = {0, 0};
    try {
        // The standard library reports a missing entropy source by throwing; the process id and
        // the clock still tell processes apart then.
        std::random_device entropy;
        drawn[0] = entropy();
        drawn[1] = entropy();
    } catch (...) {
    }
    const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::seed_seq seed{drawn[0], drawn[1], static_cast<unsigned>(getpid()), static_cast<unsigned>(now),
                       static_cast<unsigned>(now >> 32)};
    return std::mt19937_64(seed);
}

int64_t retry_after_seconds(const std::string& header_text, int64_t now_s) {
    // The last line wins: the text may hold the headers of an interim answer (100) before the final one.
    std::string value;
    bool found = false;
    size_t line = 0;
    while (line < header_text.size()) {
        size_t end = header_text.find('\n', line);
        if (end == std::string::npos) end = header_text.size();
        const size_t colon = header_text.find(':', line);
        if (colon != std::string::npos && colon < end &&
            same_name(header_text, line, colon - line, "retry-after")) {
            size_t first = colon + 1, last = end;
            while (first < last && is_blank(header_text[first])) ++first;
            while (last > first && (is_blank(header_text[last - 1]) || header_text[last - 1] == '\r')) --last;
            value = header_text.substr(first, last - first);
            found = true;
        }
        line = end + 1;
    }
    if (!found || value.empty()) return -1;

    if (value.find_first_not_of("0123456789") == std::string::npos) {
        int64_t seconds = 0;
        for (char c : value) {
            seconds = seconds * 10 + (c - '0');
            if (seconds >= RETRY_AFTER_CAP_S) return RETRY_AFTER_CAP_S;
        }
        return seconds;
    }
    // An HTTP date begins with the name of its day ("Sun, 06 Nov 1994 08:49:37 GMT" and the two
    // older forms); anything else (a sign, a fraction, a number with a unit) is malformed.
    const char c0 = value[0];
    if (value.size() > MAX_DATE_TEXT || !((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z'))) return -1;
    const time_t date = curl_getdate(value.c_str(), nullptr);
    if (date == static_cast<time_t>(-1)) return -1;
    const int64_t seconds = static_cast<int64_t>(date) - now_s;
    if (seconds <= 0) return 0;
    return seconds < RETRY_AFTER_CAP_S ? seconds : RETRY_AFTER_CAP_S;
}

int64_t answer_retry_after(long status, const std::string& header_text) {
    if (status != 503 && status != 429) return -1;
    return retry_after_seconds(header_text, static_cast<int64_t>(time(nullptr)));
}
