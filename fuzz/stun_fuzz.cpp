// Reads arbitrary datagrams as STUN and answers them as the ICE-lite agent
// would, and checks, beyond the sanitizers: every attribute the parser keeps
// lies inside the datagram; and whatever gets an answer was an authenticated
// Binding request, answered with a response that itself parses and verifies
// under the bridge's password.
#include "webrtc/ice_lite.hpp"
#include "webrtc/stun.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

[[noreturn]] void fail(const char* what, std::size_t size) {
    std::fprintf(stderr, "stun_fuzz: %s (datagram of %zu bytes)\n", what, size);
    std::abort();
}

const wsbridge::IceLiteSession& session() {
    static const wsbridge::IceLiteSession fixed{{"brdg", "bridgepasswordbridgepass"}, "evtj"};
    return fixed;
}

void check_parse(std::span<const std::uint8_t> datagram) {
    const auto message = wsbridge::stun::parse_message(datagram);
    if (!message) return;
    for (const auto& attribute : message->attributes) {
        const auto* begin = attribute.value.data();
        if (begin < datagram.data() || begin + attribute.value.size() > datagram.data() + datagram.size())
            fail("an attribute's value lies outside the datagram", datagram.size());
    }
    // Neither check may read past what the parser kept.
    (void)wsbridge::stun::verify_integrity(*message, session().local.pwd);
    (void)wsbridge::stun::verify_fingerprint(*message);
}

void check_answer(std::span<const std::uint8_t> datagram) {
    const wsbridge::SocketAddress source{wsbridge::IpAddress::v4({192, 0, 2, 1}), 32853};
    const auto answer = wsbridge::answer_binding_request(session(), datagram, source);
    if (!answer) return;
    const auto request = wsbridge::stun::parse_message(datagram);
    if (!request || request->type != wsbridge::stun::BINDING_REQUEST ||
        !wsbridge::stun::verify_integrity(*request, session().local.pwd))
        fail("answered something other than an authenticated Binding request", datagram.size());
    const auto response = wsbridge::stun::parse_message(answer->response);
    if (!response || response->type != wsbridge::stun::BINDING_SUCCESS ||
        response->transaction_id != request->transaction_id ||
        !wsbridge::stun::verify_integrity(*response, session().local.pwd) ||
        !wsbridge::stun::verify_fingerprint(*response))
        fail("the response does not parse and verify", datagram.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> datagram(data, size);
    check_parse(datagram);
    check_answer(datagram);
    return 0;
}
