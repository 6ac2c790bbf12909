#pragma once

// Waits until a socket the caller has just read empty may be read again, at
// no system call of its own.
//
// The caller reads the socket itself, outside Asio (recvmmsg; a plain
// non-blocking recv), and knows when a read emptied it: fewer datagrams or
// bytes than asked for. Asio's own async_wait would re-arm the descriptor
// with an epoll_ctl each time, and a speculative read would first try the
// socket and fail; neither is needed here, because the descriptor is
// registered edge-triggered: any data that arrives after the read that
// emptied it raises a fresh event.
//
// The wait is an operation of the reactor that always reports the socket
// exhausted. Started while the reactor has seen no event since the last
// wait, it is queued at once; the next event completes it. Started after an
// event that nobody waited for (data that came while the caller was busy),
// it completes at once, without a system call; so does the first wait on a
// socket, which the reactor has never seen exhausted. Either way the caller reads
// next and finds the data, or, after a stale event, nothing, and waits again.
//
// This reaches into Asio's reactor (boost/asio/detail): Boost 1.81's epoll
// reactor offers no public wait that skips the re-arm.

#include "io/io_types.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>

#include <utility>

namespace wsbridge {

namespace drained_wait_detail {

namespace detail = net::detail;

template <class Handler, class IoExecutor>
class WaitOp : public detail::reactor_op {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(WaitOp);

    WaitOp(Handler& handler, const IoExecutor& io_ex)
        : reactor_op(boost::system::error_code(), &WaitOp::do_perform, &WaitOp::do_complete),
          handler_(std::move(handler)),
          work_(handler_, io_ex) {}

    // Readable, as far as this wait can tell; "exhausted" keeps the reactor
    // from completing the next wait before a new event.
    static status do_perform(reactor_op*) { return done_and_exhausted; }

    static void do_complete(void* owner, detail::operation* base, const boost::system::error_code&, std::size_t) {
        auto* o = static_cast<WaitOp*>(base);
        ptr p = {detail::addressof(o->handler_), o, o};
        detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
        // The handler is moved out before the memory is freed: a part of it may own that memory.
        detail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
        p.h = detail::addressof(handler.handler_);
        p.reset();
        if (owner) {
            detail::fenced_block b(detail::fenced_block::half);
            w.complete(handler, handler.handler_);
        }
    }

private:
    Handler handler_;
    detail::handler_work<Handler, IoExecutor> work_;
};

// Cancels the queued wait through the reactor, as Asio's own socket
// operations do.
class Cancellation {
public:
    Cancellation(detail::reactor* reactor, detail::reactor::per_descriptor_data* data, int descriptor)
        : reactor_(reactor), data_(data), descriptor_(descriptor) {}

    void operator()(net::cancellation_type_t type) {
        if (!!(type & (net::cancellation_type::terminal | net::cancellation_type::partial |
                       net::cancellation_type::total)))
            reactor_->cancel_ops_by_key(descriptor_, *data_, detail::reactor::read_op, this);
    }

private:
    detail::reactor* reactor_;
    detail::reactor::per_descriptor_data* data_;
    int descriptor_;
};

// The socket's implementation, which basic_socket keeps protected.
template <class Socket>
struct ImplAccess : Socket {
    using Socket::impl_;
};

template <class Socket>
auto& implementation_of(Socket& socket) {
    return (socket.*(&ImplAccess<Socket>::impl_)).get_implementation();
}

}  // namespace drained_wait_detail

// Completes with no error once `socket`, read empty by the caller, may hold
// data again; with operation_aborted when cancelled or closed.
template <class Socket, class Token>
auto async_wait_after_drain(Socket& socket, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code)>(
        [&socket](auto handler) {
            namespace d = drained_wait_detail;
            using Handler = decltype(handler);
            using Op = d::WaitOp<Handler, typename Socket::executor_type>;
            auto& impl = d::implementation_of(socket);
            auto& reactor = net::use_service<net::detail::reactor>(socket.get_executor().context());
            const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
            auto slot = net::get_associated_cancellation_slot(handler);
            typename Op::ptr p = {net::detail::addressof(handler), Op::ptr::allocate(handler), 0};
            p.p = new (p.v) Op(handler, socket.get_executor());
            if (slot.is_connected())
                p.p->cancellation_key_ =
                    &slot.template emplace<d::Cancellation>(&reactor, &impl.reactor_data_, impl.socket_);
            reactor.start_op(net::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, is_continuation,
                             true);
            p.v = p.p = 0;
        },
        token);
}

}  // namespace wsbridge
