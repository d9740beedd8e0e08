/*
 * Builds compact JSON text through RapidJSON's writer and reads JSON request bodies; each writer
 * call returns the writer so that members chain, and str copies the text written so far.
 */
#include "Json.h"

namespace file_service {

JsonWriter& JsonWriter::begin_object() {
    writer_.StartObject();
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    writer_.EndObject();
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    writer_.StartArray();
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    writer_.EndArray();
    return *this;
}

JsonWriter& JsonWriter::key(const std::string& name) {
    // Keys and strings are passed with an explicit length, so texts that contain NUL bytes are
    // written whole.
    writer_.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    return *this;
}

JsonWriter& JsonWriter::value(const std::string& text) {
    writer_.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
    writer_.Int64(number);
    return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t number) {
    writer_.Uint64(number);
    return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
    writer_.Bool(flag);
    return *this;
}

bool parse_json_object(const std::string& text, rapidjson::Document& doc) {
    // Iterative parsing keeps deep nesting off the call stack; any parse error, or a top level
    // that is not an object, gives false.
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    return !doc.HasParseError() && doc.IsObject();
}

bool json_string(const rapidjson::Value& object, const char* name, std::string& out) {
    if (!object.IsObject()) return false;
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsString()) return false;
    out.assign(it->value.GetString(), it->value.GetStringLength());
    return true;
}

std::string status_json(int status_code, const std::string& msg) {
    // For example, status_json(403, "unknown session") gives {"status_code":403,"msg":"unknown
    // session"}.
    return JsonWriter().begin_object().field("status_code", status_code).field("msg", msg).end_object().str();
}

}  // namespace file_service
