// Reads arbitrary bytes as the start of a connection with a PROXY protocol header and
// checks, beyond the sanitizers: a header's length lies within the bytes and the
// format's limit, and the header alone parses to the same header while shorter
// prefixes ask for more; a request for more asks for more than is there and never
// past the longest header; every error has a message. The same bytes, as the value
// of X-Forwarded-For and of Forwarded, are also given to forwarded_client, which must
// ignore them from an untrusted peer, and as a --trust-proxy range, which must write
// back to text that parses to the same range.
#include "controls/client_address.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

using wsbridge::ErrorChain;
using wsbridge::IpAddress;
using wsbridge::NeedMoreBytes;
using wsbridge::ProxyHeader;

namespace {

using Bytes = std::span<const std::uint8_t>;

[[noreturn]] void fail(std::string_view what, std::size_t size) {
    std::fprintf(stderr, "proxy_header_fuzz: %.*s (input of %zu bytes)\n", static_cast<int>(what.size()), what.data(),
                 size);
    std::abort();
}

// The longest header the input's first byte allows: v1 starts with 'P', v2 with CR.
std::size_t longest_header(Bytes data) {
    return !data.empty() && data[0] == 'P' ? wsbridge::PROXY_V1_MAX_BYTES : wsbridge::PROXY_V2_MAX_BYTES;
}

void check_need_more(const NeedMoreBytes& more, Bytes received, std::size_t limit, std::size_t input_size) {
    if (more.at_least <= received.size()) fail("asked for no more than it has", input_size);
    if (more.at_least > limit) fail("asked for more than the longest header", input_size);
}

void check_header(const ProxyHeader& header, Bytes data) {
    if (header.length < 15 || header.length > data.size()) fail("header length outside the input", data.size());
    if (header.length > longest_header(data)) fail("header longer than its format allows", data.size());

    const auto alone = wsbridge::parse_proxy_header(data.first(header.length));
    if (!std::holds_alternative<ProxyHeader>(alone) || !(std::get<ProxyHeader>(alone) == header))
        fail("the header alone parses differently", data.size());
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, header.length / 2, header.length - 1}) {
        const auto prefix = data.first(size);
        const auto result = wsbridge::parse_proxy_header(prefix);
        const auto* more = std::get_if<NeedMoreBytes>(&result);
        if (!more) fail("a prefix of a header did not ask for more", data.size());
        check_need_more(*more, prefix, header.length, data.size());
    }
}

void check_proxy_header(Bytes data) {
    const auto result = wsbridge::parse_proxy_header(data);
    if (const auto* header = std::get_if<ProxyHeader>(&result)) return check_header(*header, data);
    if (const auto* more = std::get_if<NeedMoreBytes>(&result))
        return check_need_more(*more, data, longest_header(data), data.size());
    if (std::get<ErrorChain>(result).message().empty()) fail("error without a message", data.size());
}

// The same text as X-Forwarded-For, then as Forwarded.
void check_forwarding_headers(std::string_view text) {
    using Lines = std::span<const std::string_view>;
    const auto proxies = wsbridge::TrustedProxies({*wsbridge::parse_cidr("10.0.0.0/8")});
    const std::string_view line[] = {text};
    const auto trusted_peer = IpAddress::v4({10, 0, 0, 1});
    const auto untrusted_peer = IpAddress::v4({192, 0, 2, 1});
    for (const auto& [xff, forwarded] : {std::pair<Lines, Lines>{line, {}}, std::pair<Lines, Lines>{{}, line}}) {
        (void)wsbridge::forwarded_client(trusted_peer, proxies, xff, forwarded);
        if (wsbridge::forwarded_client(untrusted_peer, proxies, xff, forwarded))
            fail("an untrusted peer's header was used", text.size());
    }
}

void check_trust_range(std::string_view text) {
    const auto range = wsbridge::parse_cidr(text);
    if (!range) {
        if (range.error().message().empty()) fail("range error without a message", text.size());
        return;
    }
    const auto again = wsbridge::parse_cidr(fmt::format("{}", *range));
    if (!again || !(*again == *range)) fail("a written range parses to another range", text.size());
    if (!range->contains(range->network)) fail("a range does not contain its own network", text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_proxy_header({data, size});
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_forwarding_headers(text);
    check_trust_range(text);
    return 0;
}
