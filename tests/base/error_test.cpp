#include "base/error.hpp"

#include <gtest/gtest.h>

namespace wsbridge {
namespace {

TEST(ErrorChain, RendersPlainAlternateAndDebug) {
    auto leaf = ErrorChain("Address already in use (os error 98)");
    auto one = leaf.context("bind 0.0.0.0:8080");
    auto two = one.context("start-up");

    EXPECT_EQ(fmt::format("{}", two), "start-up");
    EXPECT_EQ(fmt::format("{:#}", two), "start-up: bind 0.0.0.0:8080: Address already in use (os error 98)");
    EXPECT_EQ(fmt::format("{:?}", leaf), "Address already in use (os error 98)");
    EXPECT_EQ(fmt::format("{:?}", one),
              "bind 0.0.0.0:8080\n\nCaused by:\n    Address already in use (os error 98)");
    EXPECT_EQ(fmt::format("{:?}", two),
              "start-up\n\nCaused by:\n"
              "    0: bind 0.0.0.0:8080\n"
              "    1: Address already in use (os error 98)");
}

TEST(ErrorChain, IndentsMultiLineCauses) {
    auto single = ErrorChain("first\nsecond").context("outer");
    EXPECT_EQ(single.debug(), "outer\n\nCaused by:\n    first\n    second");
    auto numbered = ErrorChain("first\nsecond").context("middle").context("outer");
    EXPECT_EQ(numbered.debug(), "outer\n\nCaused by:\n    0: middle\n    1: first\n       second");
}

TEST(ErrorChain, ContextLeavesTheOriginalUnchanged) {
    auto leaf = ErrorChain("leaf");
    auto wrapped = leaf.context("outer");
    EXPECT_EQ(leaf.cause(), nullptr);
    ASSERT_NE(wrapped.cause(), nullptr);
    EXPECT_EQ(wrapped.cause()->message(), "leaf");
}

TEST(ErrorChain, SystemErrorsShowMessageAndNumberOthersTheirOwnWording) {
    struct Case {
        ErrorChain error;
        std::string message;
    };
    const Case cases[] = {
        {ErrorChain::from(std::error_code(EADDRINUSE, std::system_category())), "Address already in use (os error 98)"},
        {ErrorChain::from(boost::system::error_code(EMFILE, boost::system::system_category())),
         "Too many open files (os error 24)"},
        // A library's own category keeps its wording: no number is made up for it.
        {ErrorChain::from(boost::system::error_code(boost::system::errc::make_error_code(
             boost::system::errc::no_such_file_or_directory))),
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.message(), c.message);
    }
}

}  // namespace
}  // namespace wsbridge
