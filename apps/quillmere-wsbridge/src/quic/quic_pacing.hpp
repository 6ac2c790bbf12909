#pragma once

#include <ngtcp2/ngtcp2.h>

// When ngtcp2 may send the next packet, set once a write's packets are out.
namespace wsbridge {

// Until the path has an RTT sample the next send time is left alone: the
// library would space packets by its 333 ms initial RTT guess, which after
// one full first datagram holds the next ack-eliciting packet about 26 ms
// (a client's Finished, the server's HANDSHAKE_DONE and its first replies)
// whatever the real RTT. The bytes written meanwhile stay counted and are
// paced at the first rate measured.
void pace_after_write(ngtcp2_conn* conn, ngtcp2_tstamp now);

}  // namespace wsbridge
