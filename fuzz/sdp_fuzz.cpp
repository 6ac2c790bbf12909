// Reads arbitrary text as a browser's offer and answers every offer it
// accepts, and checks, beyond the sanitizers: an accepted offer carries ICE
// credentials of the allowed form, and the answer to it is built, ends every
// line with CRLF and names the offer's mid.
#include "webrtc/sdp.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, std::size_t size) {
    std::fprintf(stderr, "sdp_fuzz: %s (offer of %zu bytes)\n", what, size);
    std::abort();
}

wsbridge::SdpAnswerParams bridge_side() {
    wsbridge::SdpAnswerParams local;
    local.ice = {"brdg", "bridgepasswordbridgepass"};
    local.candidate = {wsbridge::IpAddress::v4({192, 0, 2, 1}), 8443};
    local.session_id = 1;
    return local;
}

void check_answer(const wsbridge::SdpOffer& offer, std::size_t size) {
    const auto answer = wsbridge::build_answer(offer, bridge_side());
    if (!answer) fail("an accepted offer gets no answer", size);
    if (answer->size() < 2 || answer->substr(answer->size() - 2) != "\r\n") fail("the answer's end is not CRLF", size);
    for (std::size_t at = answer->find('\n'); at != std::string::npos; at = answer->find('\n', at + 1))
        if (at == 0 || (*answer)[at - 1] != '\r') fail("an answer line does not end with CRLF", size);
    if (!offer.mid.empty() && answer->find("a=mid:" + offer.mid + "\r\n") == std::string::npos)
        fail("the answer does not name the offer's mid", size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto offer = wsbridge::parse_offer(text);
    if (!offer) return 0;
    if (!wsbridge::check_ice_credentials(offer->ice.ufrag, offer->ice.pwd))
        fail("an accepted offer has malformed ICE credentials", size);
    check_answer(*offer, size);
    return 0;
}
