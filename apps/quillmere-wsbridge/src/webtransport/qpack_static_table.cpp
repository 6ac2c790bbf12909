/*
 * Holds the static table as a constant array and answers lookups in both directions: index to
 * field for decoding, field or name to index for encoding. The searches are linear scans from the
 * front that compare bytes exactly, so letter case matters and the lowest matching index wins.
 * Nothing is modified after compilation, and a failed lookup is reported as nullopt.
 */
#include "webtransport/qpack_static_table.hpp"

#include <array>

namespace wsbridge::h3 {

namespace {

// An entry's position is its index on the wire, so inserting, removing or reordering one would
// make both directions disagree with the peer. Too many entries fail to compile, but too few would
// silently leave empty fields at the end. The numbers beside some entries are the index of that
// same line.
constexpr std::array<StaticField, STATIC_TABLE_SIZE> TABLE{{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},  // 10
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},  // 20
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},  // 30
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},  // 40
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},  // 50
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},  // 60
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},  // 70
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},  // 80
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},  // 90
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

}  // namespace

// The returned copy holds views of string literals, which live as long as the program, so callers
// may keep them. The last valid index is 98.
std::optional<StaticField> static_field(std::size_t index) {
    if (index >= TABLE.size()) return std::nullopt;
    return TABLE[index];
}

// An empty value is compared like any other: "origin" with "" finds 90, while "origin" with a real
// value finds nothing and the encoder falls back to find_static_name. Likewise "false" does not
// match the "FALSE" of entry 73.
std::optional<std::size_t> find_static_field(std::string_view name, std::string_view value) {
    for (std::size_t i = 0; i < TABLE.size(); ++i)
        if (TABLE[i].name == name && TABLE[i].value == value) return i;
    return std::nullopt;
}

// Entries sharing a name are not always adjacent: ":status" fills 24 to 28 and again 63 to 71. Any
// of them would name the field correctly; the first is also the cheapest to encode, since a
// smaller index never takes more bytes. For ":status" the result is 24.
std::optional<std::size_t> find_static_name(std::string_view name) {
    for (std::size_t i = 0; i < TABLE.size(); ++i)
        if (TABLE[i].name == name) return i;
    return std::nullopt;
}

}  // namespace wsbridge::h3
