/*
 * Runs a WebRTC data channel's SCTP association on usrsctp without touching the network. Packets
 * from the peer enter through receive(), and usrsctp answers by callback: on_output queues packets
 * for take_outgoing(), while on_receive turns notifications into state changes and data into
 * messages for take_messages(). The callbacks find their association by the address of its
 * heap-allocated State, which must be in the live set for them to act on it. Calls into usrsctp
 * are made without holding live_mutex, because a callback may run inside them and lock it.
 */
#include "webrtc/sctp_association.hpp"

#include <usrsctp.h>

#include <fmt/format.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace wsbridge {

namespace {

// RFC 8831's payload protocol identifiers of a data channel's messages.
constexpr std::uint32_t PPID_BINARY = 53;
// SCTP cannot carry a message of zero bytes, so an empty one travels as a filler byte under this
// identifier.
constexpr std::uint32_t PPID_BINARY_EMPTY = 57;
constexpr std::uint16_t CHANNEL_STREAM = 0;  // negotiated: true, id: 0
constexpr std::uint16_t STREAMS = 1024;      // what browsers open and accept

}  // namespace

struct SctpAssociation::State {
    // Null before the socket is opened and again after abort(); the callbacks never read it, so
    // only the owning thread uses it.
    struct socket* socket = nullptr;
    SctpState state = SctpState::connecting;
    std::vector<Datagram> outgoing;
    std::vector<Datagram> messages;
    Datagram partial;  // a message usrsctp delivers in pieces, until its last
    bool partial_too_long = false;
};

namespace {

// The associations alive, by the address usrsctp calls back with: a packet
// for one already gone is dropped. usrsctp calls back on whichever thread
// made it work (the association's own, or the one running the timers), so
// a callback holds the lock while it touches an association's state, and so
// does the association's own thread: the association cannot go meanwhile.
std::mutex live_mutex;
std::unordered_set<const void*> live;

// The caller must hold live_mutex. Only the address is compared, so a pointer to a destroyed State
// may be asked about.
bool is_live(const void* channel) { return live.count(channel) != 0; }

int on_output(void* address, void* buffer, std::size_t length, std::uint8_t /*tos*/, std::uint8_t /*set_df*/) {
    std::lock_guard lock(live_mutex);
    if (!is_live(address)) return 0;
    auto* channel = static_cast<SctpAssociation::State*>(address);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    // The bytes are copied because the buffer belongs to usrsctp and is only lent for the call.
    channel->outgoing.emplace_back(bytes, bytes + length);
    return 0;
}

void init_usrsctp() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Port 0 leaves usrsctp's UDP encapsulation off: packets leave through on_output alone.
        usrsctp_init_nothreads(0, on_output, nullptr);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        // One association per socket, and no stray packet gets an ABORT back.
        usrsctp_sysctl_set_sctp_blackhole(2);
    });
}

void on_notification(SctpAssociation::State& channel, const void* data, std::size_t size) {
    const auto* notification = static_cast<const sctp_notification*>(data);
    // The order matters: the common header must fit before sn_type is read, and the full
    // sctp_assoc_change before sac_state is.
    if (size < sizeof(notification->sn_header) || notification->sn_header.sn_type != SCTP_ASSOC_CHANGE ||
        size < sizeof(sctp_assoc_change))
        return;
    switch (notification->sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
        case SCTP_RESTART:
            channel.state = SctpState::open;
            break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
        case SCTP_CANT_STR_ASSOC:
            channel.state = SctpState::closed;
            break;
        default:
            break;
    }
}

// A binary message on the channel's stream, whole; text, other streams and
// the channel-open protocol are not the bridge's business.
void on_data(SctpAssociation::State& channel, const void* data, std::size_t size, const sctp_rcvinfo& info,
             int flags) {
    const auto ppid = ntohl(info.rcv_ppid);
    if (info.rcv_sid != CHANNEL_STREAM || (ppid != PPID_BINARY && ppid != PPID_BINARY_EMPTY)) return;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (ppid == PPID_BINARY && !channel.partial_too_long) {
        // An oversized message is dropped whole, not delivered truncated. With 60,000 bytes held,
        // a piece of 6,000 would make 66,000, over 65,536, so the flag is set and further pieces
        // are ignored until the one marked MSG_EOR resets it.
        if (channel.partial.size() + size > MAX_CHANNEL_MESSAGE_BYTES)
            channel.partial_too_long = true;
        else
            channel.partial.insert(channel.partial.end(), bytes, bytes + size);
    }
    if (!(flags & MSG_EOR)) return;
    // For the empty identifier nothing was added to partial, so the filler byte vanishes and an
    // empty message is delivered.
    if (!channel.partial_too_long) channel.messages.push_back(std::move(channel.partial));
    // Needed after the move as well as after a drop, so that the next message starts from a known
    // empty buffer.
    channel.partial.clear();
    channel.partial_too_long = false;
}

int on_receive(struct socket*, union sctp_sockstore, void* data, std::size_t size, struct sctp_rcvinfo info,
               int flags, void* owner) {
    auto* channel = static_cast<SctpAssociation::State*>(owner);
    std::lock_guard lock(live_mutex);
    if (data == nullptr) {  // the association has ended
        if (is_live(channel)) channel->state = SctpState::closed;
        return 1;
    }
    if (is_live(channel)) {
        if (flags & MSG_NOTIFICATION)
            on_notification(*channel, data, size);
        else
            on_data(*channel, data, size, info, flags);
    }
    // usrsctp hands over ownership of the buffer, so it is freed even when the association is
    // gone. Returning 1 tells usrsctp the data was handled.
    std::free(data);
    return 1;
}

// The option's length is taken from the type of `value`, so callers must pass exactly the type
// usrsctp expects, such as int for a flag.
template <class Option>
Result<void> set_option(struct socket* socket, int level, int name, const Option& value, const char* what) {
    if (usrsctp_setsockopt(socket, level, name, &value, sizeof value) != 0)
        return ErrorChain(fmt::format("sctp: set {}: {}", what, std::strerror(errno)));
    return {};
}

// Must run before the connect, since the stream counts set here go into the INIT. It stops at the
// first option refused.
Result<void> configure(struct socket* socket) {
    if (usrsctp_set_non_blocking(socket, 1) != 0) return ErrorChain("sctp: cannot make the socket non-blocking");
    // Lingering on with a time of zero makes usrsctp_close() send an ABORT instead of starting a
    // graceful shutdown.
    const linger abort_on_close{1, 0};
    if (auto ok = set_option(socket, SOL_SOCKET, SO_LINGER, abort_on_close, "SO_LINGER"); !ok) return ok;
    const int on = 1;
    // Without this the sctp_rcvinfo given to on_receive is not filled in, and on_data could not
    // tell streams and identifiers apart.
    if (auto ok = set_option(socket, IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "SCTP_RECVRCVINFO"); !ok) return ok;
    if (auto ok = set_option(socket, IPPROTO_SCTP, SCTP_NODELAY, on, "SCTP_NODELAY"); !ok) return ok;
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_on = 1;
    event.se_type = SCTP_ASSOC_CHANGE;
    if (auto ok = set_option(socket, IPPROTO_SCTP, SCTP_EVENT, event, "SCTP_EVENT"); !ok) return ok;
    // Fields left at zero keep usrsctp's defaults.
    sctp_initmsg init{};
    init.sinit_num_ostreams = STREAMS;
    init.sinit_max_instreams = STREAMS;
    if (auto ok = set_option(socket, IPPROTO_SCTP, SCTP_INITMSG, init, "SCTP_INITMSG"); !ok) return ok;
    sctp_paddrparams path{};
    // Discovery is turned off so that the fixed MTU set next stays in force.
    path.spp_flags = SPP_PMTUD_DISABLE;
    path.spp_pathmtu = SCTP_PATH_MTU;
    return set_option(socket, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path, "SCTP_PEER_ADDR_PARAMS");
}

// Local and remote addresses carry the same State pointer and differ only in port. usrsctp passes
// that pointer back to on_output, which is how a packet finds its queue.
sockaddr_conn address_of(SctpAssociation::State* channel, std::uint16_t port) {
    sockaddr_conn address{};
    address.sconn_family = AF_CONN;
    address.sconn_port = htons(port);
    address.sconn_addr = channel;
    return address;
}

}  // namespace

Result<SctpAssociation> SctpAssociation::connect(std::uint16_t local_port, std::uint16_t remote_port) {
    init_usrsctp();
    auto channel = std::make_unique<State>();
    auto* address = channel.get();
    {
        std::lock_guard lock(live_mutex);
        // Must precede usrsctp_connect(): on_output drops packets for addresses that are not live,
        // and the INIT would be lost.
        live.insert(address);
    }
    usrsctp_register_address(address);
    SctpAssociation association(std::move(channel));  // from here on, its destructor undoes the above

    // SOCK_STREAM selects the one-to-one style, one association per socket. The last argument
    // returns to on_receive as `owner`.
    address->socket = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, on_receive, nullptr, 0, address);
    if (address->socket == nullptr) return ErrorChain(fmt::format("sctp: socket: {}", std::strerror(errno)));
    if (auto ok = configure(address->socket); !ok) return std::move(ok).error();
    auto local = address_of(address, local_port);
    if (usrsctp_bind(address->socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return ErrorChain(fmt::format("sctp: bind: {}", std::strerror(errno)));
    auto remote = address_of(address, remote_port);
    // EINPROGRESS is the normal result on a non-blocking socket; the handshake finishes later,
    // through receive().
    if (usrsctp_connect(address->socket, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS)
        return ErrorChain(fmt::format("sctp: connect: {}", std::strerror(errno)));
    return association;
}

SctpAssociation::SctpAssociation(std::unique_ptr<State> channel) : state_(std::move(channel)) {}
SctpAssociation::SctpAssociation(SctpAssociation&&) noexcept = default;
SctpAssociation& SctpAssociation::operator=(SctpAssociation&&) noexcept = default;

// The order matters: abort() closes the socket while the address is still registered and live, and
// the address leaves the live set before State is freed, so a late callback finds nothing to
// touch. A moved-from object has no State and does nothing.
SctpAssociation::~SctpAssociation() {
    if (!state_) return;
    abort();
    usrsctp_deregister_address(state_.get());
    std::lock_guard lock(live_mutex);
    live.erase(state_.get());
}

void SctpAssociation::abort() {
    if (state_->socket == nullptr) return;
    // Called before taking live_mutex: the ABORT comes out through on_output, which locks the same
    // non-recursive mutex and would deadlock. A second abort() returns early on the null socket.
    usrsctp_close(state_->socket);  // with SO_LINGER at 0: an ABORT
    state_->socket = nullptr;
    std::lock_guard lock(live_mutex);
    state_->state = SctpState::closed;
}

void SctpAssociation::receive(std::span<const std::uint8_t> packet) {
    usrsctp_conninput(state_.get(), packet.data(), packet.size(), 0);
}

Result<void> SctpAssociation::send(std::span<const std::uint8_t> message) {
    // state() locks and releases live_mutex by itself, so the lock is free again when
    // usrsctp_sendv() calls on_output.
    if (state() != SctpState::open || state_->socket == nullptr)
        return ErrorChain("sctp: the association is not open");
    if (message.size() > MAX_CHANNEL_MESSAGE_BYTES)
        return ErrorChain(fmt::format("sctp: a message of {} bytes is over {}", message.size(), MAX_CHANNEL_MESSAGE_BYTES));
    sctp_sendv_spa info{};
    // The flags say which parts of the structure usrsctp should read; without the second, the
    // no-retransmission policy would be ignored.
    info.sendv_flags = SCTP_SEND_SNDINFO_VALID | SCTP_SEND_PRINFO_VALID;
    info.sendv_sndinfo.snd_sid = CHANNEL_STREAM;
    info.sendv_sndinfo.snd_flags = SCTP_UNORDERED;
    info.sendv_sndinfo.snd_ppid = htonl(message.empty() ? PPID_BINARY_EMPTY : PPID_BINARY);
    info.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    // With the SCTP_PR_SCTP_RTX policy this is the number of retransmissions allowed: none.
    info.sendv_prinfo.pr_value = 0;
    const std::uint8_t empty_marker = 0;  // an empty message is sent as one byte under its own identifier
    const void* data = message.empty() ? &empty_marker : message.data();
    const std::size_t size = message.empty() ? 1 : message.size();
    if (usrsctp_sendv(state_->socket, data, size, nullptr, 0, &info, sizeof info, SCTP_SENDV_SPA, 0) < 0)
        return ErrorChain(fmt::format("sctp: send: {}", std::strerror(errno)));
    return {};
}

std::vector<Datagram> SctpAssociation::take_outgoing() {
    std::lock_guard lock(live_mutex);
    // Swapping in an empty vector keeps the lock short; packets queued afterwards wait for the
    // next call.
    return std::exchange(state_->outgoing, {});
}

std::vector<Datagram> SctpAssociation::take_messages() {
    std::lock_guard lock(live_mutex);
    return std::exchange(state_->messages, {});
}

SctpState SctpAssociation::state() const {
    std::lock_guard lock(live_mutex);
    return state_->state;
}

void handle_sctp_timers(std::chrono::milliseconds elapsed) {
    // The timers may be run before the first connect(), so the library is set up here too.
    init_usrsctp();
    usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
}

// An association counts until it is destroyed, even if it was aborted or closed by the peer
// before.
bool sctp_associations_live() {
    std::lock_guard lock(live_mutex);
    return !live.empty();
}

}  // namespace wsbridge
