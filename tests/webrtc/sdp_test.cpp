/*
 * Checks how an SDP offer from a browser is read and how the answer to it is written. Most offers
 * are the Chromium sample with edits made by replaced, without or padded_to, so a changed result
 * can be traced to the edit. The answer tests parse such an offer first and pass it to
 * build_answer together with the local values from bridge_side, then look at the text that comes
 * back. Refusals are compared by their full message, so rewording an error means changing the
 * tests as well.
 */
#include "webrtc/sdp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace wsbridge {
namespace {

using namespace std::string_literals;

// A data-channel-only offer as Chromium writes it once its candidates are
// gathered: the ICE and DTLS attributes in the m-section, BUNDLE at the top.
const std::string CHROMIUM_OFFER =
    "v=0\r\n"
    "o=- 4215775240449105457 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 46243 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 192.168.0.196\r\n"
    "a=candidate:1467250027 1 udp 2122260223 192.168.0.196 46243 typ host generation 0 network-id 1 "
    "network-cost 10\r\n"
    "a=candidate:842163049 1 udp 1686052607 198.51.100.20 46243 typ srflx raddr 192.168.0.196 rport 46243 "
    "generation 0 network-id 1 network-cost 10\r\n"
    "a=ice-ufrag:EsAw\r\n"
    "a=ice-pwd:bP+XJMM09aR8AiX1jdukzR6Y\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "D2:FA:0E:C3:22:59:5E:14:95:69:92:3D:13:B4:84:24:2C:C2:A2:C0:3E:FD:34:8E:5E:EA:6F:AF:52:CE:E6:0F\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// The same 32 bytes as the a=fingerprint line of CHROMIUM_OFFER; change one and the other has to
// follow.
const CertificateFingerprint CHROMIUM_FINGERPRINT{0xD2, 0xFA, 0x0E, 0xC3, 0x22, 0x59, 0x5E, 0x14, 0x95, 0x69, 0x92,
                                                  0x3D, 0x13, 0xB4, 0x84, 0x24, 0x2C, 0xC2, 0xA2, 0xC0, 0x3E, 0xFD,
                                                  0x34, 0x8E, 0x5E, 0xEA, 0x6F, 0xAF, 0x52, 0xCE, 0xE6, 0x0F};

// Firefox's shape: LF line endings and the fingerprint at session level.
const std::string FIREFOX_OFFER =
    "v=0\n"
    "o=mozilla...THIS_IS_SDPARTA-128.0 6218300766003451178 0 IN IP4 0.0.0.0\n"
    "s=-\n"
    "t=0 0\n"
    "a=fingerprint:sha-256 "
    "2A:63:91:7C:0B:55:D9:E6:1F:42:8A:3C:77:10:B4:E9:05:6D:C8:21:9F:3A:BE:44:70:12:DD:8B:6E:A5:C3:19\n"
    "a=group:BUNDLE 0\n"
    "a=ice-options:trickle\n"
    "a=msid-semantic:WMS *\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=sendrecv\n"
    "a=ice-pwd:d2b3c1f2e8a39b1c7f0e4d5a6b7c8d9e\n"
    "a=ice-ufrag:5f1c2a3b\n"
    "a=mid:0\n"
    "a=setup:actpass\n"
    "a=sctp-port:5000\n"
    "a=max-message-size:1073741823\n";

// The Chromium offer with the first occurrence of `from` replaced by `to`.
std::string replaced(std::string_view from, std::string_view to, std::string offer = CHROMIUM_OFFER) {
    // Passing an already edited offer as the third argument chains edits. A `from` that is not
    // found fails the test, since the parser would otherwise be run on an offer without the edit.
    const auto at = offer.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) offer.replace(at, from.size(), to);
    return offer;
}

// The Chromium offer without the line that starts with `prefix`.
std::string without(std::string_view prefix) {
    std::string offer = CHROMIUM_OFFER;
    // This finds the first occurrence anywhere, not just at the start of a line, so the prefix
    // should first occur at one, as `a=mid:` does.
    const auto at = offer.find(prefix);
    EXPECT_NE(at, std::string::npos) << prefix;
    // The count runs from the start of the line through its CRLF. For `a=mid:0` the CR is 7
    // characters on, so 7 + 2 = 9 characters go.
    if (at != std::string::npos) offer.erase(at, offer.find("\r\n", at) + 2 - at);
    return offer;
}

// The Chromium offer grown to exactly `size` bytes by one attribute line.
std::string padded_to(std::size_t size) {
    const std::string start = "a=x-padding:";
    // The 2 is the closing CRLF. `size` must be at least 14 more than the sample offer's length,
    // 12 for the attribute name and 2 for the line ending, because the unsigned subtraction would
    // wrap below that.
    const std::size_t filler = size - CHROMIUM_OFFER.size() - start.size() - 2;
    return CHROMIUM_OFFER + start + std::string(filler, 'p') + "\r\n";
}

TEST(ParseOffer, ReadsChromiumsOffer) {
    auto offer = parse_offer(CHROMIUM_OFFER);
    ASSERT_TRUE(offer) << fmt::format("{:#}", offer.error());
    EXPECT_EQ(offer->ice.ufrag, "EsAw");
    EXPECT_EQ(offer->ice.pwd, "bP+XJMM09aR8AiX1jdukzR6Y");
    EXPECT_EQ(offer->fingerprint, CHROMIUM_FINGERPRINT);
    EXPECT_EQ(offer->setup, DtlsSetup::actpass);
    EXPECT_EQ(offer->mid, "0");
    EXPECT_TRUE(offer->bundled);
    EXPECT_EQ(offer->sctp_port, 5000);
    EXPECT_EQ(offer->max_message_size, 262144u);
}

TEST(ParseOffer, ReadsFirefoxsOfferWithSessionLevelFingerprintAndLfEndings) {
    // This sample also puts ice-pwd before ice-ufrag and setup after mid, the reverse of
    // Chromium's order, so the parser can't depend on the order of attributes.
    auto offer = parse_offer(FIREFOX_OFFER);
    ASSERT_TRUE(offer) << fmt::format("{:#}", offer.error());
    EXPECT_EQ(offer->ice.ufrag, "5f1c2a3b");
    EXPECT_EQ(offer->ice.pwd, "d2b3c1f2e8a39b1c7f0e4d5a6b7c8d9e");
    EXPECT_EQ(format_fingerprint(offer->fingerprint),
              "2A:63:91:7C:0B:55:D9:E6:1F:42:8A:3C:77:10:B4:E9:05:6D:C8:21:9F:3A:BE:44:70:12:DD:8B:6E:A5:C3:19");
    EXPECT_EQ(offer->mid, "0");
    EXPECT_TRUE(offer->bundled);
    EXPECT_EQ(offer->max_message_size, 1073741823u);
}

TEST(ParseOffer, PrefersMediaLevelAttributesToSessionLevelOnes) {
    // The edit adds a second ufrag, password, fingerprint and setup above the m= line, which makes
    // them session-level. Each is well formed and differs from the media-level one, so taking the
    // wrong value shows up as a mismatch below and not as a parse error.
    const std::string offer_text =
        replaced("a=group:BUNDLE 0\r\n",
                 "a=group:BUNDLE 0\r\na=ice-ufrag:sess\r\na=ice-pwd:sessionpasswordsessionpw\r\n"
                 "a=fingerprint:sha-256 "
                 "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00\r\n"
                 "a=setup:active\r\n");
    auto offer = parse_offer(offer_text);
    ASSERT_TRUE(offer) << fmt::format("{:#}", offer.error());
    EXPECT_EQ(offer->ice.ufrag, "EsAw");
    EXPECT_EQ(offer->ice.pwd, "bP+XJMM09aR8AiX1jdukzR6Y");
    EXPECT_EQ(offer->fingerprint, CHROMIUM_FINGERPRINT);
    EXPECT_EQ(offer->setup, DtlsSetup::actpass);
}

// With audio first, the data channel is the second m-section, mid 1; the
// audio section's attributes are not the data channel's.
TEST(ParseOffer, FindsTheDataChannelBehindAnAudioSection) {
    // A section with its own ufrag and password, so a parser that mixed up the sections would find
    // usable but wrong credentials here.
    const std::string audio =
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:Aud1\r\n"
        "a=ice-pwd:audiopasswordaudiopassw\r\n"
        "a=mid:0\r\n"
        "a=rtpmap:111 opus/48000/2\r\n";
    std::string with_audio = replaced("a=group:BUNDLE 0", "a=group:BUNDLE 0 1");
    with_audio = replaced("m=application", audio + "m=application", with_audio);
    with_audio = replaced("a=mid:0", "a=mid:1", with_audio);
    with_audio = replaced("a=mid:0", "a=mid:1", with_audio);  // the first now is the audio section's

    auto offer = parse_offer(with_audio);
    ASSERT_TRUE(offer) << fmt::format("{:#}", offer.error());
    EXPECT_EQ(offer->mid, "1");
    EXPECT_TRUE(offer->bundled);
    EXPECT_EQ(offer->ice.ufrag, "EsAw");

    // Only the data channel's ufrag is removed. The audio section still has Aud1, and the error
    // shows that it isn't borrowed.
    auto missing_ufrag = parse_offer(replaced("a=ice-ufrag:EsAw\r\n", "", with_audio));
    ASSERT_FALSE(missing_ufrag);
    EXPECT_EQ(fmt::format("{:#}", missing_ufrag.error()), "invalid sdp offer: no a=ice-ufrag");
}

TEST(ParseOffer, FillsInWhatAnOfferLeavesOut) {
    // Each call removes one more line from the result of the one before. The offer that is left
    // still has its ICE credentials and fingerprint, which have no default.
    std::string bare = without("a=setup:");
    bare = replaced("a=sctp-port:5000\r\n", "", bare);
    bare = replaced("a=max-message-size:262144\r\n", "", bare);
    bare = replaced("a=mid:0\r\n", "", bare);
    auto offer = parse_offer(bare);
    ASSERT_TRUE(offer) << fmt::format("{:#}", offer.error());
    // Without a=setup the offerer counts as active, which leaves the passive role the bridge
    // answers with.
    EXPECT_EQ(offer->setup, DtlsSetup::active);
    EXPECT_EQ(offer->sctp_port, DEFAULT_SCTP_PORT);
    EXPECT_EQ(offer->max_message_size, DEFAULT_MAX_MESSAGE_SIZE);
    EXPECT_EQ(offer->mid, "");
    EXPECT_FALSE(offer->bundled);  // BUNDLE names mid 0, which no section has now

    auto no_limit = parse_offer(replaced("a=max-message-size:262144", "a=max-message-size:0"));
    ASSERT_TRUE(no_limit) << fmt::format("{:#}", no_limit.error());
    EXPECT_EQ(no_limit->max_message_size, 0u);  // RFC 8841: no limit

    auto upper_case_hash = parse_offer(replaced("a=fingerprint:sha-256", "a=fingerprint:SHA-256"));
    ASSERT_TRUE(upper_case_hash) << fmt::format("{:#}", upper_case_hash.error());
    EXPECT_EQ(upper_case_hash->fingerprint, CHROMIUM_FINGERPRINT);

    // The sha-1 line comes before the sha-256 one, so the parser has to go past a hash it doesn't
    // use instead of stopping at the first. With sha-1 alone the offer is refused, as the next
    // test shows.
    auto two_hashes =
        parse_offer(replaced("a=fingerprint:",
                             "a=fingerprint:sha-1 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB\r\n"
                             "a=fingerprint:"));
    ASSERT_TRUE(two_hashes) << fmt::format("{:#}", two_hashes.error());
    EXPECT_EQ(two_hashes->fingerprint, CHROMIUM_FINGERPRINT);

    // Exactly at the limit still parses; the next test has one byte more refused.
    EXPECT_TRUE(parse_offer(padded_to(MAX_OFFER_BYTES)));
}

TEST(ParseOffer, RejectsOffersTheBridgeCannotAnswer) {
    // `offer` and `message` own their text because many are put together at run time; `name`
    // points at a literal in each row.
    struct Case {
        std::string_view name;
        std::string offer;
        std::string message;
    };
    // The first 31 of the sample's 32 pairs. Rows append `:0F` to get the full fingerprint, leave
    // it off to be one pair short, or use substr(8) to keep all but the leading `D2:FA:0E`.
    const std::string short_fingerprint =
        "D2:FA:0E:C3:22:59:5E:14:95:69:92:3D:13:B4:84:24:2C:C2:A2:C0:3E:FD:34:8E:5E:EA:6F:AF:52:CE:E6";
    const Case cases[] = {
        {"empty", "", "malformed sdp offer: sdp does not start with v=0"},
        {"not SDP", "GET / HTTP/1.1\r\n", "malformed sdp offer: sdp does not start with v=0"},
        {"a line without type=value", replaced("s=-\r\n", "s=-\r\ngarbage\r\n"),
         "malformed sdp offer: sdp line 4 is not type=value"},
        {"over the size cap", padded_to(MAX_OFFER_BYTES + 1), "sdp offer of 16385 bytes exceeds 16384"},
        {"no application section",
         replaced("m=application 46243 UDP/DTLS/SCTP webrtc-datachannel", "m=audio 46243 UDP/TLS/RTP/SAVPF 111"),
         "sdp offer has no m=application section for UDP/DTLS/SCTP webrtc-datachannel"},
        {"the pre-2019 SCTP line", replaced("UDP/DTLS/SCTP webrtc-datachannel", "DTLS/SCTP 5000"),
         "sdp offer has no m=application section for UDP/DTLS/SCTP webrtc-datachannel"},
        {"data channel rejected", replaced("m=application 46243", "m=application 0"),
         "sdp offer's data channel section has port 0 (rejected)"},
        {"no ice-ufrag", without("a=ice-ufrag:"), "invalid sdp offer: no a=ice-ufrag"},
        {"no ice-pwd", without("a=ice-pwd:"), "invalid sdp offer: no a=ice-pwd"},
        {"short ice-pwd", replaced("a=ice-pwd:bP+XJMM09aR8AiX1jdukzR6Y", "a=ice-pwd:bP+XJMM09aR8AiX1jdukz"),
         "invalid sdp offer: ice-pwd of 21 characters (must be 22 to 256)"},
        {"ice-ufrag with a colon", replaced("a=ice-ufrag:EsAw", "a=ice-ufrag:Es:Aw"),
         "invalid sdp offer: ice-ufrag has a character outside ALPHA DIGIT + /"},
        {"no fingerprint", without("a=fingerprint:"), "invalid sdp offer: no a=fingerprint"},
        {"sha-1 fingerprint only",
         replaced("a=fingerprint:sha-256 " + short_fingerprint + ":0F",
                  "a=fingerprint:sha-1 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB"),
         R"(invalid sdp offer: a=fingerprint uses "sha-1", not sha-256)"},
        {"31-byte fingerprint", replaced(short_fingerprint + ":0F", short_fingerprint),
         "invalid sdp offer: sha-256 fingerprint \"" + short_fingerprint + "\" is not 32 hex pairs"},
        {"fingerprint with a non-hex digit", replaced("D2:FA:0E", "D2:FA:0G"),
         "invalid sdp offer: sha-256 fingerprint \"D2:FA:0G" + short_fingerprint.substr(8) +
             ":0F\" is not 32 hex pairs"},
        {"fingerprint without a value",
         replaced("a=fingerprint:sha-256 " + short_fingerprint + ":0F", "a=fingerprint:sha-256"),
         "invalid sdp offer: sha-256 fingerprint \"\" is not 32 hex pairs"},
        {"setup passive", replaced("a=setup:actpass", "a=setup:passive"),
         "invalid sdp offer: a=setup:passive leaves no DTLS role for the bridge, which answers passive"},
        {"setup holdconn", replaced("a=setup:actpass", "a=setup:holdconn"),
         R"(invalid sdp offer: a=setup:"holdconn" is not actpass, active or passive)"},
        {"mid with a space", replaced("a=mid:0", "a=mid:0 1"),
         R"(invalid sdp offer: a=mid:"0 1" is not a token of 1 to 32 characters)"},
        {"sctp-port not a number", replaced("a=sctp-port:5000", "a=sctp-port:abc"),
         R"(invalid sdp offer: a=sctp-port:"abc" is not a positive number)"},
        {"sctp-port out of range", replaced("a=sctp-port:5000", "a=sctp-port:70000"),
         R"(invalid sdp offer: a=sctp-port:"70000" is not a positive number)"},
        {"negative max-message-size", replaced("a=max-message-size:262144", "a=max-message-size:-1"),
         R"(invalid sdp offer: a=max-message-size:"-1" is not a positive number)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto offer = parse_offer(c.offer);
        ASSERT_FALSE(offer);
        EXPECT_EQ(fmt::format("{:#}", offer.error()), c.message);
    }
}

CertificateFingerprint counting_fingerprint() {
    CertificateFingerprint fingerprint{};
    // Bytes 0 to 31 in order give `00:01:` up to `1E:1F` as text, so a byte that is swapped,
    // dropped or written without its leading zero is visible in the answer.
    for (std::size_t i = 0; i < fingerprint.size(); ++i) fingerprint[i] = static_cast<std::uint8_t>(i);
    return fingerprint;
}

SdpAnswerParams bridge_side(SocketAddress candidate) {
    SdpAnswerParams local;
    local.ice = IceCredentials{"brdgUfrg", "bridgepasswordbridgepass"};
    local.fingerprint = counting_fingerprint();
    local.candidate = candidate;
    local.max_message_size = 262144;
    // Appears in the answer as the first number of the o= line.
    local.session_id = 7;
    return local;
}

// Both addresses come from ranges set aside for documentation. The long run of zeros in the IPv6
// one exercises the shortened text form.
const SocketAddress BRIDGE_V4{IpAddress::v4({203, 0, 113, 7}), 3478};
const SocketAddress BRIDGE_V6{IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05}), 3478};

std::vector<std::string> lines_of(const std::string& sdp) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // For `v=0` and `s=-`, each with a CRLF, the ends are at 3 and 8 and `start` finishes at 10,
    // the size of the text. Text after the last CRLF is not returned as a line, but it makes the
    // check after the loop fail.
    for (auto end = sdp.find("\r\n"); end != std::string::npos; end = sdp.find("\r\n", start)) {
        lines.push_back(sdp.substr(start, end - start));
        start = end + 2;
    }
    EXPECT_EQ(start, sdp.size()) << "the answer ends with CRLF";
    return lines;
}

TEST(BuildAnswer, AnswersChromiumsOfferAsAnIceLitePassiveEndpoint) {
    auto offer = parse_offer(CHROMIUM_OFFER);
    ASSERT_TRUE(offer);
    auto answer = build_answer(*offer, bridge_side(BRIDGE_V4));
    ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
    // The whole answer, order included. The m= line takes the port of the bridge's candidate,
    // 3478, and not the offer's 46243; mid and the BUNDLE group repeat what the offer had. The
    // offer's actpass leaves the choice of role to the answerer, here passive.
    const std::vector<std::string> expected = {
        "v=0",
        "o=- 7 2 IN IP4 127.0.0.1",
        "s=-",
        "t=0 0",
        "a=group:BUNDLE 0",
        "a=ice-lite",
        "m=application 3478 UDP/DTLS/SCTP webrtc-datachannel",
        "c=IN IP4 203.0.113.7",
        "a=mid:0",
        "a=ice-ufrag:brdgUfrg",
        "a=ice-pwd:bridgepasswordbridgepass",
        "a=fingerprint:sha-256 "
        "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F",
        "a=setup:passive",
        "a=sctp-port:5000",
        "a=max-message-size:262144",
        "a=candidate:1 1 udp 2130706431 203.0.113.7 3478 typ host",
        "a=end-of-candidates",
    };
    EXPECT_EQ(lines_of(*answer), expected);
    EXPECT_EQ(answer->find("\n"), answer->find("\r\n") + 1);  // no bare LF
    EXPECT_EQ(std::count(answer->begin(), answer->end(), '\n'), std::count(answer->begin(), answer->end(), '\r'));
}

TEST(BuildAnswer, WritesAnIpv6Candidate) {
    auto offer = parse_offer(CHROMIUM_OFFER);
    ASSERT_TRUE(offer);
    auto answer = build_answer(*offer, bridge_side(BRIDGE_V6));
    ASSERT_TRUE(answer) << fmt::format("{:#}", answer.error());
    // Order is covered by the IPv4 test, so this one just looks for the lines that carry the
    // candidate's address or port. The c= line switches to IP6, and the address is written without
    // brackets.
    const auto lines = lines_of(*answer);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "c=IN IP6 2001:db8::5"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "a=candidate:1 1 udp 2130706431 2001:db8::5 3478 typ host"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "m=application 3478 UDP/DTLS/SCTP webrtc-datachannel"),
              lines.end());
}

TEST(BuildAnswer, LeavesOutMidAndBundleWhenTheOfferHasNoMid) {
    // The offer's a=group line stays and still names mid 0, but with no section of that mid there
    // is nothing to bundle, and the answer drops both.
    auto offer = parse_offer(without("a=mid:"));
    ASSERT_TRUE(offer);
    auto answer = build_answer(*offer, bridge_side(BRIDGE_V4));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->find("a=mid"), std::string::npos);
    EXPECT_EQ(answer->find("a=group"), std::string::npos);
}

TEST(BuildAnswer, RefusesACandidateNoBrowserCanReachAndBadCredentials) {
    auto offer = parse_offer(CHROMIUM_OFFER);
    ASSERT_TRUE(offer);
    struct Case {
        SdpAnswerParams local;
        std::string_view message;
    };
    // The candidate here is a good one, so the 8-character password is the only reason to refuse.
    SdpAnswerParams short_pwd = bridge_side(BRIDGE_V4);
    short_pwd.ice.pwd = "tooshort";
    // The unspecified address of either family, and port 0 with an otherwise good address.
    const Case cases[] = {
        {bridge_side({IpAddress::v4({0, 0, 0, 0}), 3478}),
         "cannot write the sdp answer: candidate 0.0.0.0:3478 is not an address a browser can reach"},
        {bridge_side({IpAddress::v6({}), 3478}),
         "cannot write the sdp answer: candidate [::]:3478 is not an address a browser can reach"},
        {bridge_side({IpAddress::v4({203, 0, 113, 7}), 0}),
         "cannot write the sdp answer: candidate 203.0.113.7:0 is not an address a browser can reach"},
        {short_pwd, "cannot write the sdp answer: ice-pwd of 8 characters (must be 22 to 256)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto answer = build_answer(*offer, c.local);
        ASSERT_FALSE(answer);
        EXPECT_EQ(fmt::format("{:#}", answer.error()), c.message);
    }
}

TEST(CertificateFingerprint, IsTheSha256OfTheDerBytes) {
    const std::string_view abc = "abc";
    // `abc` is not a certificate, so the bytes are hashed as they come, without being parsed as
    // DER. The cast is needed because a string_view holds char and the function takes bytes.
    auto fingerprint =
        certificate_fingerprint(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
    ASSERT_TRUE(fingerprint);
    // FIPS 180-2's SHA-256("abc").
    EXPECT_EQ(format_fingerprint(*fingerprint),
              "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");
}

}  // namespace
}  // namespace wsbridge
