#pragma once

#include "base/address.hpp"
#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wsbridge {

// One side's ICE credentials (RFC 8839): ufrag of 4 to 256 ice-chars, pwd of
// 22 to 256.
struct IceCredentials {
    std::string ufrag;
    std::string pwd;

    friend bool operator==(const IceCredentials&, const IceCredentials&) = default;
};

inline constexpr std::size_t ICE_UFRAG_MIN = 4;
inline constexpr std::size_t ICE_PWD_MIN = 22;
inline constexpr std::size_t ICE_CREDENTIAL_MAX = 256;

// Whether every character is an ice-char: ALPHA, DIGIT, "+" or "/".
bool is_ice_chars(std::string_view text);

// Checks a ufrag and pwd against RFC 8839's lengths and alphabet.
Result<void> check_ice_credentials(std::string_view ufrag, std::string_view pwd);

// Fresh credentials for the bridge's side of one session: an 8-character ufrag
// and a 24-character pwd (144 bits) from RAND_bytes.
Result<IceCredentials> generate_ice_credentials();

// What a connectivity check is judged against: the bridge's credentials and
// the browser's ufrag from its offer.
struct IceLiteSession {
    IceCredentials local;
    std::string remote_ufrag;
};

// A Binding request that passed every check, and its answer.
struct BindingAnswer {
    std::vector<std::uint8_t> response;  // Binding success: XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY, FINGERPRINT
    bool use_candidate = false;          // the browser, controlling, nominates the pair it came over
};

// Judges one datagram received at an ICE-lite agent from `source`. Only an
// authenticated Binding request is answered: anything else, malformed,
// another message, a wrong USERNAME, a missing or wrong MESSAGE-INTEGRITY or
// FINGERPRINT, is an error saying why, and gets no answer at all, not even a
// STUN error response, so that the port tells an unauthenticated sender nothing.
Result<BindingAnswer> answer_binding_request(const IceLiteSession& session, std::span<const std::uint8_t> datagram,
                                             const SocketAddress& source);

}  // namespace wsbridge
