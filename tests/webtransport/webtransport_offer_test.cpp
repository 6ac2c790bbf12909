// The bridge's offer of a WebTransport session, read from its handshake reply
// the way the tests and the bench read it.

#include "support/webtransport_offer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace wsbridge::test {
namespace {

const std::string TOKEN = "0123456789abcdef0123456789abcdef";
const std::string HASH = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string PREFIX = R"({"v":1,"ok":true,"ip":"127.0.0.1","login_port":9000,"world_port":9001)";

TEST(WebTransportOffer, ReadsThePortTheTokenAndTheHashWhenThereIsOne) {
    const auto with_hash = read_webtransport_offer(
        PREFIX + R"(,"webtransport":{"port":4433,"token":")" + TOKEN + R"(","certificateHash":")" + HASH + R"("}})");
    ASSERT_TRUE(with_hash) << fmt::format("{:#}", with_hash.error());
    EXPECT_EQ(with_hash->port, 4433);
    EXPECT_EQ(with_hash->token, TOKEN);
    ASSERT_TRUE(with_hash->certificate_hash);
    EXPECT_EQ((*with_hash->certificate_hash)[0], 0x00);
    EXPECT_EQ((*with_hash->certificate_hash)[1], 0x11);
    EXPECT_EQ((*with_hash->certificate_hash)[15], 0xff);
    EXPECT_EQ((*with_hash->certificate_hash)[31], 0xff);

    const auto without_hash = read_webtransport_offer(
        PREFIX + R"(,"webrtc":true,"webtransport":{"port":65535,"token":")" + TOKEN + R"("}})");
    ASSERT_TRUE(without_hash) << fmt::format("{:#}", without_hash.error());
    EXPECT_EQ(without_hash->port, 65535);
    EXPECT_FALSE(without_hash->certificate_hash);
}

TEST(WebTransportOffer, NamesWhatTheReplyLacks) {
    struct Case {
        std::string reply;
        std::string error;
    };
    const auto offer = [](const std::string& inside) { return PREFIX + R"(,"webtransport":{)" + inside + "}}"; };
    const std::string token = R"("token":")" + TOKEN + R"(")";
    const Case cases[] = {
        {PREFIX + "}", "the handshake reply has no \"webtransport\" object (is the bridge run with --webtransport?)"},
        {R"({"v":1,"ok":false,"error":"destination 10.0.0.1 port 9000 is not allowed"})",
         "the handshake reply has no \"webtransport\" object"},
        {"not json", "the handshake reply is no JSON object: not json"},
        {PREFIX + R"(,"webtransport":true})", "the reply's \"webtransport\" is no object"},
        {offer(token), "no port from 1 to 65535"},
        {offer(R"("port":0,)" + token), "no port from 1 to 65535"},
        {offer(R"("port":65536,)" + token), "no port from 1 to 65535"},
        {offer(R"("port":"4433",)" + token), "no port from 1 to 65535"},
        {offer(R"("port":4433)"), "no token of 32 lower-case hex digits"},
        {offer(R"("port":4433,"token":")" + TOKEN.substr(1) + R"(")"), "no token of 32 lower-case hex digits"},
        {offer(R"("port":4433,"token":"0123456789ABCDEF0123456789ABCDEF")"), "no token of 32 lower-case hex digits"},
        {offer(R"("port":4433,)" + token + R"(,"certificateHash":")" + HASH.substr(2) + R"(")"),
         "certificateHash is not 64 lower-case hex digits"},
        {offer(R"("port":4433,)" + token + R"(,"certificateHash":7)"), "certificateHash is not 64 lower-case hex digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto read = read_webtransport_offer(c.reply);
        ASSERT_FALSE(read);
        EXPECT_NE(fmt::format("{:#}", read.error()).find(c.error), std::string::npos) << fmt::format("{:#}", read.error());
    }
}

TEST(WebTransportOffer, SessionOptionsTrustTheNamedCertificateElseTheOffered) {
    CertificateHash offered{}, named{};
    offered.fill(1);
    named.fill(2);
    const WebTransportOffer with_hash{4433, TOKEN, offered};
    const WebTransportOffer without_hash{4434, TOKEN, std::nullopt};

    const auto from_offer = session_options(with_hash);
    ASSERT_TRUE(from_offer);
    EXPECT_EQ(from_offer->server_port, 4433);
    EXPECT_EQ(from_offer->path, "/" + TOKEN);
    EXPECT_EQ(from_offer->certificate_hash, offered);
    EXPECT_EQ(session_options(with_hash, named)->certificate_hash, named);
    EXPECT_EQ(session_options(without_hash, named)->certificate_hash, named);

    const auto none = session_options(without_hash);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message().find("no certificateHash"), std::string::npos) << none.error().message();
}

}  // namespace
}  // namespace wsbridge::test
