#pragma once

// The wording of the JSON grammar's own errors in the handshake reader.
//
// A rejected ClientHello reaches the client developer as the error text of the
// failure reply, often in a browser console, so the text has to point at the
// mistake: the JSON library says only "syntax error", while these messages name
// what was expected and where, as in "expected `,` or `}` at line 1 column 8"
// for {"v":1 "host":"h"}. The phrases stay short and conventional, and columns
// count characters rather than bytes, so that a position after non-ASCII text
// still lands where an editor shows it.

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace wsbridge {

// Where the parser stood when it stopped: what the wording depends on besides
// the text itself. Only the innermost open container counts.
struct ParserPlace {
    bool inside_array = false;   // the innermost open container is an array
    bool inside_object = false;  // the innermost open container is an object
    bool after_key = false;      // a key was read and its value has not started
};

// Describes why the JSON parser stopped with `ec` at `offset` in `text`, for
// an error of the grammar (not of the handler); `max_depth` is the nesting
// limit the parser was given.
std::string describe_parser_error(boost::system::error_code ec, std::string_view text, std::size_t offset,
                                  ParserPlace place, std::size_t max_depth);

// " at line {} column {}": lines are counted by line feeds, columns in
// characters (UTF-8 sequences), both from 1; at the end of the text the
// column is one past the last character.
std::string position_suffix(std::string_view text, std::size_t offset);

}  // namespace wsbridge
