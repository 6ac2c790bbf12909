/*
 * Makes and checks ICE credentials, and turns a browser's connectivity check into an authenticated
 * STUN answer. No state is kept between calls: answer_binding_request() reads the session it is
 * given, stops at the first check that fails, and hands back the response bytes and the nomination
 * flag for the caller to act on. The local pwd keys both the check of the request and the
 * integrity of the response.
 */
#include "webrtc/ice_lite.hpp"

#include "webrtc/stun.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace wsbridge {

namespace {

// 64 characters, so a random byte's low six bits pick one without bias.
constexpr std::string_view ICE_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(ICE_CHARS.size() == 64);

constexpr std::size_t GENERATED_UFRAG_CHARS = 8;
// Also the size of the buffer in random_ice_chars(), so a longer credential needs this raised.
// Both counts must stay within the limits check_ice_credentials() applies.
constexpr std::size_t GENERATED_PWD_CHARS = 24;

bool is_ice_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

Result<void> check_ice_text(std::string_view name, std::string_view text, std::size_t min) {
    if (text.size() < min || text.size() > ICE_CREDENTIAL_MAX)
        return ErrorChain(
            fmt::format("ice-{} of {} characters (must be {} to {})", name, text.size(), min, ICE_CREDENTIAL_MAX));
    if (!is_ice_chars(text)) return ErrorChain(fmt::format("ice-{} has a character outside ALPHA DIGIT + /", name));
    return {};
}

Result<std::string> random_ice_chars(std::size_t count) {
    std::array<unsigned char, GENERATED_PWD_CHARS> random{};
    if (count > random.size() || RAND_bytes(random.data(), static_cast<int>(count)) != 1)
        return ErrorChain("libcrypto could not supply random bytes");
    std::string text(count, '\0');
    // Each character is reached by exactly four of the 256 byte values: 0xC5 & 0x3f is 5, which
    // picks 'F', as do 0x05, 0x45 and 0x85.
    for (std::size_t i = 0; i < count; ++i) text[i] = ICE_CHARS[random[i] & 0x3f];
    // ErrorChain is built from strings too, so the tag says that this one is the value.
    return {boost::system::in_place_value, std::move(text)};
}

// The browser puts the receiver's ufrag first: ours, then its own (RFC 8445 §7.2.2).
Result<void> check_username(const IceLiteSession& session, const stun::Message& request) {
    const stun::Attribute* attribute = request.find(stun::USERNAME);
    if (attribute == nullptr) return ErrorChain("Binding request has no USERNAME");
    const std::string_view username(reinterpret_cast<const char*>(attribute->value.data()), attribute->value.size());
    // With "abcd" ours and "wxyz" the browser's, only "abcd:wxyz" passes. A colon is not an
    // ice-char, so checked ufrags cannot be joined this way by two different pairs.
    const std::string expected = session.local.ufrag + ":" + session.remote_ufrag;
    if (username != expected)
        return ErrorChain(fmt::format("Binding request USERNAME {:?} is not {:?}", username, expected));
    return {};
}

}  // namespace

bool is_ice_chars(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_ice_char);
}

Result<void> check_ice_credentials(std::string_view ufrag, std::string_view pwd) {
    if (auto ok = check_ice_text("ufrag", ufrag, ICE_UFRAG_MIN); !ok) return ok;
    return check_ice_text("pwd", pwd, ICE_PWD_MIN);
}

Result<IceCredentials> generate_ice_credentials() {
    auto ufrag = random_ice_chars(GENERATED_UFRAG_CHARS);
    if (!ufrag) return std::move(ufrag).error().context("cannot generate an ice-ufrag");
    auto pwd = random_ice_chars(GENERATED_PWD_CHARS);
    if (!pwd) return std::move(pwd).error().context("cannot generate an ice-pwd");
    return IceCredentials{std::move(*ufrag), std::move(*pwd)};
}

// The cheap checks come first; the HMAC last, once the request names this session.
Result<BindingAnswer> answer_binding_request(const IceLiteSession& session, std::span<const std::uint8_t> datagram,
                                             const SocketAddress& source) {
    auto request = stun::parse_message(datagram);
    if (!request) return std::move(request).error().context("malformed stun message");
    if (request->type != stun::BINDING_REQUEST)
        return ErrorChain(fmt::format("stun message type {:#06x} is not a Binding request", request->type));
    // FINGERPRINT is a CRC and needs no key, so it can go before the checks that depend on the
    // session.
    if (auto ok = stun::verify_fingerprint(*request); !ok) return std::move(ok).error();
    if (auto ok = check_username(session, *request); !ok) return std::move(ok).error();
    if (auto ok = stun::verify_integrity(*request, session.local.pwd); !ok) return std::move(ok).error();

    auto response = stun::build_binding_success(request->transaction_id, source, session.local.pwd);
    if (!response) return std::move(response).error().context("cannot write the Binding response");
    BindingAnswer answer;
    answer.response = std::move(*response);
    // USE-CANDIDATE is a flag: its presence counts, and its value is not read.
    answer.use_candidate = request->find(stun::USE_CANDIDATE) != nullptr;
    return answer;
}

}  // namespace wsbridge
