#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// QPACK's static table (RFC 9204 Appendix A): 99 fields, indexed from 0.
namespace wsbridge::h3 {

struct StaticField {
    std::string_view name;
    std::string_view value;
};

inline constexpr std::size_t STATIC_TABLE_SIZE = 99;

// The entry at `index`, or nullopt past the table's end.
std::optional<StaticField> static_field(std::size_t index);

// The index of an entry with this name and value, or nullopt.
std::optional<std::size_t> find_static_field(std::string_view name, std::string_view value);

// The index of the first entry with this name, or nullopt.
std::optional<std::size_t> find_static_name(std::string_view name);

}  // namespace wsbridge::h3
