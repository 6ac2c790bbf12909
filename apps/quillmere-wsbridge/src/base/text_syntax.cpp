#include "base/text_syntax.hpp"

#include <algorithm>

namespace wsbridge {

std::optional<std::uint16_t> parse_port(std::string_view text, LeadingZeros zeros) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    if (zeros == LeadingZeros::refused && text.size() > 1 && text.front() == '0') return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    unsigned value = 0;
    for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (auto at = text.find(separator); at != std::string_view::npos; at = text.find(separator)) {
        pieces.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    pieces.push_back(text);
    return pieces;
}

}  // namespace wsbridge
