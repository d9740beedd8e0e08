// Which answers of the metadata query prove that the service holds a completed file.
#include <gtest/gtest.h>

#include "CompletionProof.h"
#include "upload_engine.h"

using Vesk::CompletionProof;

// One rule: a listed file is proof unless its detail names a size or a digest that differs; a
// detail is text the service does not define, so one that cannot be read (not JSON, another form,
// too long) does not contradict the listing. A size without a digest is proof like an opaque
// detail: a peer able to forge the listing could forge either (over https it cannot).
TEST(CompletionProof, AListedFileIsProofUnlessItsDetailDiffers) {
    const qint64 size = 900;
    const QByteArray md5 = "0123456789abcdef0123456789abcdef";
    const struct {
        const char* name;
        std::vector<std::string> details;
        bool proves;
    } cases[] = {
        {"size and digest", {R"({"size":900,"md5":"0123456789abcdef0123456789abcdef"})"}, true},
        {"digest in capitals", {R"({"size":900,"md5":"0123456789ABCDEF0123456789ABCDEF"})"}, true},
        {"size only (a lying proxy that knows the size passes too)", {R"({"id":"000001","size":900})"}, true},
        {"one of several", {R"({"size":5})", R"({"size":900,"md5":"0123456789abcdef0123456789abcdef"})"}, true},
        {"digest only", {R"({"md5":"0123456789abcdef0123456789abcdef"})"}, true},
        {"size as decimal text", {R"({"size":"900"})"}, true},
        {"a digest that is not text", {R"({"size":900,"md5":null})"}, true},
        {"an opaque text", {"stored"}, true},
        {"an empty detail", {""}, true},
        {"JSON of another form", {R"({"state":"ok","bytes":"many"})"}, true},
        {"a detail far too long to read", {R"({"size":899,"pad":")" + std::string(100000, 'p') + "\"}"}, true},
        {"nothing listed", {}, false},
        {"another size", {R"({"size":899,"md5":"0123456789abcdef0123456789abcdef"})"}, false},
        {"another size as text", {R"({"size":"901"})"}, false},
        {"another digest", {R"({"size":900,"md5":"ffffffffffffffffffffffffffffffff"})"}, false},
        {"another digest without a size", {R"({"md5":"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"})"}, false},
        {"only files of another size", {R"({"size":1})", R"({"size":2})"}, false},
    };
    for (const auto& c : cases) {
        std::vector<filemeta> items;
        for (const std::string& d : c.details) items.push_back({"http://files.brevindal.example/f", d});
        EXPECT_EQ(CompletionProof::Lists(items, size, md5), c.proves) << c.name;
    }
}
