/*
 * Reads a browser's SDP offer for a data channel and writes the bridge's answer. parse_offer()
 * first sorts the lines into a session section and one section per m= line, picks the first data
 * channel section, then lets read_offer() take each value from it, falling back to the session
 * where that is allowed. The sections hold views into the offer's text, while the SdpOffer that
 * comes out owns copies. build_answer() combines that offer's mid and bundling with the bridge's
 * own parameters. The first problem found ends either operation with an error.
 */
#include "webrtc/sdp.hpp"

#include "base/text_syntax.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <vector>

namespace wsbridge {

namespace {

constexpr std::string_view DATA_CHANNEL_PROTO = "UDP/DTLS/SCTP";
constexpr std::string_view DATA_CHANNEL_FORMAT = "webrtc-datachannel";
constexpr std::size_t MAX_MID_CHARS = 32;
// A host candidate of component 1 with the highest local preference:
// (126 << 24) | (65535 << 8) | (256 - 1), RFC 8445 §5.1.2.1.
constexpr std::uint32_t HOST_CANDIDATE_PRIORITY = 2130706431;

// Both views point into the offer's text, which must outlive them.
struct SdpAttribute {
    std::string_view name;
    std::string_view value;  // after the colon; empty for a flag such as a=ice-lite
};

struct Section {
    std::string_view media;  // the m= line's value; empty for the session
    std::vector<SdpAttribute> attributes;
};

struct Sections {
    Section session;
    std::vector<Section> media;
};

// Folds ASCII letters only, whatever the locale. The sizes are compared first because std::equal
// reads as many characters of b as a has.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

template <class Number>
std::optional<Number> parse_number(std::string_view text) {
    Number number{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be the number: "9x" stops early and is refused, as are an empty text, a
    // leading space or plus sign, and a value too large for the type, such as "70000" for a 16-bit
    // port.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return number;
}

// Cuts at the first colon only, since values have colons of their own: "fingerprint:sha-256 AB:CD"
// gives the name "fingerprint" and the value "sha-256 AB:CD".
SdpAttribute split_attribute(std::string_view value) {
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) return {value, {}};
    return {value.substr(0, colon), value.substr(colon + 1)};
}

// Sorts the lines into the session's and each m-section's attributes. Only
// the line shape is checked here; what the lines say is read later.
Result<Sections> split_sections(std::string_view text) {
    Sections sections;
    std::size_t number = 0;
    for (std::string_view line : split(text, '\n')) {
        ++number;
        // Lines ending in a bare line feed are accepted as well as CRLF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (number == 1 && line != "v=0") return ErrorChain("sdp does not start with v=0");
        if (line.empty()) continue;  // as after the last line ending
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
            return ErrorChain(fmt::format("sdp line {} is not type=value", number));
        const std::string_view value = line.substr(2);
        if (line[0] == 'm') {
            sections.media.push_back(Section{value, {}});
        } else if (line[0] == 'a') {
            // Attributes belong to the m= line before them; those ahead of the first m= line are
            // the session's. Other line types pass the shape check and are then ignored.
            Section& section = sections.media.empty() ? sections.session : sections.media.back();
            section.attributes.push_back(split_attribute(value));
        }
    }
    return sections;
}

// "application 9 UDP/DTLS/SCTP webrtc-datachannel"
bool is_data_channel(std::string_view media) {
    const auto fields = split(media, ' ');
    // The format may stand anywhere from the fourth field on. The field count is checked first,
    // which also lets is_rejected() index the port of a section that passed here.
    return fields.size() >= 4 && fields[0] == "application" && fields[2] == DATA_CHANNEL_PROTO &&
           std::find(fields.begin() + 3, fields.end(), DATA_CHANNEL_FORMAT) != fields.end();
}

// The m= line's port, "9" or "9/2": zero marks a section the offerer rejects.
bool is_rejected(std::string_view media) {
    const std::string_view port = split(split(media, ' ')[1], '/')[0];
    // "0" and "0/2" both give zero, and "9/2" gives 9, since the count after the slash is cut off
    // first.
    return parse_number<std::uint16_t>(port) == std::uint16_t{0};
}

// The first attribute of that name wins. A flag is found with an empty value, which differs from
// the nullopt of an absent one.
std::optional<std::string_view> find_in(const Section& section, std::string_view name) {
    for (const auto& attribute : section.attributes)
        if (attribute.name == name) return attribute.value;
    return std::nullopt;
}

// A media-level attribute wins over the session-level one.
std::optional<std::string_view> find_attribute(const Sections& sections, const Section& media, std::string_view name) {
    if (auto value = find_in(media, name)) return value;
    return find_in(sections.session, name);
}

Result<std::string_view> require_attribute(const Sections& sections, const Section& media, std::string_view name) {
    // A present but empty attribute passes here; for the ICE credentials the length check then
    // refuses it.
    if (auto value = find_attribute(sections, media, name)) return *value;
    return ErrorChain(fmt::format("no a={}", name));
}

// Takes both cases; -1 marks a character that is not a hex digit.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "AB:CD:...": 32 hex pairs and 31 colons.
Result<CertificateFingerprint> parse_fingerprint_hex(std::string_view hex) {
    CertificateFingerprint fingerprint{};
    const auto malformed = [&] { return ErrorChain(fmt::format("sha-256 fingerprint {:?} is not 32 hex pairs", hex)); };
    // 32 pairs of two characters and 31 colons make 95. With the length settled, the indexes in
    // the loop stay in range.
    if (hex.size() != fingerprint.size() * 3 - 1) return malformed();
    for (std::size_t i = 0; i < fingerprint.size(); ++i) {
        const int high = hex_digit(hex[3 * i]);
        const int low = hex_digit(hex[3 * i + 1]);
        // Pair i sits at 3i and 3i + 1 with its colon at 3i + 2. The last pair, i = 31, ends at
        // index 94 and has no colon, so the bound is tested before index 95 would be read.
        if (high < 0 || low < 0 || (i + 1 < fingerprint.size() && hex[3 * i + 2] != ':')) return malformed();
        // "4A" gives 4 and 10, so 4 << 4 | 10 = 74.
        fingerprint[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return fingerprint;
}

// RFC 8122 allows several a=fingerprint lines; the sha-256 one is read. The
// media section's lines stand in for the session's when it has any.
Result<CertificateFingerprint> read_fingerprint(const Sections& sections, const Section& media) {
    // One section is read and the two are not mixed: a media section with just a sha-1 line fails
    // even when the session has a sha-256 one.
    const Section& section = find_in(media, "fingerprint") ? media : sections.session;
    std::vector<std::string_view> other_hashes;  // to name one in the error
    for (const auto& attribute : section.attributes) {
        if (attribute.name != "fingerprint") continue;
        const auto space = attribute.value.find(' ');
        const std::string_view hash = attribute.value.substr(0, space);
        // The first sha-256 line decides, so a malformed one is an error even if another follows.
        // A line with no space after the hash name passes an empty text on, which is refused for
        // its length.
        if (equal_ignoring_case(hash, "sha-256"))
            return parse_fingerprint_hex(space == std::string_view::npos ? std::string_view{}
                                                                         : attribute.value.substr(space + 1));
        other_hashes.push_back(hash);
    }
    if (other_hashes.empty()) return ErrorChain("no a=fingerprint");
    return ErrorChain(fmt::format("a=fingerprint uses {:?}, not sha-256", other_hashes.front()));
}

Result<DtlsSetup> read_setup(const Sections& sections, const Section& media) {
    const auto setup = find_attribute(sections, media, "setup");
    // An absent attribute counts as active. Since the answer says passive, the browser has to be
    // able to take the active, connecting side.
    if (!setup || *setup == "active") return DtlsSetup::active;
    if (*setup == "actpass") return DtlsSetup::actpass;
    if (*setup == "passive")
        return ErrorChain("a=setup:passive leaves no DTLS role for the bridge, which answers passive");
    return ErrorChain(fmt::format("a=setup:{:?} is not actpass, active or passive", *setup));
}

// The mid goes back into the answer, so it is held to RFC 4566's token characters.
bool is_token(std::string_view text) {
    constexpr std::string_view OTHER_TOKEN_CHARS = "!#$%&'*+-.^_`{|}~";
    // Spaces and line endings are not among the characters, so a mid stays one word on one line of
    // the answer.
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               OTHER_TOKEN_CHARS.find(c) != std::string_view::npos;
    });
}

Result<std::string> read_mid(const Section& media) {
    const auto mid = find_in(media, "mid");
    // A missing mid is allowed and becomes an empty string, which build_answer() takes as a sign
    // to leave a=mid out. An a=mid with nothing after the colon is an error instead.
    if (!mid) return {boost::system::in_place_value, std::string()};
    if (mid->empty() || mid->size() > MAX_MID_CHARS || !is_token(*mid))
        return ErrorChain(fmt::format("a=mid:{:?} is not a token of 1 to {} characters", *mid, MAX_MID_CHARS));
    return {boost::system::in_place_value, std::string(*mid)};
}

// a=group:BUNDLE 0 1: whether the group names `mid`.
bool is_bundled(const Sections& sections, std::string_view mid) {
    // A section without a mid cannot be named by a group.
    if (mid.empty()) return false;
    for (const auto& attribute : sections.session.attributes) {
        if (attribute.name != "group") continue;
        const auto tokens = split(attribute.value, ' ');
        // The search starts after the first token, so a mid that happens to be "BUNDLE" does not
        // match the keyword. An offer may have several groups, and one match is enough.
        if (tokens[0] == "BUNDLE" && std::find(tokens.begin() + 1, tokens.end(), mid) != tokens.end()) return true;
    }
    return false;
}

template <class Number>
Result<Number> read_number(const Section& media, std::string_view name, Number absent) {
    // Looks in the media section alone, with no fallback to the session. The default covers an
    // absent attribute only; one that is present but malformed, zero or too large for Number is an
    // error.
    const auto text = find_in(media, name);
    if (!text) return absent;
    if (auto number = parse_number<Number>(*text); number && *number != 0) return *number;
    return ErrorChain(fmt::format("a={}:{:?} is not a positive number", name, *text));
}

Result<SdpOffer> read_offer(const Sections& sections, const Section& media) {
    SdpOffer offer;
    auto ufrag = require_attribute(sections, media, "ice-ufrag");
    if (!ufrag) return std::move(ufrag).error();
    auto pwd = require_attribute(sections, media, "ice-pwd");
    if (!pwd) return std::move(pwd).error();
    // The two are looked up separately, so one may come from the media section and the other from
    // the session; the pair is checked after that.
    if (auto ok = check_ice_credentials(*ufrag, *pwd); !ok) return std::move(ok).error();
    offer.ice = IceCredentials{std::string(*ufrag), std::string(*pwd)};

    auto fingerprint = read_fingerprint(sections, media);
    if (!fingerprint) return std::move(fingerprint).error();
    offer.fingerprint = *fingerprint;
    auto setup = read_setup(sections, media);
    if (!setup) return std::move(setup).error();
    offer.setup = *setup;
    auto mid = read_mid(media);
    if (!mid) return std::move(mid).error();
    offer.mid = std::move(*mid);
    // Needs offer.mid, so it follows read_mid().
    offer.bundled = is_bundled(sections, offer.mid);

    auto sctp_port = read_number<std::uint16_t>(media, "sctp-port", DEFAULT_SCTP_PORT);
    if (!sctp_port) return std::move(sctp_port).error();
    offer.sctp_port = *sctp_port;
    // RFC 8841 lets 0 mean "no limit"; read_number refuses it, so it is looked at first.
    if (find_in(media, "max-message-size") == std::string_view("0")) {
        offer.max_message_size = 0;
    } else {
        // An absent attribute also comes here, as an empty optional does not equal "0", and gets
        // the default. Only the exact text "0" means no limit; "00" is refused as zero.
        auto max_message_size = read_number<std::uint64_t>(media, "max-message-size", DEFAULT_MAX_MESSAGE_SIZE);
        if (!max_message_size) return std::move(max_message_size).error();
        offer.max_message_size = *max_message_size;
    }
    return offer;
}

template <class... Args>
void add_line(std::string& sdp, fmt::format_string<Args...> format, Args&&... args) {
    // The format string is checked against its arguments when compiling. Values go in unescaped,
    // so the callers pass checked or generated ones.
    fmt::format_to(std::back_inserter(sdp), format, std::forward<Args>(args)...);
    sdp += "\r\n";
}

Result<void> check_candidate(const SocketAddress& candidate) {
    const std::size_t address_bytes = candidate.ip.family == IpAddress::Family::v4 ? 4 : 16;
    const bool wildcard = std::all_of(candidate.ip.bytes.begin(), candidate.ip.bytes.begin() + address_bytes,
                                      [](std::uint8_t b) { return b == 0; });
    if (wildcard || candidate.port == 0)
        return ErrorChain(fmt::format("candidate {} is not an address a browser can reach", candidate));
    return {};
}

}  // namespace

Result<SdpOffer> parse_offer(std::string_view text) {
    // Comes before any splitting, so an oversized text costs no parsing. A text of exactly the
    // limit is accepted.
    if (text.size() > MAX_OFFER_BYTES)
        return ErrorChain(fmt::format("sdp offer of {} bytes exceeds {}", text.size(), MAX_OFFER_BYTES));
    auto sections = split_sections(text);
    if (!sections) return std::move(sections).error().context("malformed sdp offer");

    const auto media = std::find_if(sections->media.begin(), sections->media.end(),
                                    [](const Section& s) { return is_data_channel(s.media); });
    if (media == sections->media.end())
        return ErrorChain("sdp offer has no m=application section for UDP/DTLS/SCTP webrtc-datachannel");
    // The first matching section is the one judged: if it is rejected, a later data channel
    // section is not tried.
    if (is_rejected(media->media)) return ErrorChain("sdp offer's data channel section has port 0 (rejected)");

    auto offer = read_offer(*sections, *media);
    if (!offer) return std::move(offer).error().context("invalid sdp offer");
    return offer;
}

Result<std::string> build_answer(const SdpOffer& offer, const SdpAnswerParams& local) {
    // The local values are checked before anything is written, so a failure leaves no partial
    // answer.
    if (auto ok = check_ice_credentials(local.ice.ufrag, local.ice.pwd); !ok)
        return std::move(ok).error().context("cannot write the sdp answer");
    if (auto ok = check_candidate(local.candidate); !ok)
        return std::move(ok).error().context("cannot write the sdp answer");

    const auto& candidate = local.candidate;
    const std::string_view ip_version = candidate.ip.family == IpAddress::Family::v4 ? "IP4" : "IP6";
    std::string sdp;
    add_line(sdp, "v=0");
    add_line(sdp, "o=- {} 2 IN IP4 127.0.0.1", local.session_id);
    add_line(sdp, "s=-");
    add_line(sdp, "t=0 0");
    // Session-level lines must stand before the m= line. bundled implies a non-empty mid, so the
    // group names the same section as a=mid below.
    if (offer.bundled) add_line(sdp, "a=group:BUNDLE {}", offer.mid);
    add_line(sdp, "a=ice-lite");
    // The port here and in a=candidate is the same one. check_candidate() has ruled out zero,
    // which would mark the section as rejected.
    add_line(sdp, "m=application {} {} {}", candidate.port, DATA_CHANNEL_PROTO, DATA_CHANNEL_FORMAT);
    add_line(sdp, "c=IN {} {}", ip_version, candidate.ip);
    if (!offer.mid.empty()) add_line(sdp, "a=mid:{}", offer.mid);
    add_line(sdp, "a=ice-ufrag:{}", local.ice.ufrag);
    add_line(sdp, "a=ice-pwd:{}", local.ice.pwd);
    add_line(sdp, "a=fingerprint:sha-256 {}", format_fingerprint(local.fingerprint));
    // The bridge waits for the browser's ClientHello, for actpass and active offers alike.
    add_line(sdp, "a=setup:passive");
    // This is the port on the bridge's side; the one the browser offered is kept in
    // offer.sctp_port.
    add_line(sdp, "a=sctp-port:{}", DEFAULT_SCTP_PORT);
    add_line(sdp, "a=max-message-size:{}", local.max_message_size);
    add_line(sdp, "a=candidate:1 1 udp {} {} {} typ host", HOST_CANDIDATE_PRIORITY, candidate.ip, candidate.port);
    // The one candidate above is the full list, so the browser need not wait for more.
    add_line(sdp, "a=end-of-candidates");
    return {boost::system::in_place_value, std::move(sdp)};
}

Result<CertificateFingerprint> certificate_fingerprint(std::span<const std::uint8_t> der) {
    CertificateFingerprint fingerprint{};
    unsigned int size = 0;
    // The digest is written straight into the array, whose size must therefore be that of SHA-256;
    // the length reported back is compared with it.
    if (EVP_Digest(der.data(), der.size(), fingerprint.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != fingerprint.size())
        return ErrorChain("libcrypto could not compute SHA-256");
    return fingerprint;
}

std::string format_fingerprint(const CertificateFingerprint& fingerprint) {
    // The format applies to each byte, so 10 becomes "0A" and keeps its leading zero. The result
    // has the 95-character shape that parse_fingerprint_hex() reads.
    return fmt::format("{:02X}", fmt::join(fingerprint, ":"));
}

}  // namespace wsbridge
