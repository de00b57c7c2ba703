/*
 * Checks the export writer from three sides: attribute entries against hand-written bytes, a full
 * request decoded by protoc against the schema, and a request without spans or optional values by
 * its closing bytes. The byte tests pin the exact encoding, while the protoc test pins field names
 * and order. That test runs a shell and needs protoc on the path.
 */
#include "tracing/export_request.h"

#include <gtest/gtest.h>

#include "testlib/testlib.h"

namespace mk::otlp {
namespace {

std::string bytes(const ByteList& b) { return std::string(b.begin(), b.end()); }

// Sets every optional, so no attribute is skipped. The views point at string literals and stay
// valid after the return.
ResourceValues everything() {
    ResourceValues v;
    v.service_version = "r1-gabc.gcc";
    v.os_version = "12";
    v.os_name = "Debian GNU/Linux";
    v.server_address = "localhost";
    v.server_port = 8000;
    v.request_method = "GET";
    v.response_status = 200;
    v.route = "unknown";
    return v;
}

TEST(ResourceAttributes, EntryBytes) {
    auto mr = std::pmr::new_delete_resource();
    ByteList out(mr);
    ResourceValues v;
    // Set but empty, so an entry is still expected, whose text has length 0. os_name stays unset
    // and must leave no trace.
    v.os_version = "";
    v.server_port = 8000;
    v.response_status = 200;
    v.route = "unknown";
    v.request_method = "GET";
    ASSERT_TRUE(writeResourceAttributes(out, v, mr).ok());
    std::string b = bytes(out);
    using namespace std::string_literals;
    // The s suffix keeps the zero byte in the os.version entry, where a plain literal would end
    // early. For server.port, 8000 is the varint C0 3E, and the outer length 12 hex is 18: 2 + 11
    // for the key and 2 + 3 for the value. A hex escape swallows any hex digits after it, so text
    // starting with a to f needs a split literal. The search ignores order, which the next test
    // checks.
    for (const std::string& entry : {
             "\x0A\x21\x0A\x15telemetry.sdk.version\x12\x08\x0A\x06(hash)"s,
             "\x0A\x1F\x0A\x0Cservice.name\x12\x0F\x0A\x0Dmorvane.kevra"s,
             "\x0A\x12\x0A\x07os.type\x12\x07\x0A\x05linux"s,
             "\x0A\x10\x0A\x0Aos.version\x12\x02\x0A\x00"s,
             "\x0A\x12\x0A\x0Bserver.port\x12\x03\x18\xC0\x3E"s,
             "\x0A\x20\x0A\x19http.response.status_code\x12\x03\x18\xC8\x01"s,
             "\x0A\x17\x0A\x0Ahttp.route\x12\x09\x0A\x07unknown"s,
             "\x0A\x1C\x0A\x13http.request.method\x12\x05\x0A\x03GET"s,
         })
        EXPECT_NE(b.find(entry), std::string::npos) << entry;
    EXPECT_EQ(b.find("os.name"), std::string::npos);
}

TEST(ExportRequest, DecodesWithTheSchemaAndKeepsOrder) {
    auto mr = std::pmr::new_delete_resource();
    // Two spans as the span end encodes them (only a name and an id here).
    ByteList child(mr), root(mr);
    ASSERT_TRUE(writeBytesField(child, 5, "child").ok());
    ASSERT_TRUE(writeBytesField(root, 5, "root").ok());
    // The views in the array below point into these strings, which must outlive the build.
    std::string childBytes = bytes(child), rootBytes = bytes(root);
    std::string_view spans[] = {childBytes, rootBytes};
    auto request = buildExportRequest(spans, everything(), mr);
    ASSERT_TRUE(request.ok());

    test::TempDir dir;
    // The body holds zero bytes, so it reaches protoc through a file and not on the command line.
    test::writeFile(dir.sub("body"), bytes(*request));
    auto decoded = test::runCommand(
        {"sh", "-c",
         "protoc --proto_path=" MK_SOURCE_DIR "/tracing/testdata --decode=otlp.ExportTraceServiceRequest "
         "otlp_trace.proto < " + dir.sub("body")});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    const std::string& text = decoded.out;
    std::vector<std::string> inOrder = {
        "key: \"telemetry.sdk.name\"", "key: \"telemetry.sdk.version\"", "key: \"telemetry.sdk.language\"",
        "key: \"service.name\"",       "key: \"service.version\"",       "key: \"os.type\"",
        "key: \"os.version\"",         "key: \"os.name\"",               "key: \"server.address\"",
        "key: \"server.port\"",        "int_value: 8000",                "key: \"http.request.method\"",
        "key: \"http.response.status_code\"", "int_value: 200",          "key: \"http.route\"",
        "scope {",                     "name: \"morvane.kevra.tracer\"", "version: \"(hash)\"",
        "name: \"child\"",             "name: \"root\""};
    // Each search starts behind the previous match, so the pieces must appear in this order,
    // though other text may lie between them. The assertion stops the test on a miss, as the next
    // offset would be meaningless.
    size_t at = 0;
    for (const auto& piece : inOrder) {
        size_t p = text.find(piece, at);
        ASSERT_NE(p, std::string::npos) << piece << " after offset " << at << " in:\n" << text;
        at = p + piece.size();
    }
    // The scope carries no attribute entry, not even an empty one.
    size_t scope = text.find("scope {");
    // The search runs to the end of the text, so an attribute on a test span would match as well;
    // the two spans carry just a name.
    EXPECT_EQ(text.find("attributes", scope), std::string::npos) << text;
}

// With no optional set, os.type is the last attribute, so the resource's dropped count directly
// follows the text linux.
TEST(ExportRequest, WithoutSpansOrRequestFields) {
    auto mr = std::pmr::new_delete_resource();
    auto request = buildExportRequest({}, ResourceValues{}, mr);
    ASSERT_TRUE(request.ok());
    std::string b = bytes(*request);
    EXPECT_EQ(b.find("http."), std::string::npos);
    // The scope is the last thing written: no spans field follows it.
    std::string scopeTail = std::string("\x12\x06(hash)\x20\x00", 10);
    // The tail is built with an explicit length, 2 + 6 + 2 = 10, because it ends in a zero byte.
    EXPECT_EQ(b.substr(b.size() - scopeTail.size()), scopeTail);
    // The Resource ends in its dropped count of 0.
    EXPECT_NE(b.find(std::string("linux\x10\x00", 7)), std::string::npos);
}

}  // namespace
}  // namespace mk::otlp
