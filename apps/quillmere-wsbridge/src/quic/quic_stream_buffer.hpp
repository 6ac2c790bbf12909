#pragma once

#include "base/error.hpp"

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

// The bytes a connection's application wrote on its streams, from the write
// until the peer acknowledges them: the library sends and resends from
// these buffers, so a chunk never moves while it lives.
namespace wsbridge {

class QuicStreamBuffers {
public:
    static constexpr std::size_t MAX_VECTORS = 16;  // chunks offered to one packet

    explicit QuicStreamBuffers(std::size_t max_buffered_bytes) : max_buffered_bytes_(max_buffered_bytes) {}

    // Fails after fin, and when the buffered total would pass the bound.
    Result<void> append(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin);

    struct Pending {
        std::int64_t stream_id = -1;
        std::size_t vector_count = 0;
        bool fin = false;  // the vectors reach the stream's end, which the application wrote
    };
    // The next stream, round robin, with bytes (or a fin) not yet handed to
    // the library and not in blocked; its unsent bytes go into vectors.
    std::optional<Pending> next_to_send(const std::set<std::int64_t>& blocked, std::span<ngtcp2_vec> vectors);

    // The library took this many of the stream's unsent bytes (and the fin).
    void mark_sent(std::int64_t stream_id, std::size_t bytes, bool fin);
    // The peer has every byte before acknowledged_end: those may go.
    void acknowledge(std::int64_t stream_id, std::uint64_t acknowledged_end);
    // The stream is closed or reset: nothing of it is needed any more.
    void drop(std::int64_t stream_id);

    std::size_t buffered_bytes() const { return buffered_bytes_; }

private:
    struct Stream {
        std::deque<std::vector<std::uint8_t>> chunks;  // unacknowledged, in order
        std::uint64_t front_offset = 0;                // stream offset of chunks.front()[0]
        std::uint64_t sent_end = 0;                    // offset the library has everything before
        std::uint64_t end = 0;                         // offset after the last byte written
        bool fin = false;
        bool fin_sent = false;

        bool has_unsent() const { return sent_end < end || (fin && !fin_sent); }
    };

    std::size_t unsent_vectors(const Stream& stream, std::span<ngtcp2_vec> vectors) const;

    std::map<std::int64_t, Stream> streams_;
    std::int64_t last_served_ = -1;
    std::size_t buffered_bytes_ = 0;
    std::size_t max_buffered_bytes_;
};

}  // namespace wsbridge
