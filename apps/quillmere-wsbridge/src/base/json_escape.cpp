#include "base/json_escape.hpp"

namespace wsbridge {

namespace {

// The two-character escape for `c`, or 0 when it has none.
constexpr char short_escape(unsigned char c) {
    switch (c) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '\b':
            return 'b';
        case '\t':
            return 't';
        case '\n':
            return 'n';
        case '\f':
            return 'f';
        case '\r':
            return 'r';
        default:
            return 0;
    }
}

// Appends `text` with the minimal escaping: quote, backslash and the control
// characters; everything else, non-ASCII included, is copied unchanged.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (unsigned char c : text) {
        if (char e = short_escape(c); e != 0) {
            out += '\\';
            out += e;
        } else if (c < 0x20) {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

std::size_t escaped_size(std::string_view text) {
    std::size_t size = text.size();
    for (unsigned char c : text) {
        if (short_escape(c) != 0)
            size += 1;  // a backslash before the letter
        else if (c < 0x20)
            size += 5;  // "\u00xx" in place of one byte
    }
    return size;
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    append_escaped(out, text);
    out += '"';
}

}  // namespace wsbridge
