#pragma once

// How a connection's handshake phase ended, by class: what operators count.
// Each step that can fail says which class its failure belongs to, beside
// the error the client and the log are given, so nothing is told apart by
// matching texts.

#include "base/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wsbridge {

enum class HandshakeResult : std::uint8_t {
    ok,
    version,             // a handshake version other than ours
    host,                // an empty host
    ports,               // a login port of 0, or a world port equal to it
    world_port_range,    // login port + offset outside 1..65535
    json,                // not a readable handshake message (bad JSON, a binary first message)
    lookup,              // the host did not resolve
    destination_policy,  // --allow-dest / --deny-dest
    origin,              // --allow-origin
    caps,                // --max-connections, --max-connections-per-ip
    timeout,             // --handshake-timeout
    closed_early,        // the client went before its handshake was read or answered
    count_,              // not a result: how many there are; stays last
};

inline constexpr std::size_t HANDSHAKE_RESULT_COUNT = static_cast<std::size_t>(HandshakeResult::count_);

// Every result, in declaration order.
inline constexpr auto ALL_HANDSHAKE_RESULTS = [] {
    std::array<HandshakeResult, HANDSHAKE_RESULT_COUNT> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<HandshakeResult>(i);
    return all;
}();

// The name a metric label gives it: "ok", "world_port_range", ...
std::string_view result_name(HandshakeResult result);

// A failed handshake step: the error as the client and the log see it, and its class.
struct HandshakeFailure {
    HandshakeResult result = HandshakeResult::closed_early;
    ErrorChain error;
};

template <class T>
using HandshakeStep = boost::system::result<T, HandshakeFailure>;

// Lets HandshakeStep<T>::value() throw; the code base itself never relies on it.
[[noreturn]] void throw_exception_from_error(const HandshakeFailure& failure, const boost::source_location& loc);

}  // namespace wsbridge
