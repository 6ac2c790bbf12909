#pragma once

#include "webtransport/h3_error.hpp"
#include "webtransport/qpack.hpp"

#include <span>
#include <string>

// An HTTP/3 request's header section read into its parts, with the checks
// RFC 9114 §4.1.2 and §4.3.1 and RFC 9220 make of it. A malformed request is
// H3_MESSAGE_ERROR: the stream is reset with it, the connection stays.
namespace wsbridge::h3 {

struct Request {
    std::string method;
    std::string scheme;     // empty when absent
    std::string authority;  // empty when absent
    std::string path;       // empty when absent
    std::string protocol;   // the extended CONNECT's :protocol; empty when absent
    std::string origin;     // the first origin header; empty when absent

    bool is_extended_connect() const { return method == "CONNECT" && !protocol.empty(); }
};

// Reads a request's fields. Malformed: an upper-case name, a pseudo-header
// after a regular field, an unknown, repeated or empty pseudo-header, a
// connection-specific field, no :method, :protocol on anything but CONNECT,
// a CONNECT without :authority, an extended CONNECT without :scheme or :path,
// a plain CONNECT with either, or another method without both.
H3Result<Request> read_request(std::span<const HeaderField> fields);

}  // namespace wsbridge::h3
