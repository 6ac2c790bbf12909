#pragma once

#include "base/address.hpp"
#include "base/error.hpp"
#include "webrtc/webrtc_types.hpp"
#include "webrtc/ice_lite.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The SDP of a data-channel-only WebRTC session: the browser's offer read
// into what the bridge needs, and the bridge's answer as an ICE-lite agent
// with one host candidate.
namespace wsbridge {

// An offer is a few kilobytes; the cap bounds what a client can make the
// bridge read before anything is checked.
inline constexpr std::size_t MAX_OFFER_BYTES = 16 * 1024;

inline constexpr std::uint16_t DEFAULT_SCTP_PORT = 5000;
inline constexpr std::uint64_t DEFAULT_MAX_MESSAGE_SIZE = 65536;  // RFC 8841, when the offer says nothing

// The DTLS roles an offer may leave the bridge: it always answers passive,
// so the browser connects.
enum class DtlsSetup : std::uint8_t { actpass, active };

struct SdpOffer {
    IceCredentials ice;  // the browser's
    CertificateFingerprint fingerprint{};
    DtlsSetup setup = DtlsSetup::active;  // RFC 4145's default when absent
    std::string mid;                      // of the data channel's m-section; empty when absent
    bool bundled = false;                 // a=group:BUNDLE names that mid
    std::uint16_t sctp_port = DEFAULT_SCTP_PORT;
    std::uint64_t max_message_size = DEFAULT_MAX_MESSAGE_SIZE;
};

// Reads a browser's offer: the first m=application section over
// UDP/DTLS/SCTP with webrtc-datachannel, its attributes or, where it has
// none, the session's. CRLF or LF line endings.
Result<SdpOffer> parse_offer(std::string_view text);

// The bridge's side of the answer.
struct SdpAnswerParams {
    IceCredentials ice;
    CertificateFingerprint fingerprint{};  // of the bridge's DTLS certificate
    SocketAddress candidate;               // where the bridge receives the browser's datagrams
    std::uint64_t max_message_size = 262144;
    std::uint64_t session_id = 0;  // the o= line's; any number, fresh per session
};

// Writes the answer, CRLF-terminated lines: ICE-lite, the bridge's
// credentials and fingerprint, a=setup:passive, the offer's mid, and one host
// candidate followed by a=end-of-candidates.
Result<std::string> build_answer(const SdpOffer& offer, const SdpAnswerParams& local);

// The SHA-256 of a DER-encoded certificate.
Result<CertificateFingerprint> certificate_fingerprint(std::span<const std::uint8_t> der);

// "AB:CD:...": upper-case hex pairs joined by colons, as SDP writes them.
std::string format_fingerprint(const CertificateFingerprint& fingerprint);

}  // namespace wsbridge
