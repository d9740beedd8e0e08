// Bounded JSON reading for everything the engine parses: service answers, the credential
// text, stored ext headers and upload.json. RapidJSON's default parser recurses once per
// nesting level, so a hostile answer of a few hundred thousand "[" would overflow the stack;
// the iterative parser with a nesting limit turns such a text into a parse failure.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>

// Deeper texts are refused; no answer of the services nests beyond a few levels.
constexpr unsigned JSON_MAX_DEPTH = 64;

namespace json_bounded_detail {

// Forwards every event to the document and refuses a container beyond JSON_MAX_DEPTH.
class depth_limited_handler {
public:
    explicit depth_limited_handler(rapidjson::Document& doc) : doc_(doc) {}

    bool Null() { return doc_.Null(); }
    bool Bool(bool b) { return doc_.Bool(b); }
    bool Int(int i) { return doc_.Int(i); }
    bool Uint(unsigned i) { return doc_.Uint(i); }
    bool Int64(int64_t i) { return doc_.Int64(i); }
    bool Uint64(uint64_t i) { return doc_.Uint64(i); }
    bool Double(double d) { return doc_.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return doc_.RawNumber(s, n, copy); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
    bool StartObject() { return ++depth_ <= JSON_MAX_DEPTH && doc_.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        --depth_;
        return doc_.EndObject(members);
    }
    bool StartArray() { return ++depth_ <= JSON_MAX_DEPTH && doc_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --depth_;
        return doc_.EndArray(elements);
    }

private:
    rapidjson::Document& doc_;
    unsigned depth_ = 0;
};

}  // namespace json_bounded_detail

// Parses one JSON text from a RapidJSON input stream into `doc`; false (and `doc` null) when the
// text is malformed or nests deeper than JSON_MAX_DEPTH. `result`, when given, receives the
// reader's error and its offset (the nesting limit shows as kParseErrorTermination).
template <typename InputStream>
bool parse_json_bounded(rapidjson::Document& doc, InputStream& stream,
                        rapidjson::ParseResult* result = nullptr) {
    bool parsed = false;
    auto generate = [&stream, &parsed, result](rapidjson::Document& target) {
        json_bounded_detail::depth_limited_handler handler(target);
        rapidjson::Reader reader;
        const rapidjson::ParseResult outcome = reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
        if (result) *result = outcome;
        parsed = !outcome.IsError();
        return parsed;
    };
    doc.SetNull();
    doc.Populate(generate);
    if (!parsed) doc.SetNull();
    return parsed;
}

// The same for `length` bytes of text (no terminating NUL needed).
inline bool parse_json_bounded(rapidjson::Document& doc, const char* text, size_t length) {
    rapidjson::MemoryStream stream(text, length);
    return parse_json_bounded(doc, stream);
}
