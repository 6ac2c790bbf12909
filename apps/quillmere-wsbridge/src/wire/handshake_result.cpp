/*
 * Gives each handshake outcome class its fixed label text, and lets value() on a failed step throw
 * by passing only the error, without its class, to the overload for plain errors.
 */
#include "wire/handshake_result.hpp"

namespace wsbridge {

std::string_view result_name(HandshakeResult result) {
    switch (result) {
        case HandshakeResult::ok: return "ok";
        case HandshakeResult::version: return "version";
        case HandshakeResult::host: return "host";
        case HandshakeResult::ports: return "ports";
        case HandshakeResult::world_port_range: return "world_port_range";
        case HandshakeResult::json: return "json";
        case HandshakeResult::lookup: return "lookup";
        case HandshakeResult::destination_policy: return "destination_policy";
        case HandshakeResult::origin: return "origin";
        case HandshakeResult::caps: return "caps";
        case HandshakeResult::timeout: return "timeout";
        case HandshakeResult::closed_early: return "closed_early";
        // Listed in place of a default, so a compiler that checks enum switches can point out a
        // result without a name.
        case HandshakeResult::count_: break;
    }
    return "unknown";
}

void throw_exception_from_error(const HandshakeFailure& failure, const boost::source_location& loc) {
    throw_exception_from_error(failure.error, loc);
}

}  // namespace wsbridge
