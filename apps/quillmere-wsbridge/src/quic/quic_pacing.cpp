#include "quic/quic_pacing.hpp"

#include <cstdint>

namespace wsbridge {
namespace {

// Timestamps are the steady clock's nanoseconds, never near its origin once
// a connection exists (the machine has been up for more than the few tens
// of milliseconds a first flight's interval comes to).
constexpr ngtcp2_tstamp CLOCK_ORIGIN = 0;

bool has_rtt_sample(ngtcp2_conn* conn) {
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(conn, &stat);
    return stat.first_rtt_sample_ts != UINT64_MAX;
}

}  // namespace

void pace_after_write(ngtcp2_conn* conn, ngtcp2_tstamp now) {
    ngtcp2_conn_update_pkt_tx_time(conn, has_rtt_sample(conn) ? now : CLOCK_ORIGIN);
}

}  // namespace wsbridge
