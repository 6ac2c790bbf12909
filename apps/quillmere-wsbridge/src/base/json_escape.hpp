#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wsbridge {

// The minimal JSON string escaping, shared by the reply writer and the reader's
// error messages: quote, backslash and the control characters are escaped;
// everything else, solidus, DEL and non-ASCII included, is copied unchanged.

// Length of `text` once escaped, without the surrounding quotes.
std::size_t escaped_size(std::string_view text);

// Appends `text` escaped and between quotes.
void append_quoted(std::string& out, std::string_view text);

}  // namespace wsbridge
