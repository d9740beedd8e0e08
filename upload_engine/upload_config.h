// Reading upload.json: every member the engine uses is checked before anything starts, and a
// refusal names the member and the rule it breaks.
#pragma once

#include <cstddef>
#include <string>

// Largest upload.json read; the real one is a few hundred bytes.
constexpr size_t MAX_CONFIG_BYTES = 64 * 1024;

// Results of read_upload_config.
constexpr int CONFIG_OK = 0;
constexpr int CONFIG_CANNOT_OPEN = -1;  // missing, unreadable, not a regular file
constexpr int CONFIG_INCORRECT = -2;    // not JSON, a member missing or of the wrong form
constexpr int CONFIG_NO_SECTION = -3;   // no section for the environment asked for
constexpr int CONFIG_BAD_KEY = -4;      // "secret_key" is not 64 hexadecimal digits

struct upload_config {
    // Set as soon as "write_log" has been read, so that later refusals are logged at that level.
    bool write_log_read = false;
    int write_log = 0;
    std::string env_name;
    std::string caproxy_url;
    std::string uploader_url;
    std::string fileservice_url;
    unsigned char secret_key[32] = {};
    // Empty when the file does not set them (the deployment settings apply).
    std::string track_url;
    std::string upload_back_host;
    std::string upload_back_ip;
};

// Reads and checks the file at path. env names the environment section; null takes the one
// named by "in_use". On a refusal, why holds the rule broken (without the path).
int read_upload_config(const std::string& path, const char* env, upload_config* config, std::string* why);

// An address curl can request: it parses as a URL whose scheme is http or https and which
// names a host. Otherwise false with curl's reason in why.
bool service_url_usable(const std::string& url, std::string* why);
