#include "io/proxy_header_reader.hpp"

#include "controls/client_address.hpp"

#include <span>
#include <variant>
#include <vector>

namespace wsbridge {

net::awaitable<Result<ProxiedStart>> read_proxy_header(TcpStream& tcp) {
    std::vector<std::uint8_t> received;
    for (;;) {
        auto parsed = parse_proxy_header(received);
        if (auto* error = std::get_if<ErrorChain>(&parsed)) co_return *error;
        if (auto* header = std::get_if<ProxyHeader>(&parsed)) {
            auto rest = std::span(received).subspan(header->length);
            co_return ProxiedStart{header->source, std::string(rest.begin(), rest.end())};
        }
        // Read no further than the header may reach, so nothing of the
        // request is taken that the header turns out not to need.
        const auto have = received.size();
        received.resize(std::get<NeedMoreBytes>(parsed).at_least);
        auto [ec, n] = co_await tcp.async_read_some(net::buffer(received.data() + have, received.size() - have),
                                                    use_nothrow);
        received.resize(have + n);
        if (ec) co_return ErrorChain::from(ec);
    }
}

}  // namespace wsbridge
