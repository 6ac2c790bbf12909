#pragma once

#include "base/error.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

// The HTTP/3 and QPACK error codes (RFC 9114 §8.1, RFC 9204 §6) and an error
// value carrying one of them, so that whoever ends the stream or the
// connection knows which code to send.
namespace wsbridge::h3 {

enum class H3Code : std::uint64_t {
    no_error = 0x100,
    general_protocol_error = 0x101,
    internal_error = 0x102,
    stream_creation_error = 0x103,
    closed_critical_stream = 0x104,
    frame_unexpected = 0x105,
    frame_error = 0x106,
    excessive_load = 0x107,
    id_error = 0x108,
    settings_error = 0x109,
    missing_settings = 0x10a,
    request_rejected = 0x10b,
    request_cancelled = 0x10c,
    request_incomplete = 0x10d,
    message_error = 0x10e,
    connect_error = 0x10f,
    version_fallback = 0x110,
    qpack_decompression_failed = 0x200,
    qpack_encoder_stream_error = 0x201,
    qpack_decoder_stream_error = 0x202,
    datagram_error = 0x33,  // RFC 9297 §2.1
};

// "H3_FRAME_ERROR", "QPACK_DECOMPRESSION_FAILED", ...
std::string_view code_name(H3Code code);

// A protocol failure: the code to close (or reset) with, and why.
struct H3Error {
    H3Code code = H3Code::internal_error;
    ErrorChain error;

    H3Error() = default;  // H3Result<T>::error() needs it
    H3Error(H3Code code_, std::string message) : code(code_), error(std::move(message)) {}
    H3Error(H3Code code_, ErrorChain error_) : code(code_), error(std::move(error_)) {}

    // "H3_FRAME_ERROR: {every message of the chain}".
    std::string describe() const;
    // The same code, with a step naming where it happened.
    [[nodiscard]] H3Error context(std::string step) const;
};

template <class T>
using H3Result = boost::system::result<T, H3Error>;

// Lets H3Result<T>::value() throw; the code base itself never relies on it.
[[noreturn]] void throw_exception_from_error(const H3Error& error, const boost::source_location& loc);

}  // namespace wsbridge::h3
