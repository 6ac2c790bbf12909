/*
 * Draws the random session tokens, reads them back from the text a client sends, and hashes them
 * for the map in SessionTokens.
 */
#include "io/webtransport/session_tokens.hpp"

#include <openssl/rand.h>

#include <cstring>

namespace wsbridge {

namespace {

std::optional<std::uint8_t> lower_hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return std::nullopt;
}

}  // namespace

Result<SessionToken> draw_session_token() {
    SessionToken token{};
    if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1)
        return ErrorChain("draw a webtransport session token: the random source failed");
    return token;
}

std::optional<SessionToken> parse_session_token(std::string_view text) {
    SessionToken token{};
    // Checked first, so that the loop's indexes stay inside the text.
    if (text.size() != 2 * token.size()) return std::nullopt;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const auto high = lower_hex_digit(text[2 * i]);
        const auto low = lower_hex_digit(text[2 * i + 1]);
        if (!high || !low) return std::nullopt;
        // The first digit is the high half: "3f" gives 3 << 4 | 15, which is 63.
        token[i] = static_cast<std::uint8_t>(*high << 4 | *low);
    }
    return token;
}

std::size_t SessionTokenHash::operator()(const SessionToken& token) const noexcept {
    std::size_t hash = 0;
    // Copied as bytes, since the array need not be aligned for a size_t.
    std::memcpy(&hash, token.data(), sizeof hash);
    return hash;
}

}  // namespace wsbridge
