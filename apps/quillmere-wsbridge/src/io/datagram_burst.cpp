#include "io/datagram_burst.hpp"

#include "wire/frame.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace wsbridge {

struct DatagramBurst::Storage {
    std::vector<std::uint8_t> bytes;
    std::vector<Message> messages;
};

namespace {

// Where recvmmsg writes, one per worker thread: used only between the call and
// the copy that follows it, never across an await.
struct Scratch {
    std::vector<std::uint8_t> room;
    std::array<mmsghdr, DatagramBurst::MAX_DATAGRAMS> headers{};
    std::array<iovec, DatagramBurst::MAX_DATAGRAMS> slices{};
    std::array<sockaddr_storage, DatagramBurst::MAX_DATAGRAMS> sources{};

    // Points every header at its slot and source once, then before each call
    // restores the one field recvmmsg overwrites that it also reads: the room
    // for the source address.
    void prepare(std::size_t room_per_datagram) {
        if (room.size() != DatagramBurst::MAX_DATAGRAMS * room_per_datagram) lay_out(room_per_datagram);
        for (auto& header : headers) header.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }

private:
    void lay_out(std::size_t room_per_datagram) {
        room.resize(DatagramBurst::MAX_DATAGRAMS * room_per_datagram);
        for (std::size_t i = 0; i < headers.size(); ++i) {
            slices[i] = {room.data() + i * room_per_datagram, room_per_datagram};
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = &slices[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_name = &sources[i];
        }
    }
};

Scratch& worker_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

// Storage for bursts being written, kept for reuse by the worker: a burst
// costs no allocation once the worker has seen as many at once.
class StoragePool {
public:
    std::unique_ptr<DatagramBurst::Storage> lease() {
        if (spares_.empty()) return std::make_unique<DatagramBurst::Storage>();
        auto storage = std::move(spares_.back());
        spares_.pop_back();
        return storage;
    }

    void give_back(std::unique_ptr<DatagramBurst::Storage> storage) {
        if (spares_.size() >= MAX_SPARES) return;  // a rare crowd of bursts: let the extra go
        storage->bytes.clear();
        storage->messages.clear();
        spares_.push_back(std::move(storage));
    }

private:
    static constexpr std::size_t MAX_SPARES = 64;
    std::vector<std::unique_ptr<DatagramBurst::Storage>> spares_;
};

StoragePool& worker_pool() {
    thread_local StoragePool pool;
    return pool;
}

net::ip::udp::endpoint endpoint_of(const sockaddr_storage& source, socklen_t length) {
    net::ip::udp::endpoint endpoint;
    std::memcpy(endpoint.data(), &source, std::min<std::size_t>(length, endpoint.capacity()));
    endpoint.resize(std::min<std::size_t>(length, endpoint.capacity()));
    return endpoint;
}

}  // namespace

std::size_t DatagramBurst::Message::payload_size() const { return size - PORT_PREFIX_BYTES; }

DatagramBurst::DatagramBurst() = default;
DatagramBurst::DatagramBurst(DatagramBurst&&) noexcept = default;
DatagramBurst& DatagramBurst::operator=(DatagramBurst&&) noexcept = default;

DatagramBurst::~DatagramBurst() {
    if (storage_) worker_pool().give_back(std::move(storage_));
}

Result<DatagramBurst> DatagramBurst::receive_waiting(UdpSocket& udp, std::size_t room) {
    auto& scratch = worker_scratch();
    scratch.prepare(room);
    const int taken = ::recvmmsg(udp.native_handle(), scratch.headers.data(), MAX_DATAGRAMS, MSG_DONTWAIT, nullptr);
    DatagramBurst burst;
    if (taken < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return burst;
        return ErrorChain::from(boost::system::error_code(errno, boost::system::system_category()));
    }

    burst.taken_ = static_cast<std::size_t>(taken);
    if (taken == 0) return burst;
    burst.storage_ = worker_pool().lease();
    auto& [bytes, messages] = *burst.storage_;
    for (std::size_t i = 0; i < burst.taken_; ++i) {
        const auto& header = scratch.headers[i];
        const std::size_t offset = bytes.size();
        bytes.resize(offset + PORT_PREFIX_BYTES);
        bytes.insert(bytes.end(), scratch.room.data() + i * room, scratch.room.data() + i * room + header.msg_len);
        messages.push_back({offset, PORT_PREFIX_BYTES + header.msg_len,
                            endpoint_of(scratch.sources[i], header.msg_hdr.msg_namelen)});
    }
    return burst;
}

bool DatagramBurst::empty() const { return taken_ == 0; }

bool DatagramBurst::emptied_the_socket() const { return taken_ < MAX_DATAGRAMS; }

std::vector<DatagramBurst::Message>& DatagramBurst::messages() { return storage_->messages; }

std::span<std::uint8_t> DatagramBurst::bytes_of(const Message& message) {
    return {storage_->bytes.data() + message.offset, message.size};
}

}  // namespace wsbridge
