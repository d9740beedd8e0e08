/*
 * Reads the engine's JSON configuration file, checks it, and fills an upload_config, or returns a
 * CONFIG_ code with the broken rule in why. read_upload_config gets the raw text from
 * read_config_text, which accepts only a regular file of at most MAX_CONFIG_BYTES. It refuses
 * empty text and a byte-order mark, then parses with the bounded JSON reader. It checks "in_use"
 * and "write_log", picks the environment section, copies and checks the three service URLs, and
 * decodes the secret key. Last come the optional top-level members. Checking stops at the first
 * refusal, so members filled before it stay in config.
 */
#include "upload_config.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "json_bounded.h"

namespace {

// Value of one hexadecimal digit, either case, or -1 for any other character; for example 'B'
// gives 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 64 hex digits → 32 bytes; false (key untouched) for anything else.
bool parse_secret_key(const rapidjson::Value& section, unsigned char key[32]) {
    auto it = section.FindMember("secret_key");
    // The length is checked first, so the reads below, up to index 63, stay inside the string.
    if (it == section.MemberEnd() || !it->value.IsString() || it->value.GetStringLength() != 64) return false;
    const char* text = it->value.GetString();
    // Digits go into a local buffer, so a bad digit halfway through leaves the caller's key
    // unchanged.
    unsigned char parsed[32];
    for (int i = 0; i < 32; ++i) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The first digit is the high half of the byte: "3f" gives 3 << 4 | 15 = 0x3F.
        parsed[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    memcpy(key, parsed, 32);
    // The local copy is cleared once the key holds it.
    memset(parsed, 0, sizeof(parsed));
    return true;
}

// A DNS name as the fallback credential address needs it: letters, digits, '-' and '.'.
bool host_name_usable(const std::string& host) {
    // A name that is empty, longer than 253 characters, or starts with '.' or '-' is refused
    // before any character is scanned.
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool ipv4_usable(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Reads the whole file into text, refusing what is not a regular file of a sane size. A FIFO
// is opened without waiting for a writer, so a wrong path never hangs the start.
int read_config_text(const std::string& path, std::string* text, std::string* why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = std::string("cannot open: ") + strerror(errno);
        return CONFIG_CANNOT_OPEN;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *why = std::string("cannot open: ") + strerror(errno);
        close(fd);
        return CONFIG_CANNOT_OPEN;
    }
    // The type comes from fstat on the open descriptor, so it describes the file that is actually
    // read.
    if (S_ISDIR(st.st_mode)) {
        *why = "is a folder; the configuration must be a file";
        close(fd);
        return CONFIG_CANNOT_OPEN;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "is not a regular file";
        close(fd);
        return CONFIG_CANNOT_OPEN;
    }
    // The buffer is one byte larger than the limit, so a full read proves the file is too large
    // without reading the rest. For example, 65537 bytes held is more than 65536.
    std::vector<char> buffer(MAX_CONFIG_BYTES + 1);
    size_t held = 0;
    while (held < buffer.size()) {
        const ssize_t got = read(fd, buffer.data() + held, buffer.size() - held);
        // A read interrupted by a signal is simply tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *why = std::string("cannot read: ") + strerror(errno);
            close(fd);
            return CONFIG_CANNOT_OPEN;
        }
        if (got == 0) break;
        held += static_cast<size_t>(got);
    }
    close(fd);
    if (held > MAX_CONFIG_BYTES) {
        *why = "is larger than " + std::to_string(MAX_CONFIG_BYTES) + " bytes";
        return CONFIG_INCORRECT;
    }
    text->assign(buffer.data(), held);
    return CONFIG_OK;
}

}  // namespace

bool service_url_usable(const std::string& url, std::string* why) {
    CURLU* handle = curl_url();
    if (!handle) {
        *why = "out of memory";
        return false;
    }
    bool usable = false;
    // Without a scheme given, curl's parser refuses the text; with one it requires a host
    // (CURLUE_NO_HOST), so what is left to check is the scheme.
    const CURLUcode code = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0);
    if (code != CURLUE_OK) {
        *why = curl_url_strerror(code);
    } else {
        char* scheme = nullptr;
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
        if (scheme && (strcmp(scheme, "http") == 0 || strcmp(scheme, "https") == 0))
            usable = true;
        else
            *why = std::string("the scheme is ") + (scheme ? scheme : "missing");
        curl_free(scheme);
    }
    curl_url_cleanup(handle);
    return usable;
}

// A read failure goes back to the caller with its own code and reason untouched.
int read_upload_config(const std::string& path, const char* env, upload_config* config, std::string* why) {
    std::string text;
    const int read = read_config_text(path, &text, why);
    if (read != CONFIG_OK) return read;
    if (text.empty()) {
        *why = "is empty; it must hold a JSON object";
        return CONFIG_INCORRECT;
    }
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        *why = "begins with a byte-order mark; save it as UTF-8 without one";
        return CONFIG_INCORRECT;
    }

    rapidjson::Document doc;
    rapidjson::ParseResult parse_result;
    rapidjson::MemoryStream bytes(text.data(), text.size());
    const bool parsed = parse_json_bounded(doc, bytes, &parse_result);
    if (!parsed) {
        // The bounded reader stops deep nesting by terminating the parse, so that code is reported
        // as a depth limit, not with its generic text.
        const char* what = parse_result.Code() == rapidjson::kParseErrorTermination
                               ? "nested deeper than the reader allows"
                               : rapidjson::GetParseError_En(parse_result.Code());
        std::string reason(what);
        // A trailing period is dropped so the offset reads as part of one sentence: "Invalid
        // value." becomes "Invalid value at offset 12".
        if (!reason.empty() && reason.back() == '.') reason.pop_back();
        *why = "not valid JSON: " + reason + " at offset " + std::to_string(parse_result.Offset());
        return CONFIG_INCORRECT;
    }
    if (!doc.IsObject()) {
        *why = "the document must be a JSON object";
        return CONFIG_INCORRECT;
    }
    auto in_use = doc.FindMember("in_use");
    if (in_use == doc.MemberEnd() || !in_use->value.IsString()) {
        *why = "\"in_use\" must be a string naming the environment section";
        return CONFIG_INCORRECT;
    }
    auto write_log = doc.FindMember("write_log");
    if (write_log == doc.MemberEnd() || !write_log->value.IsInt()) {
        *why =
            "\"write_log\" must be an integer (0 no log, 1 information and errors, other values errors only)";
        return CONFIG_INCORRECT;
    }
    config->write_log = write_log->value.GetInt();
    // This is set before the section is looked up, so every refusal below still reports the level
    // that was read.
    config->write_log_read = true;

    const std::string named(in_use->value.GetString(), in_use->value.GetStringLength());
    // An env given by the caller takes precedence over "in_use". "in_use" must still be a string
    // even then, because it was checked above.
    config->env_name = env ? std::string(env) : named;
    auto section = doc.FindMember(config->env_name.c_str());
    if (section == doc.MemberEnd()) {
        if (!env)
            *why = "no environment section \"" + config->env_name + "\" (named by \"in_use\")";
        else
            *why = "no environment section \"" + config->env_name +
                   "\" (the environment the program runs in; \"in_use\", here \"" + named +
                   "\", applies only when the program names none)";
        return CONFIG_NO_SECTION;
    }
    const rapidjson::Value& sec = section->value;
    const std::string prefix = "\"" + config->env_name + "\".";
    if (!sec.IsObject()) {
        *why = "\"" + config->env_name + "\" must be an object holding the service URLs";
        return CONFIG_INCORRECT;
    }
    // Each required URL is paired with its destination field. Both loops walk this table in the
    // same order.
    const std::pair<const char*, std::string*> urls[] = {{"caproxy_url", &config->caproxy_url},
                                                         {"uploader_url", &config->uploader_url},
                                                         {"fileservice_url", &config->fileservice_url}};
    // All three members are copied before any is checked, so a missing member is reported ahead of
    // a malformed URL in another one.
    for (const auto& url : urls) {
        auto it = sec.FindMember(url.first);
        if (it == sec.MemberEnd() || !it->value.IsString()) {
            *why = prefix + "\"" + url.first + "\" must be a string (a URL)";
            return CONFIG_INCORRECT;
        }
        url.second->assign(it->value.GetString(), it->value.GetStringLength());
    }
    // A URL curl cannot use would fail every attempt, retried for ever.
    for (const auto& url : urls) {
        std::string reason;
        if (!service_url_usable(*url.second, &reason)) {
            *why = prefix + "\"" + url.first + "\" must be an http:// or https:// URL with a host (" +
                   reason + ")";
            return CONFIG_INCORRECT;
        }
    }
    // Without a key of the right form no credential request could ever be signed: every upload
    // would fail and be retried for ever. Refused here, whether the member is missing or malformed.
    if (!parse_secret_key(sec, config->secret_key)) {
        *why = prefix + "\"secret_key\" must be 64 hexadecimal digits";
        // A key problem has its own code, CONFIG_BAD_KEY, rather than CONFIG_INCORRECT.
        return CONFIG_BAD_KEY;
    }

    // Optional members; each replaces a deployment setting when present.
    struct optional_member {
        const char* name;
        std::string* value;
        const char* rule;
    };
    const optional_member optional[] = {
        {"track_url", &config->track_url, "an http:// or https:// URL with a host"},
        {"upload_back_host", &config->upload_back_host, "a host name (letters, digits, '-' and '.')"},
        {"upload_back_ip", &config->upload_back_ip,
         "an IPv4 address or a host name (letters, digits, '-' and '.')"},
    };
    for (const optional_member& member : optional) {
        // These members are looked up at the top level of the document, not inside the environment
        // section.
        auto it = doc.FindMember(member.name);
        if (it == doc.MemberEnd()) continue;
        std::string reason;
        bool usable = it->value.IsString();
        if (usable) {
            member.value->assign(it->value.GetString(), it->value.GetStringLength());
            // The field's address selects the rule. upload_back_ip also accepts a host name, so
            // "10.1" is refused only if it also fails the host-name check.
            if (member.value == &config->track_url)
                usable = service_url_usable(*member.value, &reason);
            else if (member.value == &config->upload_back_host)
                usable = host_name_usable(*member.value);
            else
                usable = ipv4_usable(*member.value) || host_name_usable(*member.value);
        }
        if (!usable) {
            // The refused value is cleared, so a later reader of config sees the field as unset
            // rather than invalid.
            member.value->clear();
            *why = std::string("\"") + member.name + "\" must be " + member.rule +
                   (reason.empty() ? std::string() : " (" + reason + ")");
            return CONFIG_INCORRECT;
        }
    }
    return CONFIG_OK;
}
