#pragma once

// The data channel's vocabulary, shared by its layers and the I/O around them.

#include <array>
#include <cstdint>
#include <vector>

namespace wsbridge {

// The bytes of one datagram: a UDP datagram, or a packet one layer hands
// another to carry as one (an SCTP packet inside a DTLS record).
using Datagram = std::vector<std::uint8_t>;

// A SHA-256 certificate fingerprint, as a=fingerprint:sha-256 carries it.
using CertificateFingerprint = std::array<std::uint8_t, 32>;

}  // namespace wsbridge
