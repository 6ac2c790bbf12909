#include "base/error.hpp"

#include <stdexcept>
#include <vector>

namespace wsbridge {

namespace {

// Appends `text`, putting `indent` before every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out.append(indent);
    }
}

}  // namespace

ErrorChain ErrorChain::from(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category())
        return from(std::error_code(error.value(), std::system_category()));
    return ErrorChain(error.message());
}

ErrorChain ErrorChain::from(const std::error_code& error) {
    return ErrorChain(fmt::format("{} (os error {})", error.message(), error.value()));
}

ErrorChain ErrorChain::context(std::string step) const& {
    ErrorChain outer(std::move(step));
    outer.cause_ = std::make_shared<const ErrorChain>(*this);
    return outer;
}

ErrorChain ErrorChain::context(std::string step) && {
    ErrorChain outer(std::move(step));
    outer.cause_ = std::make_shared<const ErrorChain>(std::move(*this));
    return outer;
}

std::string ErrorChain::alternate() const {
    std::string out = message_;
    for (const ErrorChain* c = cause(); c != nullptr; c = c->cause()) {
        out += ": ";
        out += c->message_;
    }
    return out;
}

std::string ErrorChain::debug() const {
    std::vector<const std::string*> causes;
    for (const ErrorChain* c = cause(); c != nullptr; c = c->cause()) causes.push_back(&c->message_);

    std::string out = message_;
    if (causes.empty()) return out;
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
        out += "\n    ";
        append_indented(out, *causes.front(), "    ");
        return out;
    }
    for (std::size_t i = 0; i < causes.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, *causes[i], "       ");
    }
    return out;
}

void throw_exception_from_error(const ErrorChain& error, const boost::source_location&) {
    throw std::runtime_error(error.alternate());
}

}  // namespace wsbridge
