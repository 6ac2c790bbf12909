#include "quic/quic_stream_buffer.hpp"

#include <fmt/format.h>

namespace wsbridge {

Result<void> QuicStreamBuffers::append(std::int64_t stream_id, std::span<const std::uint8_t> bytes, bool fin) {
    auto& stream = streams_[stream_id];
    if (stream.fin) return ErrorChain(fmt::format("write QUIC stream {}: the stream has ended", stream_id));
    if (buffered_bytes_ + bytes.size() > max_buffered_bytes_) {
        return ErrorChain(fmt::format("write QUIC stream {}: {} bytes wait for acknowledgement, at most {}", stream_id,
                                      buffered_bytes_, max_buffered_bytes_));
    }
    if (!bytes.empty()) {
        stream.chunks.emplace_back(bytes.begin(), bytes.end());
        stream.end += bytes.size();
        buffered_bytes_ += bytes.size();
    }
    stream.fin = fin;
    return {};
}

std::optional<QuicStreamBuffers::Pending> QuicStreamBuffers::next_to_send(const std::set<std::int64_t>& blocked,
                                                                          std::span<ngtcp2_vec> vectors) {
    auto pick = [&](auto begin, auto end) -> std::optional<Pending> {
        for (auto it = begin; it != end; ++it) {
            if (!it->second.has_unsent() || blocked.contains(it->first)) continue;
            last_served_ = it->first;
            const auto count = unsent_vectors(it->second, vectors);
            std::uint64_t offered = it->second.sent_end;
            for (std::size_t i = 0; i < count; ++i) offered += vectors[i].len;
            return Pending{it->first, count, it->second.fin && offered == it->second.end};
        }
        return std::nullopt;
    };
    const auto after_last = streams_.upper_bound(last_served_);
    if (auto found = pick(after_last, streams_.end())) return found;
    return pick(streams_.begin(), after_last);
}

std::size_t QuicStreamBuffers::unsent_vectors(const Stream& stream, std::span<ngtcp2_vec> vectors) const {
    std::size_t count = 0;
    std::uint64_t chunk_offset = stream.front_offset;
    for (const auto& chunk : stream.chunks) {
        if (count == vectors.size()) break;
        const std::uint64_t chunk_end = chunk_offset + chunk.size();
        if (chunk_end > stream.sent_end) {
            const auto skip = static_cast<std::size_t>(stream.sent_end > chunk_offset ? stream.sent_end - chunk_offset : 0);
            vectors[count++] = ngtcp2_vec{const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
        }
        chunk_offset = chunk_end;
    }
    return count;
}

void QuicStreamBuffers::mark_sent(std::int64_t stream_id, std::size_t bytes, bool fin) {
    const auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    auto& stream = it->second;
    stream.sent_end += bytes;
    if (fin && stream.fin && stream.sent_end == stream.end) stream.fin_sent = true;
}

void QuicStreamBuffers::acknowledge(std::int64_t stream_id, std::uint64_t acknowledged_end) {
    const auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    auto& stream = it->second;
    while (!stream.chunks.empty() && stream.front_offset + stream.chunks.front().size() <= acknowledged_end) {
        stream.front_offset += stream.chunks.front().size();
        buffered_bytes_ -= stream.chunks.front().size();
        stream.chunks.pop_front();
    }
}

void QuicStreamBuffers::drop(std::int64_t stream_id) {
    const auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    for (const auto& chunk : it->second.chunks) buffered_bytes_ -= chunk.size();
    streams_.erase(it);
}

}  // namespace wsbridge
