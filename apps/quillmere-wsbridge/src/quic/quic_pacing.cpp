#include "quic/quic_pacing.hpp"

#include <cstdint>

namespace wsbridge {

void pace_after_write(ngtcp2_conn* conn, ngtcp2_tstamp now) {
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(conn, &stat);
    if (stat.first_rtt_sample_ts == UINT64_MAX) return;
    ngtcp2_conn_update_pkt_tx_time(conn, now);
}

}  // namespace wsbridge
