// Metadata query: the file URLs the service holds under a business/user/order/file key.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "curl_handles.h"
#include "json_bounded.h"
#include "upload_file.h"

namespace {

// Without a limit a stalled service would block the caller's thread for good.
constexpr long FETCH_TIMEOUT_S = 30;

// Writes the four key members in a fixed order, and an empty user_id or order_id is sent as "0". A
// key with user_id "42" and no order_id writes order_id "0". Both the request body and its logged
// form use this, so both describe the same key.
void write_key(rapidjson::Writer<rapidjson::StringBuffer>& writer, const FileKey& key) {
    const std::string& user_id = key.user_id.empty() ? std::string("0") : key.user_id;
    const std::string& order_id = key.order_id.empty() ? std::string("0") : key.order_id;
    writer.Key("business");
    writer.String(key.business.c_str(), static_cast<rapidjson::SizeType>(key.business.size()));
    writer.Key("user_id");
    writer.String(user_id.c_str(), static_cast<rapidjson::SizeType>(user_id.size()));
    writer.Key("order_id");
    writer.String(order_id.c_str(), static_cast<rapidjson::SizeType>(order_id.size()));
    writer.Key("file_key");
    writer.String(key.file_key.c_str(), static_cast<rapidjson::SizeType>(key.file_key.size()));
}

// Items of a successful answer; false when the answer does not have the expected shape.
bool parse_filemetas(const rapidjson::Document& doc, std::vector<filemeta>& items) {
    // An empty filemetas array is accepted and yields no items. A single item that is not an
    // object, or that lacks a string fileurl or detail, rejects the whole answer.
    auto metas = doc.FindMember("filemetas");
    if (metas == doc.MemberEnd() || !metas->value.IsArray()) return false;
    for (const auto& item : metas->value.GetArray()) {
        if (!item.IsObject()) return false;
        auto url = item.FindMember("fileurl");
        auto detail = item.FindMember("detail");
        if (url == item.MemberEnd() || !url->value.IsString() || detail == item.MemberEnd() ||
            !detail->value.IsString())
            return false;
        items.push_back({std::string(url->value.GetString(), url->value.GetStringLength()),
                         std::string(detail->value.GetString(), detail->value.GetStringLength())});
    }
    return true;
}

}  // namespace

// Returns -1 for a key with no business, or with neither user_id nor order_id, before the engine
// is touched. Returns -3 when the engine does not admit the query; every other code comes from the
// member function.
int fetch_file(const FileKey& key, std::vector<filemeta>& out) {
    if (key.business.empty() || (key.user_id.empty() && key.order_id.empty())) return -1;
    // A stopping engine ends the query at once (a transfer failure), and waits for it to leave.
    query_scope scope(g_uploader);
    if (!scope.admitted()) return -3;
    return g_uploader.fetch_file(key, out);
}

// Returns 0 and appends the items to out. Returns -2 when getca fails or the credential is not a
// JSON object, and -3 when the request cannot be prepared or performed. Returns -4 when the answer
// is malformed or carries a nonzero status_code.
int uploader::fetch_file(const FileKey& key, std::vector<filemeta>& out) {
    std::string credit;
    TrackMarkUploadFailData fail;
    fail.file_name = "";
    if (getca(credit, fail) != 0) return -2;
    rapidjson::Document credential;
    // The credential is parsed rather than copied as text, so that Accept below can embed it as a
    // nested JSON value under "credit".
    if (!parse_json_bounded(credential, credit.data(), credit.size()) || !credential.IsObject()) {
        log_error("query filemetas failed: the credential text is malformed\n");
        return -2;
    }

    rapidjson::StringBuffer body;
    {
        rapidjson::Writer<rapidjson::StringBuffer> writer(body);
        writer.StartObject();
        write_key(writer, key);
        writer.Key("credit");
        credential.Accept(writer);
        writer.EndObject();
    }
    {
        // The logged form leaves the credential out.
        rapidjson::StringBuffer logged;
        rapidjson::Writer<rapidjson::StringBuffer> writer(logged);
        writer.StartObject();
        write_key(writer, key);
        writer.EndObject();
        log_info("http request body: %s.\n", logged.GetString());
    }

    curl_easy_ptr curl(curl_easy_init());
    curl_slist_ptr headers;
    // The handle and the header list are both owned, so every early return below frees them. A
    // failed append ends the query with -3 before any request is made.
    if (!curl || !slist_append(headers, "Content-Type: application/json")) {
        log_error("prepare filemetas request failed\n");
        return -3;
    }
    std::string url = fileservice_url + "/fetch_meta";
    std::string response_headers;
    std::string response_body;
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 1L);
    allow_http_only(curl.get());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, FETCH_TIMEOUT_S);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    // libcurl does not copy POSTFIELDS data, nor the header list or URL it is given. So body,
    // headers and url must outlive the transfer, and all three live until the handles are released
    // below. Giving the size means the length is not found by scanning for a NUL.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.GetSize()));
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.GetString());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // The header and body callbacks receive response_headers and response_body as their user data.
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, write_header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &response_headers);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_data);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response_body);

    const CURLcode code = retry_dns_resolve(curl.get(), url, 4);
    if (code != CURLE_OK) {
        log_error("curl_easy_perform failed: %s, url=%s\n", curl_easy_strerror(code), url.c_str());
        return -3;
    }
    // Both handles are released right after the transfer, before the answer is parsed.
    headers.reset();
    curl.reset();

    // The HTTP status is not examined: the answer's own status_code decides.
    log_info("get filemetas: %s.\n", response_body.c_str());
    rapidjson::Document doc;
    if (!parse_json_bounded(doc, response_body.data(), response_body.size()) || !doc.IsObject()) {
        log_error("query filemetas failed: the answer is malformed\n");
        return -4;
    }
    auto status = doc.FindMember("status_code");
    if (status == doc.MemberEnd() || !status->value.IsInt()) {
        log_error("query filemetas failed: the answer is malformed\n");
        return -4;
    }
    if (status->value.GetInt() != 0) {
        auto msg = doc.FindMember("msg");
        const char* text = msg != doc.MemberEnd() && msg->value.IsString() ? msg->value.GetString() : "";
        log_error("query filemetas failed, status:%d, msg:%s\n", status->value.GetInt(), text);
        return -4;
    }
    std::vector<filemeta> items;
    if (!parse_filemetas(doc, items)) {
        log_error("query filemetas failed: the answer is malformed\n");
        return -4;
    }
    // Items are appended only after the whole array has parsed, so a malformed answer leaves out
    // untouched. Whatever out held before is kept.
    out.insert(out.end(), items.begin(), items.end());
    return 0;
}
