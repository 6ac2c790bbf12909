/*
 * Turns an H3Error into text for humans and adds steps to its message without touching the code
 * sent to the peer. describe() builds on code_name(), and the throwing hook builds on describe(),
 * so a change in either name or layout reaches all their readers.
 */
#include "webtransport/h3_error.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace wsbridge::h3 {

std::string_view code_name(H3Code code) {
    switch (code) {
        case H3Code::no_error: return "H3_NO_ERROR";
        case H3Code::general_protocol_error: return "H3_GENERAL_PROTOCOL_ERROR";
        case H3Code::internal_error: return "H3_INTERNAL_ERROR";
        case H3Code::stream_creation_error: return "H3_STREAM_CREATION_ERROR";
        case H3Code::closed_critical_stream: return "H3_CLOSED_CRITICAL_STREAM";
        case H3Code::frame_unexpected: return "H3_FRAME_UNEXPECTED";
        case H3Code::frame_error: return "H3_FRAME_ERROR";
        case H3Code::excessive_load: return "H3_EXCESSIVE_LOAD";
        case H3Code::id_error: return "H3_ID_ERROR";
        case H3Code::settings_error: return "H3_SETTINGS_ERROR";
        case H3Code::missing_settings: return "H3_MISSING_SETTINGS";
        case H3Code::request_rejected: return "H3_REQUEST_REJECTED";
        case H3Code::request_cancelled: return "H3_REQUEST_CANCELLED";
        case H3Code::request_incomplete: return "H3_REQUEST_INCOMPLETE";
        case H3Code::message_error: return "H3_MESSAGE_ERROR";
        case H3Code::connect_error: return "H3_CONNECT_ERROR";
        case H3Code::version_fallback: return "H3_VERSION_FALLBACK";
        case H3Code::qpack_decompression_failed: return "QPACK_DECOMPRESSION_FAILED";
        case H3Code::qpack_encoder_stream_error: return "QPACK_ENCODER_STREAM_ERROR";
        case H3Code::qpack_decoder_stream_error: return "QPACK_DECODER_STREAM_ERROR";
        case H3Code::datagram_error: return "H3_DATAGRAM_ERROR";
    }
    // Reached for a value outside the enumerators, such as one cast from a number. With no default
    // label above, a compiler can warn when a new enumerator has no case.
    return "H3_UNKNOWN_ERROR";
}

std::string H3Error::describe() const {
    return fmt::format("{}: {}", code_name(code), error.alternate());
}

// Leaves this error as it is and returns a new one; a frame_error stays a frame_error however many
// steps are added.
H3Error H3Error::context(std::string step) const {
    return H3Error(code, error.context(std::move(step)));
}

// Boost.System's result finds this by argument-dependent lookup when value() meets an error. The
// source location is ignored, so the exception carries just the text.
void throw_exception_from_error(const H3Error& error, const boost::source_location&) {
    throw std::runtime_error(error.describe());
}

}  // namespace wsbridge::h3
