#include "base/logger.hpp"

#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace wsbridge::logging {

namespace {

std::atomic<Level> g_max_level{Level::off};

// Silent until init_from_env replaces it, before any other thread exists.
std::shared_ptr<spdlog::logger> make_silent_logger() {
    auto logger = std::make_shared<spdlog::logger>(std::string(TARGET));
    logger->set_level(spdlog::level::off);
    return logger;
}
std::shared_ptr<spdlog::logger> g_logger = make_silent_logger();

std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "off") return Level::off;
    if (lower == "error") return Level::error;
    if (lower == "warn") return Level::warn;
    if (lower == "info") return Level::info;
    if (lower == "debug") return Level::debug;
    if (lower == "trace") return Level::trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::off: return spdlog::level::off;
        case Level::error: return spdlog::level::err;
        case Level::warn: return spdlog::level::warn;
        case Level::info: return spdlog::level::info;
        case Level::debug: return spdlog::level::debug;
        case Level::trace: return spdlog::level::trace;
    }
    return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return Level::trace;
        case spdlog::level::debug: return Level::debug;
        case spdlog::level::info: return Level::info;
        case spdlog::level::warn: return Level::warn;
        default: return Level::error;
    }
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
        case Level::off: break;
    }
    return "";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::error: return "\x1b[31m";
        case Level::warn: return "\x1b[33m";
        case Level::info: return "\x1b[32m";
        case Level::debug: return "\x1b[34m";
        case Level::trace: return "\x1b[36m";
        case Level::off: break;
    }
    return "";
}

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view RESET = "\x1b[0m";

// Formats every record with format_line, so the line shape lives in one place.
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool styled) : styled_(styled) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch()).count();
        auto line = format_line(seconds, from_spdlog(msg.level), TARGET,
                                std::string_view(msg.payload.data(), msg.payload.size()), styled_);
        dest.append(line.data(), line.data() + line.size());
    }

    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(styled_); }

private:
    bool styled_;
};

bool stderr_accepts_colour() {
    if (!isatty(STDERR_FILENO)) return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && std::string_view(term) != "dumb";
}

}  // namespace

Filter Filter::parse(std::string_view spec, std::vector<std::string>& warnings) {
    Filter filter;
    while (true) {
        auto comma = spec.find(',');
        auto part = trim(spec.substr(0, comma));
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                if (auto level = parse_level(part))
                    filter.directives_.push_back({std::nullopt, *level});
                else  // a bare name enables everything for that target
                    filter.directives_.push_back({std::string(part), Level::trace});
            } else {
                auto target = trim(part.substr(0, eq));
                auto level = parse_level(trim(part.substr(eq + 1)));
                if (target.empty() || !level || part.find('=', eq + 1) != std::string_view::npos)
                    warnings.push_back(fmt::format("invalid logging spec '{}'", part));
                else
                    filter.directives_.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        spec.remove_prefix(comma + 1);
    }
    // With no usable directive at all, only errors get through.
    if (filter.directives_.empty()) filter.directives_.push_back({std::nullopt, Level::error});
    return filter;
}

Level Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        std::size_t len = d.target ? d.target->size() : 0;
        if (d.target && !target.starts_with(*d.target)) continue;
        // Later directives win ties, so "info,debug" means debug.
        if (best == nullptr || len >= (best->target ? best->target->size() : 0)) best = &d;
    }
    return best ? best->level : Level::off;
}

Level Filter::max_level() const {
    Level max = Level::off;
    for (const auto& d : directives_) max = std::max(max, d.level);
    return max;
}

Style parse_style(const char* value) {
    if (value == nullptr) return Style::automatic;
    std::string_view v(value);
    if (v == "always") return Style::always;
    if (v == "never") return Style::never;
    return Style::automatic;
}

namespace {

// The line's timestamp, "2024-06-01T12:00:00Z". A thread logs many lines in
// the same second (a connection's set-up writes several), so each thread keeps
// the last one it made and formats the time again only when the second changes.
std::string_view timestamp_of(std::int64_t unix_seconds) {
    thread_local std::int64_t made_for = -1;
    thread_local char made[32];
    thread_local std::size_t made_length = 0;
    if (unix_seconds != made_for) {
        std::time_t t = static_cast<std::time_t>(unix_seconds);
        std::tm utc{};
        gmtime_r(&t, &utc);
        made_length = std::strftime(made, sizeof made, "%Y-%m-%dT%H:%M:%SZ", &utc);
        made_for = unix_seconds;
    }
    return {made, made_length};
}

// Continuation lines of a message are indented by four spaces.
void append_indented(std::string& line, std::string_view message) {
    for (;;) {
        auto newline = message.find('\n');
        if (newline == std::string_view::npos) {
            line += message;
            return;
        }
        line += message.substr(0, newline + 1);
        line += "    ";
        message.remove_prefix(newline + 1);
    }
}

}  // namespace

std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target,
                        std::string_view message, bool styled) {
    auto name = level_name(level);
    std::string line;
    line.reserve(64 + target.size() + message.size());
    if (styled) line += DIM;
    line += '[';
    if (styled) line += RESET;
    line += timestamp_of(unix_seconds);
    line += ' ';
    if (styled) line += level_colour(level);
    line += name;
    line.append(name.size() < 5 ? 5 - name.size() : 0, ' ');  // the level's column is five wide
    if (styled) line += RESET;
    line += ' ';
    line += target;
    if (styled) line += DIM;
    line += ']';
    if (styled) line += RESET;
    line += ' ';
    append_indented(line, message);
    line += '\n';
    return line;
}

void init_from_env() {
    const char* spec = std::getenv(FILTER_ENV);
    std::vector<std::string> warnings;
    auto filter = Filter::parse(spec ? spec : "info", warnings);
    for (const auto& w : warnings) std::fprintf(stderr, "warning: %s, ignoring it\n", w.c_str());

    auto style = parse_style(std::getenv(STYLE_ENV));
    bool styled = style == Style::always || (style == Style::automatic && stderr_accepts_colour());

    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(std::make_unique<LineFormatter>(styled));
    g_logger = std::make_shared<spdlog::logger>(std::string(TARGET), std::move(sink));
    g_logger->set_level(to_spdlog(filter.level_for(TARGET)));
    g_logger->flush_on(spdlog::level::trace);  // every line reaches stderr at once
    g_max_level.store(filter.max_level(), std::memory_order_relaxed);
}

bool max_level_admits(Level level) {
    return level != Level::off && level <= g_max_level.load(std::memory_order_relaxed);
}

spdlog::logger& log() { return *g_logger; }

}  // namespace wsbridge::logging
