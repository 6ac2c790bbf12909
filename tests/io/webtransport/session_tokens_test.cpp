// The one-time session tokens: each admits one session, while its binding
// lives and for SESSION_TOKEN_LIFETIME after it was issued, and nothing else
// does; on a clock the test moves.

#include "io/webtransport/session_tokens.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <set>
#include <string>

namespace wsbridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Connection {
    int id = 0;
};

std::string text_of(const SessionToken& token) { return fmt::format("{:02x}", fmt::join(token, "")); }

class SessionTokensTest : public ::testing::Test {
protected:
    // Issues a token bound to `connection` and returns its text.
    std::string issue(const std::shared_ptr<Connection>& connection) {
        auto token = tokens_.issue(connection);
        EXPECT_TRUE(token) << fmt::format("{:#}", token.error());
        return token ? text_of(*token) : std::string();
    }

    Clock::time_point now_ = Clock::time_point{} + 1000h;
    SessionTokens<Connection> tokens_{[this] { return now_; }};
};

TEST_F(SessionTokensTest, ATokenAdmitsItsConnectionOnce) {
    auto first = std::make_shared<Connection>(Connection{1});
    auto second = std::make_shared<Connection>(Connection{2});
    const auto first_token = issue(first);
    const auto second_token = issue(second);
    EXPECT_EQ(tokens_.size(), 2u);

    EXPECT_EQ(tokens_.redeem(second_token), second);
    EXPECT_EQ(tokens_.redeem(first_token), first);
    EXPECT_EQ(tokens_.redeem(first_token), nullptr);
    EXPECT_EQ(tokens_.redeem(second_token), nullptr);
    EXPECT_EQ(tokens_.size(), 0u);
}

TEST_F(SessionTokensTest, ATokenExpiresThirtySecondsAfterItWasIssued) {
    struct Case {
        std::chrono::milliseconds after;
        bool admits;
    };
    const Case cases[] = {{0ms, true}, {29'999ms, true}, {30'000ms, false}, {3'600'000ms, false}};
    auto connection = std::make_shared<Connection>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after.count());
        const auto token = issue(connection);
        now_ += c.after;
        EXPECT_EQ(tokens_.redeem(token) != nullptr, c.admits);
        EXPECT_EQ(tokens_.redeem(token), nullptr);  // used up, whether it admitted or not
        EXPECT_EQ(tokens_.size(), 0u);
    }
}

TEST_F(SessionTokensTest, AConnectionThatEndsTakesItsTokenAlong) {
    auto withdrawn = std::make_shared<Connection>();
    auto token = tokens_.issue(withdrawn);
    ASSERT_TRUE(token);
    tokens_.withdraw(*token);
    EXPECT_EQ(tokens_.size(), 0u);  // nothing kept for it
    EXPECT_EQ(tokens_.redeem(text_of(*token)), nullptr);

    // Gone without a word: its token admits nothing.
    auto gone = std::make_shared<Connection>();
    const auto gone_token = issue(gone);
    gone.reset();
    EXPECT_EQ(tokens_.redeem(gone_token), nullptr);
}

TEST_F(SessionTokensTest, NothingButAnIssuedTokenInItsLowerCaseHexAdmits) {
    auto connection = std::make_shared<Connection>();
    const auto token = issue(connection);
    std::string upper = token;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string texts[] = {
        "",
        "00000000000000000000000000000000",
        token.substr(0, 31),
        token + "0",
        "/" + token,
        token.substr(0, 31) + "g",
        upper == token ? token.substr(0, 31) + "G" : upper,
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tokens_.redeem(text), nullptr);
    }
    EXPECT_EQ(tokens_.redeem(token), connection);
}

TEST_F(SessionTokensTest, TokensAreThirtyTwoLowerCaseHexDigitsAndNeverRepeat) {
    auto connection = std::make_shared<Connection>();
    std::set<std::string> seen;
    constexpr int COUNT = 10'000;
    for (int i = 0; i < COUNT; ++i) {
        const auto token = issue(connection);
        ASSERT_EQ(token.size(), 32u);
        ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(tokens_.size(), static_cast<std::size_t>(COUNT));
}

TEST(ParseSessionToken, ReadsTheBytesTheDigitsName) {
    const auto token = parse_session_token("00112233445566778899aabbccddeeff");
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, (SessionToken{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
                                    0xee, 0xff}));
}

}  // namespace
}  // namespace wsbridge
