#pragma once

#include <ngtcp2/ngtcp2.h>

// When ngtcp2 may send the next packet, set once a write's packets are out.
namespace wsbridge {

// Before the path has an RTT sample the library would space packets by its
// 333 ms initial RTT guess: after one full first datagram the next
// ack-eliciting packet (a client's Finished, the server's HANDSHAKE_DONE and
// its first replies) would wait about 26 ms, whatever the real RTT. So until
// a sample exists the bytes written are settled as if sent at the clock's
// origin: the send time derived from them has long passed, and they are not
// carried over to delay the first writes paced at the measured rate. The
// expiry then reports that passed send time as due: one handle_expiry()
// clears it.
void pace_after_write(ngtcp2_conn* conn, ngtcp2_tstamp now);

}  // namespace wsbridge
