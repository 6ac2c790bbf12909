/*
 * Creates the state that QUIC connections share: the identity, the transport limits, the parsed
 * TLS priorities and a random static secret. create() returns a context only once every part is in
 * place, and the destructor frees the priorities.
 */
#include "quic/quic_server_context.hpp"

#include "quic/gnutls_handles.hpp"

#include <gnutls/crypto.h>

namespace wsbridge {

QuicServerContext::QuicServerContext(std::shared_ptr<const QuicIdentity> identity, QuicTransportLimits limits,
                                     gnutls_priority_t priority)
    : identity_(std::move(identity)), limits_(limits), priority_(priority) {}

QuicServerContext::~QuicServerContext() {
    gnutls_priority_deinit(priority_);
}

Result<std::shared_ptr<QuicServerContext>> QuicServerContext::create(std::shared_ptr<const QuicIdentity> identity,
                                                                     QuicTransportLimits limits) {
    if (!identity) return ErrorChain("make QUIC server context: no identity");
    gnutls_priority_t raw = nullptr;
    if (int rc = gnutls_priority_init(&raw, gnutls::QUIC_PRIORITY, nullptr); rc < 0) {
        return ErrorChain(gnutls::error_text(rc)).context("make QUIC server context: TLS priorities");
    }
    gnutls::PriorityPtr priority(raw);
    // From release() on, the context owns the priorities, so a failure below still frees them
    // through its destructor.
    std::shared_ptr<QuicServerContext> context(new QuicServerContext(std::move(identity), limits, priority.release()));
    // Drawn once per context, so each new context has a different secret.
    if (int rc = gnutls_rnd(GNUTLS_RND_KEY, context->static_secret_.data(), context->static_secret_.size()); rc < 0) {
        return ErrorChain(gnutls::error_text(rc)).context("make QUIC server context: static secret");
    }
    return context;
}

}  // namespace wsbridge
