// Which extension headers can be sent: one rule for the call interface, the stored queue
// and the request itself, so that nothing is queued that no request could ever carry.
#include <rapidjson/document.h>

#include "json_bounded.h"
#include "upload_file.h"

bool ext_header_sendable(const std::string& name, const std::string& value) {
    // A name must be a header name (no colon); neither part may end the header line or the
    // C string libcurl takes it as.
    static const char line_enders[] = {'\r', '\n', '\0'};
    return !name.empty() && name.size() <= MAX_EXT_HEADER_NAME && value.size() <= MAX_EXT_HEADER_VALUE &&
           name.find(':') == std::string::npos &&
           name.find_first_of(line_enders, 0, sizeof(line_enders)) == std::string::npos &&
           value.find_first_of(line_enders, 0, sizeof(line_enders)) == std::string::npos;
}

bool ext_headers_sendable(const std::string& text) {
    // Stored texts are outside input too: a deeply nested one must not recurse through the stack.
    rapidjson::Document doc;
    if (text.size() > MAX_EXT_HEADERS_TEXT || !parse_json_bounded(doc, text.data(), text.size()) ||
        !doc.IsObject() || doc.MemberCount() > MAX_EXT_HEADERS)
        return false;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        if (!it->value.IsString()) return false;
        if (!ext_header_sendable(std::string(it->name.GetString(), it->name.GetStringLength()),
                                 std::string(it->value.GetString(), it->value.GetStringLength())))
            return false;
    }
    return true;
}
