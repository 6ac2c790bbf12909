/*
 * Carries one browser session from its offer to an open data channel, with methods that take a
 * datagram or a timer event and return the datagrams to send and what changed. answer() creates
 * the session; a source must then pass a check in on_stun before on_dtls accepts anything from it.
 * When the DTLS handshake completes, on_dtls starts the SCTP association, and from then on
 * carry_sctp moves packets and messages between the two layers. Sending the returned datagrams is
 * left to the caller.
 */
#include "webrtc/webrtc_peer.hpp"

#include "webrtc/sdp.hpp"
#include "webrtc/stun.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>

namespace wsbridge {

namespace {

// A browser checks each of its candidates against ours; past this many
// sources a session is not a browser's.
constexpr std::size_t MAX_SOURCES = 8;

Result<std::uint64_t> random_session_id() {
    std::uint64_t id = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1)
        return ErrorChain("libcrypto could not supply random bytes");
    return id >> 1;  // the o= line's sess-id must fit a signed 64-bit integer
}

}  // namespace

// STUN, DTLS and other traffic share one port, and the first byte tells them apart. A STUN type
// begins with two zero bits and the known methods keep the byte at 3 or below; DTLS content types
// lie in 20 to 63, a handshake record being 22.
DatagramKind classify_datagram(std::span<const std::uint8_t> datagram) {
    if (datagram.empty()) return DatagramKind::other;
    const auto first = datagram.front();
    if (first <= 3) return DatagramKind::stun;
    if (first >= 20 && first <= 63) return DatagramKind::dtls;
    return DatagramKind::other;
}

// In an ICE check USERNAME is the receiver's fragment, a colon, then the sender's, so "abcd:wxyz"
// yields "abcd". No integrity is verified here: the result only says which session the datagram
// claims to be for, and on_stun does the real check.
Result<std::string> addressed_ufrag(std::span<const std::uint8_t> datagram) {
    auto message = stun::parse_message(datagram);
    if (!message) return std::move(message).error().context("malformed stun message");
    const auto* username = message->find(stun::USERNAME);
    if (username == nullptr) return ErrorChain("stun message has no USERNAME");
    const std::string_view text(reinterpret_cast<const char*>(username->value.data()), username->value.size());
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return ErrorChain("stun USERNAME has no colon");
    return {boost::system::in_place_value, std::string(text.substr(0, colon))};
}

Result<WebRtcPeer::Answered> WebRtcPeer::answer(std::string_view offer_sdp, const DtlsIdentity& identity,
                                                 const SocketAddress& candidate) {
    auto offer = parse_offer(offer_sdp);
    if (!offer) return std::move(offer).error().context("read the offer");
    auto credentials = generate_ice_credentials();
    if (!credentials) return std::move(credentials).error();
    auto session_id = random_session_id();
    if (!session_id) return std::move(session_id).error();

    SdpAnswerParams local;
    // Copied rather than moved, because the same credentials go into the ICE session below; the
    // two must match or the browser's checks would fail.
    local.ice = *credentials;
    local.fingerprint = identity.fingerprint();
    local.candidate = candidate;
    local.session_id = *session_id;
    auto answer_sdp = build_answer(*offer, local);
    if (!answer_sdp) return std::move(answer_sdp).error().context("write the answer");
    auto dtls = DtlsSession::create(identity, offer->fingerprint);
    if (!dtls) return std::move(dtls).error().context("start the DTLS session");
    // Only the browser's ufrag is kept from its credentials: an ICE-lite agent answers checks and
    // sends none, so it has no use for the browser's password.
    IceLiteSession ice{std::move(*credentials), offer->ice.ufrag};
    return Answered{WebRtcPeer(std::move(ice), std::move(*dtls), offer->sctp_port), std::move(*answer_sdp)};
}

bool WebRtcPeer::knows(const SocketAddress& source) const {
    return std::find(sources_.begin(), sources_.end(), source) != sources_.end();
}

Result<PeerProgress> WebRtcPeer::on_stun(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                                         Clock::time_point now) {
    const bool known = knows(source);
    // The limit applies to new sources only, so those already learned can keep checking when the
    // list is full.
    if (!known && sources_.size() == MAX_SOURCES)
        return ErrorChain(fmt::format("a check from {} past the {} sources already seen", source, MAX_SOURCES));
    auto binding = answer_binding_request(ice_, datagram, source);
    if (!binding) return std::move(binding).error();

    // Reached only when the request was accepted, so a refused one neither refreshes this time nor
    // adds a source.
    last_check_ = now;
    PeerProgress progress;
    // Must be read before the source is added below: an empty list means this is the first check
    // to succeed.
    progress.ice_connected = sources_.empty();
    if (!known) {
        sources_.push_back(source);
        progress.learned = source;
    }
    // The browser, controlling, names the pair it chose; until it does, the
    // first source that checked is as good as any.
    if (binding->use_candidate && (!nominated_ || remote_ != source)) {
        nominated_ = true;
        remote_ = source;
    } else if (!remote_) {
        remote_ = source;
    }
    progress.to_send.push_back(std::move(binding->response));
    return progress;
}

// DTLS carries the data channel's SCTP packets, once its handshake is done:
// the association starts then, as the browser's does.
Result<PeerProgress> WebRtcPeer::on_dtls(std::span<const std::uint8_t> datagram, const SocketAddress& source) {
    if (!knows(source)) return ErrorChain(fmt::format("DTLS from {}, which passed no check", source));
    // Taken before receive(), which may complete the handshake, so that dtls_connected is reported
    // once, on the change.
    const bool was_connected = dtls_.state() == DtlsState::connected;
    auto records = dtls_.receive(datagram);
    if (!records) return std::move(records).error();
    PeerProgress progress;
    progress.dtls_connected = !was_connected && dtls_.state() == DtlsState::connected;
    progress.to_send = dtls_.take_outgoing();
    // Started before the records are handed on, so that SCTP packets decrypted from the same
    // datagram that finished the handshake already find an association.
    if (progress.dtls_connected)
        if (auto started = start_association(); !started) return std::move(started).error();
    if (sctp_)
        for (const auto& packet : *records) sctp_->receive(packet);
    carry_sctp(progress);
    return progress;
}

// Returns whatever the DTLS session queued in its retry; the SCTP association is not involved.
Result<PeerProgress> WebRtcPeer::on_timeout() {
    if (auto retried = dtls_.on_timeout(); !retried) return std::move(retried).error();
    PeerProgress progress;
    progress.to_send = dtls_.take_outgoing();
    return progress;
}

// Runs no timer itself: it collects what the association's timers have left behind, so it is to be
// called after they have run.
PeerProgress WebRtcPeer::after_sctp_timers() {
    PeerProgress progress;
    carry_sctp(progress);
    return progress;
}

Result<std::vector<Datagram>> WebRtcPeer::send_on_channel(std::span<const std::uint8_t> message) {
    if (!sctp_) return ErrorChain("the data channel is not open");
    if (auto sent = sctp_->send(message); !sent) return std::move(sent).error();
    // Takes everything the association has queued, which may include packets other than this
    // message's.
    return encrypt(sctp_->take_outgoing());
}

// With no association there is nothing to abort and the result is empty. channel_was_open_ is left
// as it was, so a channel that was open can still be reported closed by the next carry_sctp.
std::vector<Datagram> WebRtcPeer::abort_channel() {
    if (!sctp_) return {};
    sctp_->abort();
    return encrypt(sctp_->take_outgoing());
}

Result<void> WebRtcPeer::start_association() {
    auto association = SctpAssociation::connect(DEFAULT_SCTP_PORT, remote_sctp_port_);
    if (!association) return std::move(association).error().context("start the data channel's association");
    sctp_.emplace(std::move(*association));
    return {};
}

// What the association sent, encrypted, what it received, and whether the
// channel came up or went down.
void WebRtcPeer::carry_sctp(PeerProgress& progress) {
    if (!sctp_) return;
    // Appended, because to_send may already hold the handshake's last datagrams, which should go
    // out ahead of the SCTP packets.
    for (auto& datagram : encrypt(sctp_->take_outgoing())) progress.to_send.push_back(std::move(datagram));
    progress.received = sctp_->take_messages();
    const bool open = sctp_->state() == SctpState::open;
    // Both flags mark a change since the previous call, not a state: a channel that stays open
    // sets neither.
    progress.channel_opened = open && !channel_was_open_;
    progress.channel_closed = !open && channel_was_open_;
    channel_was_open_ = open;
}

// One DTLS record per SCTP packet; a packet DTLS refuses is lost, as on the wire.
std::vector<Datagram> WebRtcPeer::encrypt(std::vector<Datagram> packets) {
    for (const auto& packet : packets) (void)dtls_.send(packet);
    return dtls_.take_outgoing();
}

std::string dtls_version_name(int version) {
    switch (version) {
        case DTLS1_2_VERSION:
            return "DTLS 1.2";
        case DTLS1_VERSION:
            return "DTLS 1.0";
        default:
            // Any other version is shown as its wire number, such as 0xfefc.
            return fmt::format("DTLS version {:#06x}", version);
    }
}

}  // namespace wsbridge
