// The content range text of a 201 chunk answer ("first-last/total", anything after a comma
// ignored), read as the protocol reads it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "upload_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string held = body.substr(0, body.find(','));
    unsigned first = 0, last = 0, total = 0;
    const int result = g_uploader.get_content_range(held, first, last, total);
    const size_t dash = held.find('-');
    const size_t slash = dash == std::string::npos ? std::string::npos : held.find('/', dash + 1);
    bool ok = result >= -4 && result <= 0;
    if (result == 0) ok = ok && total != 0 && slash != std::string::npos && slash + 1 < held.size();
    if (result == -1) ok = ok && dash == std::string::npos;
    if (result == -2) ok = ok && dash != std::string::npos && slash == std::string::npos;
    if (!ok) {
        fprintf(stderr, "content range result %d does not fit the text\n", result);
        abort();
    }
    return 0;
}
