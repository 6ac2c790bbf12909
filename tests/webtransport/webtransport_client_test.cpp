// The tests' WebTransport client against the server's own stack
// (QuicConnection under Http3ServerConnection), in memory: the two halves
// open, refuse, carry and end a session between them.

#include "webtransport_link.hpp"

#include "webtransport/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace wsbridge::test {
namespace {

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    // The i / 251 term breaks the 256-byte cycle that i * 13 has on its own: byte 256 is seed + 1,
    // not seed again. Data shifted or repeated by 256 bytes therefore doesn't compare equal.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 251);
    return bytes;
}

// Leaves the settings at their default; a test that needs others replaces them before building the
// link. The server-side checks expect this same authority and origin.
WebTransportRequest request_for(std::string path) {
    WebTransportRequest request;
    request.authority = "127.0.0.1:4433";
    request.path = std::move(path);
    request.origin = "https://game.example";
    return request;
}

// Works on its own copy, so the list passed in stays whole for the other cases.
std::vector<h3::Setting> without(std::vector<h3::Setting> settings, std::uint64_t id) {
    std::erase_if(settings, [&](const h3::Setting& setting) { return setting.id == id; });
    return settings;
}

// Gives the first match, or a visible marker instead of an empty string, so a missing field can't
// be mistaken for one with an empty value.
std::string field(const std::vector<h3::HeaderField>& fields, std::string_view name) {
    const auto found = std::ranges::find(fields, name, &h3::HeaderField::name);
    return found == fields.end() ? "(absent)" : found->value;
}

// A link whose session opened, or the test stops.
void open_session(WebTransportLink& link) {
    // settle() also returns true for a refused or failed session, so the state needs its own check
    // below.
    ASSERT_TRUE(link.settle()) << "no outcome; accept errors: " << link.accept_errors.size();
    ASSERT_EQ(link.client->state(), SessionState::open)
        << describe(link.client->state()) << ": " << link.client->failure();
}

TEST(WebTransportClient, TheServerAnswersTheConnectByItsPathAndSettings) {
    struct Case {
        std::string name;
        std::string path;
        std::vector<h3::Setting> settings;
        int status;
        SessionState state;
        // How often the server's accept handler ran. It is 0 when the HTTP/3 layer turns the
        // request down by itself: without the datagram setting the answer is 400, and the path is
        // never looked at.
        std::size_t accept_asked;
    };
    const auto chromium = WebTransportRequest::chromium_settings();
    const Case cases[] = {
        {"the accepted token", "/good-token", chromium, 200, SessionState::open, 1},
        {"an unknown token", "/unknown-token", chromium, 404, SessionState::refused, 1},
        {"a client without H3_DATAGRAM", "/good-token", without(chromium, h3::SETTING_H3_DATAGRAM), 400,
         SessionState::refused, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = request_for(c.path);
        request.settings = c.settings;
        // Building the link creates the client but moves no packets; the exchange happens inside
        // settle().
        WebTransportLink link(request);
        ASSERT_TRUE(link.settle());
        EXPECT_EQ(link.client->state(), c.state) << link.client->failure();
        EXPECT_EQ(link.client->status(), c.status);
        EXPECT_EQ(link.server.sessions_opened, c.state == SessionState::open ? 1 : 0);
        ASSERT_EQ(link.server.requests.size(), c.accept_asked);
        // A refusal is an ordinary response: it must cause neither a failed stream write nor an
        // HTTP/3 connection error.
        EXPECT_TRUE(link.server.transport.failures.empty());
        EXPECT_FALSE(link.server.http3.failure());
        // No request reached the handler, so there is no first element to inspect.
        if (c.accept_asked == 0) continue;
        const auto& asked = link.server.requests[0];
        EXPECT_EQ(asked.method, "CONNECT");
        EXPECT_EQ(asked.protocol, "webtransport");
        EXPECT_EQ(asked.scheme, "https");
        EXPECT_EQ(asked.authority, "127.0.0.1:4433");
        EXPECT_EQ(asked.path, c.path);
        EXPECT_EQ(asked.origin, "https://game.example");
    }
}

TEST(WebTransportClient, AnOpenSessionShowsTheServersSettingsAndDraftHeader) {
    WebTransportLink link(request_for("/good-token"));
    open_session(link);
    EXPECT_EQ(field(link.client->response_fields(), "sec-webtransport-http3-draft"), "draft02");
    ASSERT_TRUE(link.client->peer_settings());
    EXPECT_EQ(link.client->peer_settings()->get(h3::SETTING_H3_DATAGRAM), 1u);
    EXPECT_EQ(link.client->peer_settings()->get(h3::SETTING_ENABLE_WEBTRANSPORT), 1u);
    // The CONNECT goes out on the first bidirectional stream a client opens, which QUIC numbers 0.
    // The one-byte overhead checked in the datagram test depends on this.
    EXPECT_EQ(link.client->connect_stream(), 0);
    EXPECT_TRUE(link.server.http3.session_is_open());
}

TEST(WebTransportClient, DatagramsCarryExactBytesBothWaysUpToTheReportedRoom) {
    WebTransportLink link(request_for("/good-token"));
    open_session(link);

    // Stream 0's quarter id takes one byte of each QUIC datagram.
    const std::size_t client_room = link.client->datagram_room();
    EXPECT_EQ(client_room, link.client->quic().max_datagram_payload() - 1);
    const std::size_t server_room = link.server.http3.datagram_room(link.connection->max_datagram_payload());
    ASSERT_GT(client_room, 1000u);
    ASSERT_GT(server_room, 1000u);
    // One byte over the room is refused at the call and must never arrive; the exact comparison at
    // the end would show it if it did.
    EXPECT_FALSE(link.client->send_datagram(pattern(client_room + 1, 1)));
    EXPECT_FALSE(link.server.http3.send_datagram(pattern(server_room + 1, 1)));

    std::vector<Bytes> up, down;
    // Sizes run from an empty datagram, which must still arrive as one, up to exactly the reported
    // room. The two directions use different seeds, so mixed-up traffic would not compare equal.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100}, client_room}) up.push_back(pattern(size, 3));
    for (const std::size_t size : {std::size_t{0}, std::size_t{2}, std::size_t{700}, server_room}) down.push_back(pattern(size, 7));
    for (const auto& datagram : up) ASSERT_TRUE(link.client->send_datagram(datagram)) << datagram.size();
    for (const auto& datagram : down) ASSERT_TRUE(link.server.http3.send_datagram(datagram)) << datagram.size();

    std::vector<Bytes> arrived;
    ASSERT_TRUE(link.run_until([&] {
        // run_until calls this check many times, so arrivals are gathered across calls; one call
        // may see only some of them.
        for (auto& datagram : link.client->take_datagrams()) arrived.push_back(std::move(datagram));
        return link.server.datagrams.size() == up.size() && arrived.size() == down.size();
    }));
    // Compares order along with content, which holds because this link drops nothing and hands
    // packets over in the order they were written.
    EXPECT_EQ(link.server.datagrams, up);
    EXPECT_EQ(arrived, down);
}

TEST(WebTransportClient, TheSessionEndsOnceWhicheverSideEndsIt) {
    struct Case {
        std::string name;
        std::function<void(WebTransportLink&)> end;
        // Ending the session leaves the QUIC connection up in the first two cases, while a
        // CONNECTION_CLOSE takes it down with the session.
        bool connection_stays;
    };
    const Case cases[] = {
        {"the client's FIN on the CONNECT stream", [](WebTransportLink& link) { link.client->end_session(); }, true},
        {"the server's end_session", [](WebTransportLink& link) { link.server.http3.end_session(); }, true},
        {"the client's CONNECTION_CLOSE", [](WebTransportLink& link) { link.client->close(0); }, false},
        {"the server's CONNECTION_CLOSE", [](WebTransportLink& link) { link.server.transport.close(0x100, "bye"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebTransportLink link(request_for("/good-token"));
        open_session(link);
        c.end(link);
        // Waits for both sides, since the one that didn't start the ending learns of it only after
        // packets have moved.
        ASSERT_TRUE(link.run_until([&] {
            return link.server.sessions_closed > 0 && link.client->state() == SessionState::closed;
        }));
        // Runs on after the end so that a late second notification would be counted; the wait
        // above is already satisfied by the first.
        link.idle(2s);
        EXPECT_EQ(link.server.sessions_closed, 1);
        EXPECT_EQ(link.client->state(), SessionState::closed);
        EXPECT_FALSE(link.client->send_datagram(pattern(10, 1)));
        EXPECT_FALSE(link.server.http3.send_datagram(pattern(10, 1)));
        // The room falls to zero along with the refused sends, so a caller that sizes its
        // datagrams by it sees the end as well.
        EXPECT_EQ(link.client->datagram_room(), 0u);
        // The server records a close only when the whole connection ends, so an empty list means
        // it is still up. The next check asks the same of the client.
        EXPECT_EQ(link.server.closes.empty(), c.connection_stays);
        EXPECT_EQ(link.client->quic().closed().has_value(), !c.connection_stays);
        EXPECT_FALSE(link.server.http3.failure());
    }
}

TEST(WebTransportClient, TheSessionOpensThroughPacketLossBothWays) {
    struct Case {
        std::string name;
        // Gets the direction and that direction's own packet index, counted from 0. Resent packets
        // take new indexes, so dropping i == 0 loses one packet and not its replacement.
        std::function<bool(Direction, std::size_t)> drop;
    };
    // The remainder tests leave gaps to get through: i % 3 == 1 drops packets 1, 4, 7 and so on,
    // while i % 2 == 0 drops 0, 2, 4. The latter also loses the client's first packet, so the
    // server has no connection until a resend arrives.
    const Case cases[] = {
        {"the client's first Initial", [](Direction d, std::size_t i) { return d == Direction::to_server && i == 0; }},
        {"the server's first three packets", [](Direction d, std::size_t i) { return d == Direction::to_client && i < 3; }},
        {"every third packet each way", [](Direction, std::size_t i) { return i % 3 == 1; }},
        {"half the client's packets", [](Direction d, std::size_t i) { return d == Direction::to_server && i % 2 == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebTransportLink link(request_for("/good-token"));
        std::size_t dropped = 0;
        // Wraps the case's filter to count losses; the count checked below proves that the filter
        // really hit something.
        link.drop = [&](Direction d, std::size_t i) {
            const bool lost = c.drop(d, i);
            dropped += lost ? 1 : 0;
            return lost;
        };
        open_session(link);
        EXPECT_GT(dropped, 0u);
        EXPECT_EQ(link.client->status(), 200);
        EXPECT_EQ(link.server.sessions_opened, 1);
        // Resent packets must not turn one CONNECT into two requests or two sessions.
        EXPECT_EQ(link.server.requests.size(), 1u);

        // Loss ends here because QUIC does not resend datagrams: a dropped one would never arrive,
        // and the wait below would run out.
        link.drop = [](Direction, std::size_t) { return false; };
        ASSERT_TRUE(link.client->send_datagram(pattern(50, 5)));
        ASSERT_TRUE(link.server.http3.send_datagram(pattern(60, 6)));
        std::vector<Bytes> arrived;
        ASSERT_TRUE(link.run_until([&] {
            for (auto& datagram : link.client->take_datagrams()) arrived.push_back(std::move(datagram));
            return !link.server.datagrams.empty() && !arrived.empty();
        }));
        EXPECT_EQ(link.server.datagrams, std::vector<Bytes>{pattern(50, 5)});
        EXPECT_EQ(arrived, std::vector<Bytes>{pattern(60, 6)});
    }
}

TEST(WebTransportClient, AServerThatNeverAnswersLeavesTheClientConnectingUntilItsHandshakeTimesOut) {
    auto request = request_for("/good-token");
    WebTransportLink link(request);
    // Nothing the server sends arrives: the handshake never completes.
    link.drop = [](Direction d, std::size_t) { return d == Direction::to_client; };
    // The condition never holds, so this runs for the full five simulated seconds and its result
    // says nothing. Clock jumps between timers keep the real time short.
    link.run_until([] { return false; }, 5s);
    EXPECT_EQ(link.client->state(), SessionState::connecting);
    // The client has to give up on its own timer, as no packet reaches it; the limit leaves ample
    // simulated time for that.
    ASSERT_TRUE(link.run_until([&] { return link.client->state() != SessionState::connecting; }, 60s));
    EXPECT_EQ(link.client->state(), SessionState::failed);
    // Only the end of the message is compared, which leaves the wording before the error name free
    // to change.
    EXPECT_TRUE(link.client->failure().ends_with("ERR_HANDSHAKE_TIMEOUT) before the session opened")) << link.client->failure();
}

}  // namespace
}  // namespace wsbridge::test
