/*
 * Builds a Request from decoded header fields in one pass, stopping at the first rule broken. Each
 * field is checked for its name's form and then goes either to a pseudo-header slot or through the
 * checks for regular fields. Rules about absent or conflicting pseudo-headers run after the loop,
 * once all fields are known. Regular fields other than origin are checked but not stored.
 */
#include "webtransport/request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace wsbridge::h3 {

namespace {

H3Error malformed(std::string message) {
    return H3Error(H3Code::message_error, "malformed request: " + std::move(message));
}

bool has_upper_case(std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Compares with lower-case names only, so it relies on read_request having refused upper case
// first. "te" passes only with the exact value "trailers".
bool is_connection_specific(const HeaderField& field) {
    static constexpr std::array<std::string_view, 5> names{"connection", "keep-alive", "proxy-connection",
                                                           "transfer-encoding", "upgrade"};
    if (field.name == "te") return field.value != "trailers";
    return std::find(names.begin(), names.end(), field.name) != names.end();
}

// The member a pseudo-header fills, or null for one a request may not carry.
std::string* pseudo_slot(Request& request, std::string_view name) {
    if (name == ":method") return &request.method;
    if (name == ":scheme") return &request.scheme;
    if (name == ":authority") return &request.authority;
    if (name == ":path") return &request.path;
    if (name == ":protocol") return &request.protocol;
    return nullptr;
}

H3Result<void> read_pseudo_header(Request& request, const HeaderField& field) {
    std::string* slot = pseudo_slot(request, field.name);
    if (slot == nullptr) return malformed(fmt::format("pseudo-header {} is not a request's", field.name));
    // An empty slot stands for "not seen yet". That works only because empty values are refused
    // below; otherwise a repeat after an empty one would go unnoticed.
    if (!slot->empty()) return malformed(fmt::format("pseudo-header {} appears twice", field.name));
    if (field.value.empty()) return malformed(fmt::format("pseudo-header {} is empty", field.name));
    *slot = field.value;
    return {};
}

H3Result<void> check_pseudo_headers(const Request& request) {
    if (request.method.empty()) return malformed(":method is missing");
    if (!request.protocol.empty() && request.method != "CONNECT")
        return malformed(":protocol on a request other than CONNECT");
    // Applies to both kinds of CONNECT, so it comes before they part ways; other methods may lack
    // :authority here.
    if (request.method == "CONNECT" && request.authority.empty()) return malformed("CONNECT without :authority");
    if (request.is_extended_connect()) {
        if (request.scheme.empty() || request.path.empty())
            return malformed("extended CONNECT without :scheme or :path");
        return {};
    }
    if (request.method == "CONNECT") {
        if (!request.scheme.empty() || !request.path.empty()) return malformed("CONNECT with :scheme or :path");
        return {};
    }
    if (request.scheme.empty() || request.path.empty()) return malformed(":scheme or :path is missing");
    return {};
}

}  // namespace

H3Result<Request> read_request(std::span<const HeaderField> fields) {
    Request request;
    bool regular_seen = false;
    bool origin_seen = false;
    for (const auto& field : fields) {
        if (field.name.empty()) return malformed("a field without a name");
        if (has_upper_case(field.name))
            return malformed(fmt::format("field name {} has upper-case letters", field.name));
        if (field.name.front() == ':') {
            if (regular_seen) return malformed(fmt::format("pseudo-header {} after a regular field", field.name));
            if (auto read = read_pseudo_header(request, field); !read) return read.error();
            continue;
        }
        regular_seen = true;
        if (is_connection_specific(field))
            return malformed(fmt::format("connection-specific field {}", field.name));
        // A separate flag is needed because an origin header may be empty: after an empty first
        // one, a second must not replace it.
        if (field.name == "origin" && !origin_seen) {
            request.origin = field.value;
            origin_seen = true;
        }
    }
    if (auto checked = check_pseudo_headers(request); !checked) return checked.error();
    return request;
}

}  // namespace wsbridge::h3
