#pragma once

// The one-time tokens that admit a WebTransport session. The handshake reply
// gives each connection one; the session's CONNECT names it as its path. A
// token admits one session, only while its connection lives and for at most
// SESSION_TOKEN_LIFETIME after it was issued. Connections on every worker
// issue and withdraw while the QUIC side redeems, so the registry takes its
// lock for each: a few times in a connection's life, never per datagram.
// A token is a credential: it never goes into a log line.
//
// Pure logic on OpenSSL's random source, without Asio: the binding is
// whatever the caller attaches, held by a weak reference.

#include "base/error.hpp"
#include "wire/server_hello.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace wsbridge {

inline constexpr std::chrono::seconds SESSION_TOKEN_LIFETIME{30};

// 128 bits from OpenSSL's RAND_bytes, or its failure.
Result<SessionToken> draw_session_token();

// A token as the CONNECT's path names it: exactly 32 lower-case hex digits.
std::optional<SessionToken> parse_session_token(std::string_view text);

// The token's own bits are random: its first eight bytes are its hash.
struct SessionTokenHash {
    std::size_t operator()(const SessionToken& token) const noexcept;
};

template <class Binding>
class SessionTokens {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit SessionTokens(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}
    SessionTokens(const SessionTokens&) = delete;
    SessionTokens& operator=(const SessionTokens&) = delete;

    // A fresh token bound to `binding`, or the random source's failure.
    Result<SessionToken> issue(std::weak_ptr<Binding> binding) {
        const auto issued_at = clock_();
        for (;;) {
            auto token = draw_session_token();
            if (!token) return token;
            std::lock_guard lock(mutex_);
            // A repeat of a live token is a 2^-128 chance, but it must not
            // take the other connection's place.
            if (entries_.try_emplace(*token, Entry{binding, issued_at}).second) return token;
        }
    }

    // The binding of a token that was issued, is not yet used or withdrawn,
    // is younger than SESSION_TOKEN_LIFETIME and whose binding still lives;
    // null otherwise, and for text that is no token. Used up either way.
    std::shared_ptr<Binding> redeem(std::string_view text) {
        const auto token = parse_session_token(text);
        if (!token) return nullptr;
        Entry entry;
        {
            std::lock_guard lock(mutex_);
            const auto found = entries_.find(*token);
            if (found == entries_.end()) return nullptr;
            entry = std::move(found->second);
            entries_.erase(found);
        }
        if (clock_() - entry.issued_at >= SESSION_TOKEN_LIFETIME) return nullptr;
        return entry.binding.lock();
    }

    // Forgets the token at once: its connection has ended.
    void withdraw(const SessionToken& token) {
        std::lock_guard lock(mutex_);
        entries_.erase(token);
    }

    // How many tokens wait to be redeemed.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        std::weak_ptr<Binding> binding;
        std::chrono::steady_clock::time_point issued_at;
    };

    Clock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<SessionToken, Entry, SessionTokenHash> entries_;
};

}  // namespace wsbridge
