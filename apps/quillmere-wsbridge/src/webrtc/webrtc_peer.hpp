#pragma once

#include "base/address.hpp"
#include "webrtc/dtls_session.hpp"
#include "base/error.hpp"
#include "webrtc/ice_lite.hpp"
#include "webrtc/sctp_association.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One WebRTC peer connection as the bridge's ICE-lite agent and DTLS server
// see it, without I/O: the caller hands in each datagram addressed to it and
// sends what comes out. Only a source that passed a connectivity check with
// the session's credentials is ever talked to, so a stranger cannot make the
// bridge send anything, nor start a DTLS handshake.
namespace wsbridge {

// The datagrams RFC 7983 tells apart by their first byte on a shared port.
enum class DatagramKind : std::uint8_t { stun, dtls, other };
DatagramKind classify_datagram(std::span<const std::uint8_t> datagram);

// The local ufrag a Binding request is addressed to (the USERNAME's part
// before the colon), so the endpoint can find the session before checking it.
Result<std::string> addressed_ufrag(std::span<const std::uint8_t> datagram);

// What a datagram (or a timer) changed, for the endpoint to send, remember and log.
struct PeerProgress {
    std::vector<Datagram> to_send;         // to remote(), in order
    std::optional<SocketAddress> learned;  // a source that just passed its first check
    bool ice_connected = false;            // the first check passed
    bool dtls_connected = false;           // the DTLS handshake finished
    bool channel_opened = false;           // the data channel's association came up
    bool channel_closed = false;           // and went down again
    std::vector<Datagram> received;        // the data channel's messages
};

class WebRtcPeer {
public:
    // Answers a browser's offer: fresh ICE credentials, the identity's
    // fingerprint, and `candidate` as the one host candidate. The peer's
    // DTLS session expects the certificate the offer announced.
    struct Answered;
    static Result<Answered> answer(std::string_view offer_sdp, const DtlsIdentity& identity,
                                   const SocketAddress& candidate);

    const std::string& local_ufrag() const { return ice_.local.ufrag; }
    // Where the bridge sends: the source the browser nominated, else the
    // first that passed a check; none before that.
    const std::optional<SocketAddress>& remote() const { return remote_; }
    // Whether `source` has passed a check and may speak DTLS.
    bool knows(const SocketAddress& source) const;
    const std::vector<SocketAddress>& sources() const { return sources_; }

    // A STUN datagram from `source`, arriving at `now`. An authenticated
    // Binding request gets its response and renews the browser's consent;
    // anything else is an error and changes nothing.
    using Clock = std::chrono::steady_clock;
    Result<PeerProgress> on_stun(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                                 Clock::time_point now = Clock::now());

    // Whether a browser that passed a check has sent none for CONSENT_LIFETIME
    // (RFC 7675): it has gone, whatever its transport still believes.
    static constexpr std::chrono::seconds CONSENT_LIFETIME{30};
    bool consent_expired(Clock::time_point now) const {
        return last_check_ && now - *last_check_ > CONSENT_LIFETIME;
    }

    // A DTLS datagram from a source that passed a check. A failure ends the
    // peer connection; the progress of a failure (an alert to send) is in
    // take_outgoing().
    Result<PeerProgress> on_dtls(std::span<const std::uint8_t> datagram, const SocketAddress& source);

    // The DTLS handshake's retransmission timer.
    std::optional<std::chrono::milliseconds> next_timeout() const { return dtls_.next_timeout(); }
    Result<PeerProgress> on_timeout();

    // What the association's timers sent, after handle_sctp_timers().
    PeerProgress after_sctp_timers();
    // Whether an association runs, whose timers need running: started, and not ended.
    bool has_association() const { return sctp_ && sctp_->state() != SctpState::closed; }

    // Sends one message on the data channel: the datagrams to send, or why
    // it was dropped (the channel is not open, its buffer is full).
    Result<std::vector<Datagram>> send_on_channel(std::span<const std::uint8_t> message);
    bool channel_open() const { return sctp_ && sctp_->state() == SctpState::open; }

    // Ends the data channel's association with an ABORT: the datagrams to send.
    std::vector<Datagram> abort_channel();

    // What the DTLS session still holds to send, e.g. the alert of a failure.
    std::vector<Datagram> take_outgoing() { return dtls_.take_outgoing(); }

    DtlsState dtls_state() const { return dtls_.state(); }
    int dtls_version() const { return dtls_.protocol_version(); }

private:
    WebRtcPeer(IceLiteSession ice, DtlsSession dtls, std::uint16_t sctp_port)
        : ice_(std::move(ice)), dtls_(std::move(dtls)), remote_sctp_port_(sctp_port) {}

    Result<void> start_association();
    void carry_sctp(PeerProgress& progress);
    std::vector<Datagram> encrypt(std::vector<Datagram> packets);

    IceLiteSession ice_;
    DtlsSession dtls_;
    std::uint16_t remote_sctp_port_;
    std::optional<SctpAssociation> sctp_;  // once DTLS is connected
    bool channel_was_open_ = false;
    std::vector<SocketAddress> sources_;  // that passed a check, oldest first; a few at most
    std::optional<SocketAddress> remote_;
    bool nominated_ = false;
    std::optional<Clock::time_point> last_check_;  // of the last check that passed
};

struct WebRtcPeer::Answered {
    WebRtcPeer peer;
    std::string answer_sdp;
};

// "DTLS 1.2" for the log line.
std::string dtls_version_name(int version);

}  // namespace wsbridge
