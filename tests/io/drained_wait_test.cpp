// The wait after a drain, on a real UDP socket on loopback: it completes for
// data that comes after the socket was read empty, whether that data came
// before or after the wait began, completes at most once while nothing comes
// (a fresh socket's first wait may), and ends
// with operation_aborted when cancelled or closed.

#include "io/drained_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>

namespace wsbridge::testing {
namespace {

using net::ip::udp;

class DrainedWaitTest : public ::testing::Test {
protected:
    DrainedWaitTest() {
        receiver_.open(udp::v4());
        receiver_.bind({net::ip::address_v4::loopback(), 0});
        sender_.open(udp::v4());
    }

    void send_one() { sender_.send_to(net::buffer("x", 1), receiver_.local_endpoint()); }

    // Reads the socket empty, as the relay does, outside Asio; how many it took.
    int drain() {
        std::array<char, 64> room{};
        int taken = 0;
        while (::recv(receiver_.native_handle(), room.data(), room.size(), MSG_DONTWAIT) >= 0) ++taken;
        return taken;
    }

    // Starts the wait; its outcome lands in `outcome_`.
    void start_wait() {
        async_wait_after_drain(receiver_, net::bind_cancellation_slot(
                                              cancel_.slot(), [this](boost::system::error_code ec) { outcome_ = ec; }));
    }

    // Starts a wait on the drained socket and checks that it stays pending.
    // A fresh socket's first wait, like one after an event nobody waited
    // for, may complete at once; the read after it finds nothing, and the
    // next wait must then hold.
    void start_pending_wait() {
        outcome_.reset();
        drain();
        start_wait();
        run_ready();
        if (outcome_) {
            ASSERT_FALSE(*outcome_) << outcome_->message();
            ASSERT_EQ(drain(), 0);
            outcome_.reset();
            start_wait();
            run_ready();
        }
        ASSERT_FALSE(outcome_) << "completed twice with nothing to read";
    }

    // Runs what is ready now, the reactor's look at the sockets included; no waiting.
    void run_ready() {
        io_.restart();
        for (int i = 0; i < 4; ++i) io_.poll();
    }

    // Runs until the wait completes, bounded far beyond what a loaded machine needs.
    void run_until_done() {
        io_.restart();
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !outcome_ && std::chrono::steady_clock::now() < until;)
            io_.run_one_for(std::chrono::milliseconds(100));
    }

    net::io_context io_{1};
    net::executor_work_guard<net::io_context::executor_type> busy_{io_.get_executor()};
    net::basic_datagram_socket<udp, ConnectionExecutor> receiver_{io_.get_executor()};
    net::basic_datagram_socket<udp, ConnectionExecutor> sender_{io_.get_executor()};
    net::cancellation_signal cancel_;
    std::optional<boost::system::error_code> outcome_;
};

TEST_F(DrainedWaitTest, ADatagramAfterTheDrainCompletesAWaitThatBeganBeforeIt) {
    // Twice: the second wait starts after the first one's event was used up.
    for (int round = 0; round < 2; ++round) {
        ASSERT_NO_FATAL_FAILURE(start_pending_wait()) << "round " << round;
        send_one();
        run_until_done();
        ASSERT_TRUE(outcome_) << "round " << round;
        EXPECT_FALSE(*outcome_) << outcome_->message();
        EXPECT_EQ(drain(), 1) << "round " << round;
    }
}

TEST_F(DrainedWaitTest, ADatagramThatCameWhileNobodyWaitedCompletesTheWaitAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_pending_wait());
    send_one();
    run_until_done();
    ASSERT_EQ(drain(), 1);
    outcome_.reset();

    send_one();
    run_ready();  // the reactor sees the datagram's event while no wait is queued
    start_wait();
    run_ready();
    ASSERT_TRUE(outcome_);
    EXPECT_FALSE(*outcome_) << outcome_->message();
    EXPECT_EQ(drain(), 1);
}

TEST_F(DrainedWaitTest, CancellingOrClosingEndsAPendingWaitAsAborted) {
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"cancelled", [this] { cancel_.emit(net::cancellation_type::terminal); }},
        {"closed", [this] { receiver_.close(); }},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(start_pending_wait()) << c.name;
        c.end();
        run_until_done();
        ASSERT_TRUE(outcome_) << c.name;
        EXPECT_EQ(*outcome_, net::error::operation_aborted) << c.name;
    }
}

}  // namespace
}  // namespace wsbridge::testing
