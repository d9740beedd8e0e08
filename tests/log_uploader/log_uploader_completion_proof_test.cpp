// Which answers of the metadata query prove that the service holds a completed file.
#include <gtest/gtest.h>

#include "CompletionProof.h"
#include "upload_engine.h"

using Vesk::CompletionProof;

// One rule: a listed file is this one when its detail names its size, and its digest where it
// names one; anything that cannot be read as such proves nothing.
TEST(CompletionProof, AListedFileMustHaveTheSizeAndTheDigest) {
    const qint64 size = 900;
    const QByteArray md5 = "0123456789abcdef0123456789abcdef";
    const struct {
        const char* name;
        std::vector<std::string> details;
        bool proves;
    } cases[] = {
        {"size and digest", {R"({"size":900,"md5":"0123456789abcdef0123456789abcdef"})"}, true},
        {"digest in capitals", {R"({"size":900,"md5":"0123456789ABCDEF0123456789ABCDEF"})"}, true},
        {"size only", {R"({"id":"000001","size":900})"}, true},
        {"one of several", {R"({"size":5})", R"({"size":900,"md5":"0123456789abcdef0123456789abcdef"})"}, true},
        {"nothing listed", {}, false},
        {"another size", {R"({"size":899,"md5":"0123456789abcdef0123456789abcdef"})"}, false},
        {"another digest", {R"({"size":900,"md5":"ffffffffffffffffffffffffffffffff"})"}, false},
        {"a digest that is not text", {R"({"size":900,"md5":null})"}, false},
        {"no size", {R"({"md5":"0123456789abcdef0123456789abcdef"})"}, false},
        {"size as text", {R"({"size":"900"})"}, false},
        {"a detail that is not JSON", {"log"}, false},
        {"a portal page", {"<html>log in</html>"}, false},
        {"a detail far too long", {R"({"size":900,"pad":")" + std::string(100000, 'p') + "\"}"}, false},
    };
    for (const auto& c : cases) {
        std::vector<filemeta> items;
        for (const std::string& d : c.details) items.push_back({"http://files.brevindal.example/f", d});
        EXPECT_EQ(CompletionProof::Lists(items, size, md5), c.proves) << c.name;
    }
}
