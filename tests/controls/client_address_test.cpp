/*
 * Tests how the bridge learns a client's address when proxies stand in front of it. parse_cidr
 * builds the ranges held by TrustedProxies, and forwarded_client consults those ranges while it
 * walks the forwarding headers from the peer outwards. parse_proxy_header works on raw bytes
 * instead and answers with a finished header, a request for more bytes or an error. The helpers at
 * the top turn readable text into addresses, ranges and byte vectors, and turn each parse result
 * back into one line, so that the tests can be tables of input and expected text.
 */
#include "controls/client_address.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wsbridge {
namespace {

using namespace std::string_view_literals;
using Bytes = std::vector<std::uint8_t>;

// An address from its text: "192.0.2.7", "2001:db8::1", "fe80::1%2".
IpAddress ip(std::string_view text) {
    // The parser used below wants an address with a port, so a dummy port 0 is added. A colon in
    // the text marks IPv6, which needs brackets: "fe80::1%2" becomes "[fe80::1%2]:0".
    const bool v6 = text.find(':') != std::string_view::npos;
    auto address = parse_socket_address(v6 ? fmt::format("[{}]:0", text) : fmt::format("{}:0", text));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one. A bad text is reported and a default address stands in for
    // it.
    EXPECT_TRUE(address) << text;
    return address ? address->ip : IpAddress{};
}

// A range that does not parse is reported as a failure and left out, so the test goes on with the
// remaining ranges.
TrustedProxies trusting(const std::vector<std::string_view>& texts) {
    std::vector<Cidr> ranges;
    for (auto text : texts) {
        auto range = parse_cidr(text);
        EXPECT_TRUE(range) << text;
        if (range) ranges.push_back(*range);
    }
    return TrustedProxies(std::move(ranges));
}

// Copies by length and not up to a terminator, so zero bytes inside the text survive.
Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The head is taken by value, so shared constants such as TCP4_ADDRESSES can be extended without
// being altered.
Bytes concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// What parse_proxy_header made of the bytes, in one line a table can hold.
std::string outcome(std::span<const std::uint8_t> received) {
    const auto result = parse_proxy_header(received);
    if (const auto* header = std::get_if<ProxyHeader>(&result)) {
        if (!header->source) return fmt::format("{} bytes, no source", header->length);
        return fmt::format("{} bytes from {}", header->length, *header->source);
    }
    if (const auto* more = std::get_if<NeedMoreBytes>(&result)) return fmt::format("need {}", more->at_least);
    // With the other two alternatives ruled out, an error is what remains; std::get would throw if
    // the variant held anything else.
    return fmt::format("error: {:#}", std::get<ErrorChain>(result));
}

// Every prefix shorter than the header asks for more, never for more than the
// header holds and always for more than it has; the whole header then parses.
void expect_each_prefix_needs_more(const Bytes& header) {
    // Starts at 0, so empty input is covered too, and stops one byte short of the complete header.
    for (std::size_t size = 0; size < header.size(); ++size) {
        SCOPED_TRACE(size);
        const auto result = parse_proxy_header(std::span(header).first(size));
        const auto* more = std::get_if<NeedMoreBytes>(&result);
        // A fatal failure leaves only this helper; the calling test carries on with its next
        // header.
        ASSERT_NE(more, nullptr) << outcome(std::span(header).first(size));
        // The two bounds serve a reader that fetches what it is told to. Asking for more than it
        // has makes each read advance, and asking for no more than the header keeps it from
        // waiting for, or taking, bytes that belong to the payload.
        EXPECT_GT(more->at_least, size);
        EXPECT_LE(more->at_least, header.size());
    }
    const auto whole = parse_proxy_header(header);
    ASSERT_TRUE(std::holds_alternative<ProxyHeader>(whole)) << outcome(header);
    EXPECT_EQ(std::get<ProxyHeader>(whole).length, header.size());
}

// ---------------------------------------------------------------------------
// --trust-proxy ranges

TEST(ParseCidr, ReadsRangesAndBareAddresses) {
    struct Case {
        std::string_view input;
        std::string_view range;
    };
    // The last row is derived: an IPv4-mapped address has 96 fixed bits in front of the IPv4 part,
    // so /104 leaves 104 - 96 = 8 bits of IPv4 prefix.
    const Case cases[] = {
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"10.1.2.3/8", "10.0.0.0/8"},  // host bits cleared
        {"192.0.2.7", "192.0.2.7/32"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"2001:db8::/32", "2001:db8::/32"},
        {"2001:DB8::1", "2001:db8::1/128"},
        {"::/0", "::/0"},
        {"::ffff:10.0.0.0/104", "10.0.0.0/8"},  // IPv4-mapped: the IPv4 range it names
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto range = parse_cidr(c.input);
        ASSERT_TRUE(range) << fmt::format("{:#}", range.error());
        // Formatting the parsed range shows its normal form: host bits cleared, lower-case hex
        // digits, and a full-length prefix where the input gave none.
        EXPECT_EQ(fmt::format("{}", *range), c.range);
    }
}

TEST(ParseCidr, RejectsWithAPlainCause) {
    struct Case {
        std::string_view input;
        std::string_view message;
    };
    const Case cases[] = {
        {"", "empty address range"},
        {"private", "'private' is not accepted here: name the proxies' address ranges"},
        {"private:53", "'private' is not accepted here: name the proxies' address ranges"},
        {"192.0.2.7:80", "a port is not accepted: '192.0.2.7:80'"},
        {"10.0.0.0/8:9000-9100", "a port is not accepted: '10.0.0.0/8:9000-9100'"},
        {"2001:db8::/32:443", "a port is not accepted: '2001:db8::/32:443'"},
        {"[2001:db8::1]", "brackets are not accepted: '[2001:db8::1]' (an IPv6 range is written bare)"},
        {"[2001:db8::/32]:443", "brackets are not accepted: '[2001:db8::/32]:443' (an IPv6 range is written bare)"},
        {"fe80::1%2", "a scope id is not accepted: 'fe80::1%2'"},
        {"10.0.0.0/33", "prefix length 33 is longer than 32"},
        {"2001:db8::/129", "prefix length 129 is longer than 128"},
        {"10.0.0.0/", "invalid prefix length ''"},
        {"300.0.0.1", "invalid address '300.0.0.1'"},
        {"010.0.0.1", "invalid address '010.0.0.1'"},
        {"localhost", "invalid address 'localhost'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto range = parse_cidr(c.input);
        // The range is dereferenced only when the assertion fails, which is exactly when there is
        // one.
        ASSERT_FALSE(range) << fmt::format("{}", *range);
        EXPECT_EQ(fmt::format("{:#}", range.error()), c.message);
    }
}

TEST(TrustedProxies, NobodyIsTrustedByDefault) {
    const TrustedProxies nobody;
    EXPECT_TRUE(nobody.empty());
    EXPECT_FALSE(trusting({"10.0.0.0/8"}).empty());
    for (auto address : {"10.0.0.1", "127.0.0.1", "::1", "::ffff:10.0.0.1"}) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(nobody.trusts(ip(address)));
    }
}

TEST(TrustedProxies, TrustsAddressesInsideTheRanges) {
    struct Case {
        std::string_view address;
        bool trusted;
    };
    const auto proxies = trusting({"10.1.0.0/16", "192.0.2.7", "2001:db8::/33", "fe80::/10"});
    const Case cases[] = {
        {"10.0.255.255", false},
        {"10.1.0.0", true},
        {"10.1.255.255", true},
        {"10.2.0.0", false},
        {"192.0.2.7", true},
        {"192.0.2.8", false},
        {"2001:db8:7fff:ffff:ffff:ffff:ffff:ffff", true},
        {"2001:db8:8000::", false},
        {"fe80::1%2", true},  // the scope id plays no part
        // A dual-stack listener's form of an IPv4 client counts as that client.
        {"::ffff:10.1.2.3", true},
        {"::ffff:10.2.0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(proxies.trusts(ip(c.address)), c.trusted);
    }
    // ...and only as that: an IPv6 range does not reach it.
    EXPECT_FALSE(trusting({"::/0"}).trusts(ip("::ffff:192.0.2.1")));
    // Shows that ::/0 does match ordinary IPv6, so the refusal just above comes from the mapped
    // form and not from a range that matches nothing.
    EXPECT_TRUE(trusting({"::/0"}).trusts(ip("2001:db8::1")));
}

// ---------------------------------------------------------------------------
// PROXY protocol, version 1 (text)

TEST(ProxyHeaderV1, ReadsEachProtocol) {
    struct Case {
        std::string_view text;
        std::string_view outcome;
    };
    // The byte count includes the CRLF. The first row is 6 for "PROXY ", 5 for "TCP4 ", 11 and 13
    // for the addresses with their spaces, 5 and 3 for the ports, and 2 for the CRLF: 45. Port 0
    // is a valid value, and a mapped source under TCP6 stays in its IPv6 form.
    const Case cases[] = {
        {"PROXY TCP4 192.0.2.60 198.51.100.1 4711 443\r\n", "45 bytes from 192.0.2.60:4711"},
        {"PROXY TCP6 2001:db8::1 2001:db8::2 4711 443\r\n", "45 bytes from [2001:db8::1]:4711"},
        {"PROXY TCP6 ::ffff:192.0.2.60 ::1 4711 443\r\n", "43 bytes from [::ffff:192.0.2.60]:4711"},
        {"PROXY TCP4 192.0.2.60 198.51.100.1 0 0\r\n", "40 bytes from 192.0.2.60:0"},
        {"PROXY TCP4 192.0.2.60 198.51.100.1 65535 65535\r\n", "48 bytes from 192.0.2.60:65535"},
        {"PROXY UNKNOWN\r\n", "15 bytes, no source"},
        // After UNKNOWN, whatever comes before the CRLF is ignored.
        {"PROXY UNKNOWN 192.0.2.60 198.51.100.1 4711 443\r\n", "48 bytes, no source"},
        {"PROXY UNKNOWN  not even  addresses\r\n", "36 bytes, no source"},
        // The longest a version 1 header may be: 107 bytes.
        {"PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 "
         "65535\r\n",
         "107 bytes, no source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(outcome(bytes(c.text)), c.outcome);
    }
}

TEST(ProxyHeaderV1, LengthStopsAtTheCrlfWhenDataFollows) {
    const auto header = bytes("PROXY TCP4 192.0.2.60 198.51.100.1 4711 443\r\n");
    // The caller needs the length to find where the payload begins, so the request that follows
    // must not be counted, even though it contains line ends of its own.
    const auto received = concat(header, bytes("GET / HTTP/1.1\r\nHost: example\r\n\r\n"));
    EXPECT_EQ(outcome(received), "45 bytes from 192.0.2.60:4711");
}

TEST(ProxyHeaderV1, EveryPrefixNeedsMoreBytes) {
    // Among the prefixes is the one that ends between the carriage return and the line feed, which
    // must count as unfinished and not as malformed.
    for (auto text : {"PROXY TCP4 192.0.2.60 198.51.100.1 4711 443\r\n"sv,
                      "PROXY TCP6 2001:db8::1 2001:db8::2 4711 443\r\n"sv, "PROXY UNKNOWN\r\n"sv}) {
        SCOPED_TRACE(text);
        expect_each_prefix_needs_more(bytes(text));
    }
}

TEST(ProxyHeaderV1, RejectsMalformedHeaders) {
    struct Case {
        // A view made from a plain literal ends at the first zero byte. The row with an embedded
        // zero therefore uses the sv suffix; without it the text would stop right after the source
        // address and test something else.
        std::string_view text;
        std::string_view message;
    };
    // The fixed start is 14 characters long. Here 14 + 93 = 107 fills the limit with no line end
    // seen, so waiting longer cannot help. Below, 14 + 92 + 2 = 108: the line end is present but
    // one byte too late. Both must give the same error.
    const std::string no_crlf = "PROXY UNKNOWN " + std::string(93, 'x');            // 107 bytes, no line feed yet
    const std::string too_long = "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n";  // CRLF ends at byte 108
    // The spacing rows tell two faults apart. Doubled or trailing spaces are reported as extra
    // spaces, while a tab does not separate fields at all, so the two addresses around it merge
    // into one and 3 fields are counted instead of 4.
    const Case cases[] = {
        {no_crlf, "PROXY v1 header longer than 107 bytes"},
        {too_long, "PROXY v1 header longer than 107 bytes"},
        {"PROXY TCP4 192.0.2.60 198.51.100.1 4711 443\n",
         "PROXY v1 header ends in a line feed without a carriage return"},
        {"proxy TCP4 192.0.2.60 198.51.100.1 4711 443\r\n", "not a PROXY protocol header"},
        {"PROXY tcp4 192.0.2.60 198.51.100.1 4711 443\r\n", "PROXY v1 header names an unknown protocol"},
        {"PROXY UDP4 192.0.2.60 198.51.100.1 4711 443\r\n", "PROXY v1 header names an unknown protocol"},
        {"PROXY\r\n", "not a PROXY protocol header"},
        {"PROXY \r\n", "PROXY v1 header names an unknown protocol"},
        {"PROXY TCP4\r\n", "PROXY v1 header has no addresses after the protocol"},
        {"GET / HTTP/1.1\r\n", "not a PROXY protocol header"},
        // Spaces: exactly one between fields.
        {"PROXY  TCP4 192.0.2.60 198.51.100.1 4711 443\r\n", "PROXY v1 header has extra spaces"},
        {"PROXY TCP4 192.0.2.60  198.51.100.1 4711 443\r\n", "PROXY v1 header has extra spaces"},
        {"PROXY TCP4 192.0.2.60 198.51.100.1 4711 443 \r\n", "PROXY v1 header has extra spaces"},
        {"PROXY TCP4 192.0.2.60\t198.51.100.1 4711 443\r\n", "PROXY v1 header has 3 fields after the protocol, not 4"},
        {"PROXY TCP4 192.0.2.60 198.51.100.1 4711\r\n", "PROXY v1 header has 3 fields after the protocol, not 4"},
        {"PROXY TCP4 192.0.2.60 198.51.100.1 4711 443 80\r\n",
         "PROXY v1 header has 5 fields after the protocol, not 4"},
        // Addresses: valid, and of the stated family.
        {"PROXY TCP4 192.0.2.256 198.51.100.1 4711 443\r\n", "PROXY v1 source address is not an IPv4 address"},
        {"PROXY TCP4 192.0.2 198.51.100.1 4711 443\r\n", "PROXY v1 source address is not an IPv4 address"},
        {"PROXY TCP4 192.0.2.060 198.51.100.1 4711 443\r\n", "PROXY v1 source address is not an IPv4 address"},
        {"PROXY TCP4 192.0.2.60 localhost 4711 443\r\n", "PROXY v1 destination address is not an IPv4 address"},
        {"PROXY TCP4 2001:db8::1 198.51.100.1 4711 443\r\n", "PROXY v1 source address is not an IPv4 address"},
        {"PROXY TCP6 192.0.2.60 2001:db8::2 4711 443\r\n", "PROXY v1 source address is not an IPv6 address"},
        {"PROXY TCP6 2001:db8::1 198.51.100.1 4711 443\r\n", "PROXY v1 destination address is not an IPv6 address"},
        {"PROXY TCP6 fe80::1%2 2001:db8::2 4711 443\r\n", "PROXY v1 source address is not an IPv6 address"},
        {"PROXY TCP6 2001:db8:::1 2001:db8::2 4711 443\r\n", "PROXY v1 source address is not an IPv6 address"},
        {"PROXY TCP4 192.0.2.60\0 198.51.100.1 4711 443\r\n"sv, "PROXY v1 source address is not an IPv4 address"},
        // Ports: decimal, 0..65535, no leading zeros.
        {"PROXY TCP4 192.0.2.60 198.51.100.1 65536 443\r\n",
         "PROXY v1 source port is not a number from 0 to 65535 without leading zeros"},
        {"PROXY TCP4 192.0.2.60 198.51.100.1 04711 443\r\n",
         "PROXY v1 source port is not a number from 0 to 65535 without leading zeros"},
        {"PROXY TCP4 192.0.2.60 198.51.100.1 00 443\r\n",
         "PROXY v1 source port is not a number from 0 to 65535 without leading zeros"},
        {"PROXY TCP4 192.0.2.60 198.51.100.1 +4711 443\r\n",
         "PROXY v1 source port is not a number from 0 to 65535 without leading zeros"},
        {"PROXY TCP4 192.0.2.60 198.51.100.1 4711 0443\r\n",
         "PROXY v1 destination port is not a number from 0 to 65535 without leading zeros"},
        {"PROXY TCP4 192.0.2.60 198.51.100.1 4711 443x\r\n",
         "PROXY v1 destination port is not a number from 0 to 65535 without leading zeros"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(outcome(bytes(c.text)), fmt::format("error: {}", c.message));
    }
}

TEST(ProxyHeaderV1, NeverAsksForMoreThanTheLongestHeader) {
    const auto almost = bytes("PROXY UNKNOWN " + std::string(92, 'x'));  // 106 bytes, no line feed
    // One byte remains before the limit. A CRLF would take two and bring the total to 108, yet the
    // request stays capped at 107; if that last byte does not finish the header, the length error
    // follows.
    EXPECT_EQ(outcome(almost), "need 107");
    // Nine bytes could still become "PROXY UNKNOWN" plus CRLF, 13 + 2 = 15 bytes, so that is all
    // that may be asked for.
    EXPECT_EQ(outcome(bytes("PROXY UNK")), "need 15");
}

// ---------------------------------------------------------------------------
// PROXY protocol, version 2 (binary)

// The 12-byte signature, then version and command, family and protocol, and the
// length of what follows.
Bytes v2_header(std::uint8_t version_command, std::uint8_t family_protocol, std::uint16_t length, const Bytes& rest) {
    // The length is a separate argument from the bytes that follow, so that tests can state a
    // length that does not match them. Signature plus the four bytes appended below make a fixed
    // part of 16 bytes.
    Bytes header = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
    header.push_back(version_command);
    header.push_back(family_protocol);
    // High byte first: a length of 26 is written as 0x00 0x1a.
    header.push_back(static_cast<std::uint8_t>(length >> 8));
    header.push_back(static_cast<std::uint8_t>(length & 0xff));
    return concat(header, rest);
}

// The honest form, which states the real size of what follows. The cast keeps 16 bits, so the rest
// must not exceed 65535 bytes.
Bytes v2_header(std::uint8_t version_command, std::uint8_t family_protocol, const Bytes& rest) {
    return v2_header(version_command, family_protocol, static_cast<std::uint16_t>(rest.size()), rest);
}

// The high half of the byte is the version and the low half the command, so 0x31 is version 3 and
// 0x22 is command 2 in the rejection table.
constexpr std::uint8_t PROXY = 0x21, LOCAL = 0x20;  // version 2 with each command
// The high half is the address family and the low half the transport. TCP6 and PROXY have the same
// value and the same type, so swapping the first two arguments of v2_header goes unnoticed by the
// compiler.
constexpr std::uint8_t TCP4 = 0x11, TCP6 = 0x21, UNSPEC = 0x00;

// Numbers are stored high byte first: 0x12 * 256 + 0x67 = 4608 + 103 = 4711. The block takes 4 + 4
// + 2 + 2 = 12 bytes, the minimum length the parser demands for this family.
const Bytes TCP4_ADDRESSES = {
    192,  0,    2,   60,  // source 192.0.2.60
    198,  51,   100, 1,   // destination 198.51.100.1
    0x12, 0x67,           // source port 4711
    0x01, 0xbb,           // destination port 443
};

// Two addresses of 16 bytes and two ports of 2 give 36 bytes, the minimum for IPv6.
const Bytes TCP6_ADDRESSES = {
    0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,  // source 2001:db8::1
    0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02,  // destination 2001:db8::2
    0x12, 0x67,                                                     // source port 4711
    0x01, 0xbb,                                                     // destination port 443
};

// Each entry is a type byte, a two-byte length with the high byte first, and that many value
// bytes. The three entries take 5 + 3 + 6 = 14 bytes, and one of them is empty to cover a zero
// length.
const Bytes TLVS = {
    0x01, 0x00, 0x02, 'h', '2',     // ALPN "h2"
    0x04, 0x00, 0x00,               // NOOP, empty
    0x04, 0x00, 0x03, 0,   0,   0,  // NOOP, three bytes of padding
};

TEST(ProxyHeaderV2, ReadsEachCommandAndFamily) {
    struct Case {
        std::string_view name;
        Bytes header;
        std::string_view outcome;
    };
    // Lengths are the 16 fixed bytes plus the stated block: 16 + 12 = 28 for IPv4, 16 + 36 = 52
    // for IPv6, and 14 more with the TLVs, giving 42 and 66. Blocks without a source still count
    // in full, as in 16 + 3 = 19, because the payload begins after them.
    const Case cases[] = {
        {"TCP over IPv4", v2_header(PROXY, TCP4, TCP4_ADDRESSES), "28 bytes from 192.0.2.60:4711"},
        {"TCP over IPv6", v2_header(PROXY, TCP6, TCP6_ADDRESSES), "52 bytes from [2001:db8::1]:4711"},
        {"TLVs skipped", v2_header(PROXY, TCP4, concat(TCP4_ADDRESSES, TLVS)), "42 bytes from 192.0.2.60:4711"},
        {"IPv6 and TLVs", v2_header(PROXY, TCP6, concat(TCP6_ADDRESSES, TLVS)), "66 bytes from [2001:db8::1]:4711"},
        {"LOCAL, empty", v2_header(LOCAL, UNSPEC, {}), "16 bytes, no source"},
        // LOCAL: the proxy's own connection; the block is discarded, family and all.
        {"LOCAL with addresses", v2_header(LOCAL, TCP4, TCP4_ADDRESSES), "28 bytes, no source"},
        {"LOCAL, any family byte", v2_header(LOCAL, 0xff, {1, 2, 3}), "19 bytes, no source"},
        // UNSPEC: the proxy could not say; its block is ignored.
        {"PROXY UNSPEC, empty", v2_header(PROXY, UNSPEC, {}), "16 bytes, no source"},
        {"PROXY UNSPEC with bytes", v2_header(PROXY, UNSPEC, {1, 2, 3, 4}), "20 bytes, no source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.header), c.outcome);
    }
}

TEST(ProxyHeaderV2, LengthIsExactWhenDataFollows) {
    const auto header = v2_header(PROXY, TCP6, concat(TCP6_ADDRESSES, TLVS));
    // The TLV walk has to end at the stated length. If it ran on into the request, the letters
    // would be read as another type and length.
    EXPECT_EQ(outcome(concat(header, bytes("GET / HTTP/1.1\r\n"))), "66 bytes from [2001:db8::1]:4711");
    // A block of length zero ends the header at byte 16, whatever follows.
    EXPECT_EQ(outcome(concat(v2_header(LOCAL, UNSPEC, {}), {0x0d, 0x0a})), "16 bytes, no source");
}

TEST(ProxyHeaderV2, EveryPrefixNeedsMoreBytes) {
    expect_each_prefix_needs_more(v2_header(PROXY, TCP4, TCP4_ADDRESSES));
    expect_each_prefix_needs_more(v2_header(PROXY, TCP6, concat(TCP6_ADDRESSES, TLVS)));
    // The block of a LOCAL header is discarded but must still arrive in full, so 16 to 18 bytes
    // are not enough for these 19.
    expect_each_prefix_needs_more(v2_header(LOCAL, UNSPEC, {0, 0, 0}));

    // The fixed part first, then exactly the stated length.
    const auto header = v2_header(PROXY, TCP4, concat(TCP4_ADDRESSES, TLVS));
    // Eleven bytes do not yet hold the length field, so only the fixed 16 can be asked for. Once
    // those are in, the length 12 + 14 = 26 is known and the request becomes 16 + 26 = 42, which
    // stays the same until the last byte.
    EXPECT_EQ(outcome(std::span(header).first(11)), "need 16");
    EXPECT_EQ(outcome(std::span(header).first(16)), "need 42");
    EXPECT_EQ(outcome(std::span(header).first(41)), "need 42");
}

TEST(ProxyHeaderV2, NeverAsksForMoreThanTheLongestHeader) {
    // The largest length the two-byte field can state, with none of the block received: 16 + 65535
    // = 65551.
    const auto fixed_part = v2_header(PROXY, TCP4, 0xffff, {});
    EXPECT_EQ(outcome(fixed_part), fmt::format("need {}", PROXY_V2_MAX_BYTES));
    EXPECT_EQ(PROXY_V2_MAX_BYTES, 65551u);
}

TEST(ProxyHeaderV2, RejectsMalformedHeaders) {
    struct Case {
        std::string_view name;
        // Bytes(216) in the UNIX row needs its round brackets: they make 216 zero bytes, while
        // braces would make a single byte with the value 216.
        Bytes header;
        std::string_view message;
    };
    auto bad_signature = v2_header(PROXY, TCP4, TCP4_ADDRESSES);
    // Only the last signature byte differs, so a comparison that stops short of all 12 would let
    // this header through.
    bad_signature[11] = 0x0b;
    // In the rows with short lengths the stated number is what counts: IPv4 is refused at 11
    // although all 12 address bytes are present. The TLV rows fail in two ways. One entry claims 5
    // value bytes with 2 left, and the other two leave fewer than the 3 bytes that a type and
    // length take.
    const Case cases[] = {
        {"signature", bad_signature, "not a PROXY protocol header"},
        {"version 1", v2_header(0x11, TCP4, TCP4_ADDRESSES), "PROXY binary header has version 1; only 2 is read"},
        {"version 3", v2_header(0x31, TCP4, TCP4_ADDRESSES), "PROXY binary header has version 3; only 2 is read"},
        {"command 2", v2_header(0x22, TCP4, TCP4_ADDRESSES), "PROXY v2 header has an unknown command 2"},
        {"command 15", v2_header(0x2f, TCP4, TCP4_ADDRESSES), "PROXY v2 header has an unknown command 15"},
        {"UDP over IPv4", v2_header(PROXY, 0x12, TCP4_ADDRESSES),
         "PROXY v2 header is for a UDP over IPv4 connection; only TCP is accepted"},
        {"UDP over IPv6", v2_header(PROXY, 0x22, TCP6_ADDRESSES),
         "PROXY v2 header is for a UDP over IPv6 connection; only TCP is accepted"},
        {"UNIX stream", v2_header(PROXY, 0x31, Bytes(216)),
         "PROXY v2 header is for a UNIX stream connection; only TCP is accepted"},
        {"unknown family", v2_header(PROXY, 0x41, TCP4_ADDRESSES),
         "PROXY v2 header has an unknown address family and protocol 0x41"},
        {"unknown protocol", v2_header(PROXY, 0x13, TCP4_ADDRESSES),
         "PROXY v2 header has an unknown address family and protocol 0x13"},
        {"UNSPEC over STREAM", v2_header(PROXY, 0x01, {}),
         "PROXY v2 header has an unknown address family and protocol 0x01"},
        // Lengths that lie: too short for the family's addresses...
        {"IPv4 length 11", v2_header(PROXY, TCP4, 11, TCP4_ADDRESSES),
         "PROXY v2 header states 11 bytes for addresses that take 12"},
        {"IPv6 length 12", v2_header(PROXY, TCP6, 12, TCP4_ADDRESSES),
         "PROXY v2 header states 12 bytes for addresses that take 36"},
        {"IPv6 length 0", v2_header(PROXY, TCP6, 0, {}), "PROXY v2 header states 0 bytes for addresses that take 36"},
        // ...or cutting through a TLV.
        {"TLV past the end", v2_header(PROXY, TCP4, concat(TCP4_ADDRESSES, {0x01, 0x00, 0x05, 'h', '2'})),
         "PROXY v2 header has a TLV running past its stated length"},
        {"stray byte", v2_header(PROXY, TCP4, concat(TCP4_ADDRESSES, {0x04})),
         "PROXY v2 header has a TLV running past its stated length"},
        {"TLV header cut", v2_header(PROXY, TCP6, concat(TCP6_ADDRESSES, {0x04, 0x00})),
         "PROXY v2 header has a TLV running past its stated length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.header), fmt::format("error: {}", c.message));
    }
}

TEST(ProxyHeaderV2, RefusesALyingLengthBeforeWaitingForIt) {
    // Only 16 bytes are given, yet the verdict is already certain. Without the early check the
    // parser would ask for 16 + 12 = 28 bytes and the connection would wait for data that cannot
    // make the header valid.
    const auto header = v2_header(PROXY, TCP6, 12, {});  // the fixed part alone
    EXPECT_EQ(outcome(header), "error: PROXY v2 header states 12 bytes for addresses that take 36");
    // Likewise the version is judged before the length is used; otherwise the answer would be a
    // request for 65551 bytes.
    EXPECT_EQ(outcome(v2_header(0x31, TCP4, 0xffff, {})), "error: PROXY binary header has version 3; only 2 is read");
}

// ---------------------------------------------------------------------------
// Forwarding headers

TEST(ForwardedClient, WalksTheChainFromThePeer) {
    struct Case {
        std::string_view name;
        std::string_view peer;
        // Each element is one header field line, which may itself hold several entries separated
        // by commas.
        std::vector<std::string_view> x_forwarded_for;
        std::vector<std::string_view> forwarded;
        std::string_view client;  // empty: nullopt
    };
    const auto trusted = trusting({"10.0.0.0/8", "2001:db8:aaaa::/48"});
    const Case cases[] = {
        {"untrusted peer", "192.0.2.1", {"198.51.100.7"}, {"for=198.51.100.8"}, ""},
        {"untrusted mapped peer", "::ffff:192.0.2.1", {"198.51.100.7"}, {}, ""},
        {"no header", "10.0.0.1", {}, {}, ""},
        {"only empty entries", "10.0.0.1", {"", " , ,"}, {}, ""},
        {"one entry", "10.0.0.1", {"192.0.2.60"}, {}, "192.0.2.60"},
        {"spoofed entries left of the client",
         "10.0.0.1",
         {"203.0.113.9, 198.51.100.3, 192.0.2.60, 10.0.0.2"},
         {},
         "192.0.2.60"},
        {"all trusted: the leftmost", "10.0.0.1", {"10.0.0.3, 10.0.0.2"}, {}, "10.0.0.3"},
        {"trusted IPv6 proxy", "10.0.0.1", {"192.0.2.60, 2001:db8:aaaa::5"}, {}, "192.0.2.60"},
        {"trusted IPv6 peer", "2001:db8:aaaa::1", {"192.0.2.60"}, {}, "192.0.2.60"},
        {"trusted mapped peer", "::ffff:10.0.0.1", {"192.0.2.60"}, {}, "192.0.2.60"},
        {"trusted mapped entry", "10.0.0.1", {"192.0.2.60, ::ffff:10.0.0.2"}, {}, "192.0.2.60"},
        {"mapped client kept as written", "10.0.0.1", {"::ffff:192.0.2.60"}, {}, "::ffff:192.0.2.60"},
        // An entry that is no address stops the walk at the last vouched-for one.
        {"garbage between", "10.0.0.1", {"192.0.2.60, garbage, 10.0.0.2"}, {}, "10.0.0.2"},
        {"garbage next to the peer", "10.0.0.1", {"192.0.2.60, garbage"}, {}, "10.0.0.1"},
        {"unknown", "10.0.0.1", {"192.0.2.60, unknown"}, {}, "10.0.0.1"},
        {"garbage left of the client", "10.0.0.1", {"garbage, 192.0.2.60, 10.0.0.2"}, {}, "192.0.2.60"},
        {"leading zero", "10.0.0.1", {"192.0.2.060"}, {}, "10.0.0.1"},
        {"port out of range", "10.0.0.1", {"192.0.2.60:65536"}, {}, "10.0.0.1"},
        {"scope id", "10.0.0.1", {"fe80::1%2"}, {}, "10.0.0.1"},
        {"host name", "10.0.0.1", {"client.example"}, {}, "10.0.0.1"},
        // Entry forms.
        {"IPv4 with port", "10.0.0.1", {"192.0.2.60:4711"}, {}, "192.0.2.60"},
        {"bare IPv6", "10.0.0.1", {"2001:db8::1"}, {}, "2001:db8::1"},
        {"bracketed IPv6", "10.0.0.1", {"[2001:db8::1]"}, {}, "2001:db8::1"},
        {"IPv6 with port", "10.0.0.1", {"[2001:db8::1]:443"}, {}, "2001:db8::1"},
        {"spaces and tabs", "10.0.0.1", {" \t192.0.2.60\t,10.0.0.2 "}, {}, "192.0.2.60"},
        // Field lines join in order: the last line is nearest the peer.
        {"field lines", "10.0.0.1", {"203.0.113.9, 192.0.2.60", "10.0.0.3, 10.0.0.2"}, {}, "192.0.2.60"},
        {"field lines in order", "10.0.0.1", {"192.0.2.61", "192.0.2.60"}, {}, "192.0.2.60"},
        {"empty field line", "10.0.0.1", {"192.0.2.60", ""}, {}, "192.0.2.60"},
        // X-Forwarded-For wins over Forwarded; an empty one does not count.
        {"both headers", "10.0.0.1", {"192.0.2.60"}, {"for=198.51.100.7"}, "192.0.2.60"},
        {"empty X-Forwarded-For", "10.0.0.1", {""}, {"for=198.51.100.7"}, "198.51.100.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto client = forwarded_client(ip(c.peer), trusted, c.x_forwarded_for, c.forwarded);
        // A missing client is compared as empty text, which no written address equals. Comparing
        // text also shows that a mapped client is returned in its mapped form.
        EXPECT_EQ(client ? client->to_string() : "", c.client);
    }
}

TEST(ForwardedClient, ReadsForParametersOfForwarded) {
    struct Case {
        std::string_view forwarded;
        std::string_view client;
    };
    const auto trusted = trusting({"10.0.0.0/8"});
    const Case cases[] = {
        {"for=192.0.2.60", "192.0.2.60"},
        {"for=\"[2001:db8::1]:4711\"", "2001:db8::1"},
        {"for=\"[2001:db8::1]\"", "2001:db8::1"},
        {"for=\"[2001:db8::1]:_port\"", "2001:db8::1"},  // obfuscated port, real address
        {"for=\"192.0.2.60:4711\"", "192.0.2.60"},
        {"for=192.0.2.60;proto=http", "192.0.2.60"},
        {"proto=https;by=10.0.0.1; For=192.0.2.60", "192.0.2.60"},  // names ignore case
        {"for=\"192.0.2.60\"", "192.0.2.60"},
        {"for=\"\\192.0.2.60\"", "192.0.2.60"},  // a quoted pair
        // Several elements, in one field line or several.
        {"for=203.0.113.9, for=192.0.2.60;proto=https, for=10.0.0.2", "192.0.2.60"},
        {"for=10.0.0.3,for=10.0.0.2", "10.0.0.3"},
        {"for=192.0.2.60, ,for=10.0.0.2", "192.0.2.60"},  // empty elements skipped
        // Separators inside a quoted string separate nothing.
        {"for=192.0.2.60;ext=\"x, for=192.0.2.99\"", "192.0.2.60"},
        {"for=192.0.2.60;ext=\"a\\\",b\"", "192.0.2.60"},
        // Not addresses: the walk stops, here at the peer.
        {"for=_hidden", "10.0.0.1"},
        {"for=unknown", "10.0.0.1"},
        {"for=\"_hidden:4711\"", "10.0.0.1"},
        {"for=192.0.2.60, for=_hidden", "10.0.0.1"},
        {"for=\"2001:db8::1\"", "10.0.0.1"},  // IPv6 without brackets
        {"for=[2001:db8::1]", "10.0.0.1"},    // not a token: must be quoted
        {"for=192.0.2.60:4711", "10.0.0.1"},  // likewise
        {"for=\"192.0.2.60", "10.0.0.1"},     // unterminated quote
        {"for=\"192.0.2.60\"x", "10.0.0.1"},  // text after the quote
        {"for=", "10.0.0.1"},
        {"for = 192.0.2.60", "10.0.0.1"},               // no spaces around '='
        {"proto=https", "10.0.0.1"},                    // an element without for=
        {"for=192.0.2.60;for=192.0.2.61", "10.0.0.1"},  // for= twice in one element
        {"by", "10.0.0.1"},
        // ...or, further left, at the last trusted proxy.
        {"for=192.0.2.60, for=_hidden, for=10.0.0.2", "10.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.forwarded);
        // A single field line passed as an array of one. The X-Forwarded-For argument stays empty
        // in the call below, since any entry there would take precedence.
        const std::string_view lines[] = {c.forwarded};
        const auto client = forwarded_client(ip("10.0.0.1"), trusted, {}, lines);
        // Each row has at least one element that is not empty and the peer is trusted, so the
        // result is at worst the peer and not nullopt.
        ASSERT_TRUE(client);
        EXPECT_EQ(client->to_string(), c.client);
    }

    const std::string_view lines[] = {"for=203.0.113.9, for=192.0.2.60", "for=10.0.0.3", "for=10.0.0.2"};
    EXPECT_EQ(forwarded_client(ip("10.0.0.1"), trusted, {}, lines), ip("192.0.2.60"));
}

}  // namespace
}  // namespace wsbridge
