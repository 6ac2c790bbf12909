#pragma once

#include <fmt/format.h>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <string>
#include <system_error>

namespace wsbridge {

// A failure as a value: one message and, optionally, the error it wraps.
//
// Three renderings:
//   plain     "{}"   the outermost message only;
//   alternate "{:#}" every message, outermost first, joined by ": ";
//   debug     "{:?}" the outermost message, then "Caused by:" and one line per cause.
class ErrorChain {
public:
    ErrorChain() = default;  // Result<T>::error() needs it; never shown
    explicit ErrorChain(std::string message) : message_(std::move(message)) {}

    // A leaf error for an error code. Operating-system errors read
    // "{message} (os error {number})"; the errors of other libraries (the
    // WebSocket layer, the resolver, end of stream) keep their own wording.
    static ErrorChain from(const boost::system::error_code& error);
    static ErrorChain from(const std::error_code& error);  // always a system error here

    // Returns a new error naming the failed step, with *this as its cause.
    [[nodiscard]] ErrorChain context(std::string step) const&;
    [[nodiscard]] ErrorChain context(std::string step) &&;

    const std::string& message() const { return message_; }
    const ErrorChain* cause() const { return cause_.get(); }

    std::string plain() const { return message_; }
    std::string alternate() const;
    std::string debug() const;

private:
    std::string message_;
    std::shared_ptr<const ErrorChain> cause_;  // immutable, so copies may share it
};

template <class T>
using Result = boost::system::result<T, ErrorChain>;

// Lets Result<T>::value() throw for an ErrorChain; the code base itself uses
// has_value()/operator* and never relies on it.
[[noreturn]] void throw_exception_from_error(const ErrorChain& error, const boost::source_location& loc);

}  // namespace wsbridge

template <>
struct fmt::formatter<wsbridge::ErrorChain> {
    enum class Form { plain, alternate, debug };
    Form form = Form::plain;

    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            form = Form::alternate;
            ++it;
        } else if (it != ctx.end() && *it == '?') {
            form = Form::debug;
            ++it;
        }
        if (it != ctx.end() && *it != '}') throw format_error("invalid format for ErrorChain");
        return it;
    }

    template <class FormatContext>
    auto format(const wsbridge::ErrorChain& error, FormatContext& ctx) const {
        switch (form) {
            case Form::alternate: return fmt::format_to(ctx.out(), "{}", error.alternate());
            case Form::debug: return fmt::format_to(ctx.out(), "{}", error.debug());
            case Form::plain: break;
        }
        return fmt::format_to(ctx.out(), "{}", error.message());
    }
};
