#pragma once

#include <spdlog/logger.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsbridge::logging {

// Environment variables read at start-up.
inline constexpr const char* FILTER_ENV = "QUILLMERE_LOG";
inline constexpr const char* STYLE_ENV = "QUILLMERE_LOG_STYLE";

// Every record the service writes carries this target.
inline constexpr std::string_view TARGET = "quillmere_wsbridge::bridge";

enum class Level { off, error, warn, info, debug, trace };  // least to most verbose

// A comma-separated directive list: "info", "quillmere_wsbridge=debug", "off".
// Among the directives whose target is a prefix of a record's target (a bare
// level matches every target), the longest target decides.
class Filter {
public:
    // Bad directives are skipped; each adds a description to `warnings`.
    static Filter parse(std::string_view spec, std::vector<std::string>& warnings);

    Level level_for(std::string_view target) const;
    Level max_level() const;  // the most verbose level any directive admits

private:
    struct Directive {
        std::optional<std::string> target;
        Level level;
    };
    std::vector<Directive> directives_;
};

enum class Style { automatic, always, never };
Style parse_style(const char* value);

// Formats one record: "[2024-06-01T12:00:00Z INFO  target] message", further
// message lines indented by four spaces; with `styled`, only the brackets and
// the level carry escape sequences.
std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target,
                        std::string_view message, bool styled);

// Installs the process-wide logger from the environment; call once at start-up.
void init_from_env();

// The process-wide maximum level, the cheap "could anything log this?" check.
bool max_level_admits(Level level);

spdlog::logger& log();

}  // namespace wsbridge::logging
