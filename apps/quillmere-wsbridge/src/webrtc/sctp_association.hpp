#pragma once

#include "base/error.hpp"
#include "webrtc/webrtc_types.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct socket;

// The SCTP association of one WebRTC peer connection, on usrsctp, without
// I/O: the caller hands in the SCTP packets DTLS decrypted and sends the ones
// that come out, encrypted. The data channel is the pre-negotiated one,
// stream 0, unordered and never retransmitted: datagrams, not a stream.
//
// usrsctp keeps process-wide state behind locks of its own and runs no
// threads here (usrsctp_init_nothreads). Each association is used on one
// thread at a time, and different associations may be used on different
// threads at once; handle_sctp_timers() runs every association's timers, from
// one thread, and what its callbacks queue for an association is handed over
// under a lock.
namespace wsbridge {

// The largest SCTP packet sent: one DTLS record of it (13 bytes of header,
// 8 of nonce, 16 of tag) must fit the 1,200 bytes browsers keep datagrams to.
inline constexpr std::size_t SCTP_MAX_PACKET_BYTES = 1200 - 37;
// The path MTU usrsctp is given to stay within that. It counts some overhead
// of its own (packets come out up to 9 bytes longer), and ignored values that
// are multiples of four when tried; the test of the packet size holds it to
// the bound above.
inline constexpr std::uint32_t SCTP_PATH_MTU = 1151;

// The largest message the channel takes or delivers; longer ones are cut off
// when read and refused when sent.
inline constexpr std::size_t MAX_CHANNEL_MESSAGE_BYTES = 65536;

enum class SctpState : std::uint8_t { connecting, open, closed };

class SctpAssociation {
public:
    // Starts connecting from `local_port` to the peer's `remote_port` (the
    // answer's and the offer's a=sctp-port); the INIT is in take_outgoing().
    static Result<SctpAssociation> connect(std::uint16_t local_port, std::uint16_t remote_port);

    SctpAssociation(SctpAssociation&&) noexcept;
    SctpAssociation& operator=(SctpAssociation&&) noexcept;
    ~SctpAssociation();  // aborts the association, silently, unless abort() told the peer

    // Ends the association with an ABORT, which is in the next take_outgoing().
    void abort();

    // One SCTP packet from the peer.
    void receive(std::span<const std::uint8_t> packet);

    // Sends one message on the channel, unordered and without retransmission.
    // Fails when the association is not open or its buffer is full: the
    // message is lost, as a datagram may be.
    Result<void> send(std::span<const std::uint8_t> message);

    // The SCTP packets to send to the peer, and the whole binary messages
    // that arrived on the channel, oldest first; each queue is left empty.
    std::vector<Datagram> take_outgoing();
    std::vector<Datagram> take_messages();

    SctpState state() const;

    struct State;  // the state usrsctp's callbacks reach; public for them only

private:
    explicit SctpAssociation(std::unique_ptr<State> channel);
    std::unique_ptr<State> state_;  // on the heap: usrsctp holds its address
};

// Runs usrsctp's timers (retransmission, heartbeats) for `elapsed` since the
// last call; the packets they send are in their associations' queues.
void handle_sctp_timers(std::chrono::milliseconds elapsed);

// Whether any association is alive in the process, whose timers need running.
bool sctp_associations_live();

}  // namespace wsbridge
