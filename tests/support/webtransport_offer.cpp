#include "support/webtransport_offer.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace wsbridge::test {
namespace {

bool is_lower_hex(std::string_view text, std::size_t digits) {
    return text.size() == digits &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

Result<CertificateHash> read_hash(const boost::json::value& value) {
    const auto* text = value.if_string();
    if (!text || !is_lower_hex(*text, 64))
        return ErrorChain(fmt::format("certificateHash is not 64 lower-case hex digits: {}", boost::json::serialize(value)));
    CertificateHash hash{};
    for (std::size_t i = 0; i < hash.size(); ++i)
        hash[i] = static_cast<std::uint8_t>(hex_value((*text)[2 * i]) << 4 | hex_value((*text)[2 * i + 1]));
    return hash;
}

Result<WebTransportOffer> read_offer(const boost::json::object& object) {
    WebTransportOffer offer;
    const auto* port = object.if_contains("port");
    if (!port || !port->is_int64() || port->as_int64() < 1 || port->as_int64() > 65535)
        return ErrorChain(fmt::format("no port from 1 to 65535 in {}", boost::json::serialize(object)));
    offer.port = static_cast<std::uint16_t>(port->as_int64());
    const auto* token = object.if_contains("token");
    if (!token || !token->is_string() || !is_lower_hex(token->as_string(), 32))
        return ErrorChain(fmt::format("no token of 32 lower-case hex digits in {}", boost::json::serialize(object)));
    offer.token = std::string(token->as_string());
    if (const auto* hash = object.if_contains("certificateHash")) {
        auto read = read_hash(*hash);
        if (!read) return read.error();
        offer.certificate_hash = *read;
    }
    return offer;
}

}  // namespace

Result<WebTransportOffer> read_webtransport_offer(std::string_view reply) {
    boost::system::error_code error;
    const auto parsed = boost::json::parse(reply, error);
    if (error || !parsed.is_object())
        return ErrorChain(fmt::format("the handshake reply is no JSON object: {}", reply));
    const auto* offer = parsed.as_object().if_contains("webtransport");
    if (!offer)
        return ErrorChain(fmt::format(
            "the handshake reply has no \"webtransport\" object (is the bridge run with --webtransport?): {}", reply));
    if (!offer->is_object())
        return ErrorChain(fmt::format("the reply's \"webtransport\" is no object: {}", reply));
    auto read = read_offer(offer->as_object());
    if (!read) return read.error().context("read the reply's \"webtransport\" object");
    return read;
}

Result<WebTransportUdpOptions> session_options(const WebTransportOffer& offer, std::optional<CertificateHash> trusted) {
    if (!trusted) trusted = offer.certificate_hash;
    if (!trusted)
        return ErrorChain("the reply's \"webtransport\" object has no certificateHash (the bridge serves its "
                          "--tls-cert pair) and no certificate to trust was named");
    WebTransportUdpOptions options;
    options.server_port = offer.port;
    options.certificate_hash = *trusted;
    options.path = "/" + offer.token;
    return options;
}

}  // namespace wsbridge::test
