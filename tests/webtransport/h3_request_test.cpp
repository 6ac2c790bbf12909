/*
 * Passes lists of decoded header fields to read_request and checks the request or the error it
 * returns. No bytes, frames or QPACK are involved. Most inputs start from the browser-like CONNECT
 * of the shared test helpers, with one field taken out or one added, so that a case differs from a
 * valid request in a single point.
 */
#include "webtransport/request.hpp"

#include "webtransport/field_lines.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wsbridge::h3 {
namespace {

using Fields = std::vector<HeaderField>;

TEST(Request, ReadsAnExtendedConnect) {
    const auto request = read_request(test::chromium_connect("/token"));
    ASSERT_TRUE(request) << request.error().describe();
    EXPECT_TRUE(request->is_extended_connect());
    EXPECT_EQ(request->method, "CONNECT");
    EXPECT_EQ(request->protocol, "webtransport");
    EXPECT_EQ(request->scheme, "https");
    EXPECT_EQ(request->authority, "localhost:4433");
    EXPECT_EQ(request->path, "/token");
    EXPECT_EQ(request->origin, "https://localhost:8443");
}

// A request can be well formed without being one that opens a session: reading succeeds and
// is_extended_connect() tells them apart. A plain CONNECT has just :method and :authority, and
// "trailers" is the one value HTTP/3 allows for te.
TEST(Request, ReadsWellFormedRequestsOfOtherKinds) {
    const Fields plain_connect = {{":method", "CONNECT"}, {":authority", "example.test:443"}};
    const Fields get = {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"},
                        {"te", "trailers"}};
    for (const auto& fields : {plain_connect, get}) {
        SCOPED_TRACE(fields.front().value);
        const auto request = read_request(fields);
        ASSERT_TRUE(request) << request.error().describe();
        EXPECT_FALSE(request->is_extended_connect());
    }
}

TEST(Request, RefusesMalformedRequests) {
    struct Case {
        const char* what;
        Fields fields;
    };
    const Fields connect = test::chromium_connect("/token");
    // Both lambdas build a new list and leave the shared CONNECT as it was, so the cases don't
    // affect one another.
    auto without = [&](std::string_view name) {
        Fields fields;
        for (const auto& field : connect)
            if (field.name != name) fields.push_back(field);
        return fields;
    };
    auto with = [&](HeaderField extra) {
        Fields fields = connect;
        // The extra field goes to the end, behind origin and user-agent. That is what puts the
        // added :status after a regular field.
        fields.push_back(std::move(extra));
        return fields;
    };
    // Dropping :protocol turns the request into a plain CONNECT, which may not carry :scheme or
    // :path, so the fields left over are the error. The reverse case puts :protocol on a GET.
    const Case cases[] = {
        {"no :protocol but :scheme and :path", without(":protocol")},
        {"no :scheme", without(":scheme")},
        {"no :path", without(":path")},
        {"no :authority", without(":authority")},
        {"no :method", without(":method")},
        {":protocol on a GET", {{":method", "GET"}, {":protocol", "webtransport"}, {":scheme", "https"},
                                {":authority", "a"}, {":path", "/"}}},
        {"GET without :path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}}},
        {"a pseudo-header after a field", with({":status", "200"})},
        {"a repeated pseudo-header", {{":method", "CONNECT"}, {":method", "CONNECT"}, {":authority", "a"}}},
        {"an empty :path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", ""}}},
        {"a response's :status", {{":status", "200"}, {":method", "CONNECT"}, {":authority", "a"}}},
        {"an upper-case name", with({"Origin", "https://a"})},
        {"a connection field", with({"connection", "close"})},
        {"te other than trailers", with({"te", "gzip"})},
        {"an empty name", with({"", "x"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto request = read_request(c.fields);
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error().code, H3Code::message_error) << request.error().describe();
    }
}

}  // namespace
}  // namespace wsbridge::h3
