#pragma once

// The Prometheus text exposition format, version 0.0.4: for each family a
// HELP and a TYPE line, then one line per sample, with label values and help
// texts escaped as the format asks.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace wsbridge::metrics {

inline constexpr std::string_view EXPOSITION_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { counter, gauge, histogram };

struct Label {
    std::string_view name;
    std::string_view value;
};

class Exposition {
public:
    // Starts a family: "# HELP name help" and "# TYPE name type".
    void family(std::string_view name, Type type, std::string_view help);

    // One sample line: name{label="value",...} value.
    void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
    void sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);
    void sample(std::string_view name, std::initializer_list<Label> labels, double value);

    // A whole histogram family. counts[i] is the number of observations in
    // bucket i alone (above bounds[i - 1], at most bounds[i]); counts has one
    // entry more than bounds, for those above every bound. The buckets are
    // written cumulative, then +Inf, the sum and the count.
    void histogram(std::string_view name, std::string_view help, std::span<const double> bounds,
                   std::span<const std::uint64_t> counts, double sum);

    const std::string& text() const { return text_; }

private:
    void line(std::string_view name, std::initializer_list<Label> labels, std::string_view value);

    std::string text_;
};

// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);

// A help text with backslash and line feed escaped.
std::string escape_help(std::string_view help);

// A float as the format spells it: the shortest form that reads back the
// same ("0.25", "1e-05"), or "+Inf", "-Inf", "NaN".
std::string format_float(double value);

}  // namespace wsbridge::metrics
