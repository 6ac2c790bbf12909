#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <cmath>

namespace wsbridge::metrics {

namespace {

std::string_view type_name(Type type) {
    switch (type) {
        case Type::counter: return "counter";
        case Type::gauge: return "gauge";
        case Type::histogram: return "histogram";
    }
    return "untyped";
}

std::string escaped(std::string_view text, bool quotes) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '"' && quotes) out += "\\\"";
        else out += c;
    }
    return out;
}

}  // namespace

std::string escape_label_value(std::string_view value) { return escaped(value, true); }

std::string escape_help(std::string_view help) { return escaped(help, false); }

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", value);
}

void Exposition::family(std::string_view name, Type type, std::string_view help) {
    fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, escape_help(help), name,
                   type_name(type));
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value) {
    line(name, labels, fmt::format("{}", value));
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value) {
    line(name, labels, fmt::format("{}", value));
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
    line(name, labels, format_float(value));
}

void Exposition::histogram(std::string_view name, std::string_view help, std::span<const double> bounds,
                           std::span<const std::uint64_t> counts, double sum) {
    family(name, Type::histogram, help);
    const auto bucket = fmt::format("{}_bucket", name);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        cumulative += i < counts.size() ? counts[i] : 0;
        const auto le = format_float(bounds[i]);
        sample(bucket, {{"le", le}}, cumulative);
    }
    if (counts.size() > bounds.size()) cumulative += counts[bounds.size()];
    sample(bucket, {{"le", "+Inf"}}, cumulative);
    sample(fmt::format("{}_sum", name), {}, sum);
    sample(fmt::format("{}_count", name), {}, cumulative);
}

void Exposition::line(std::string_view name, std::initializer_list<Label> labels, std::string_view value) {
    auto out = std::back_inserter(text_);
    text_ += name;
    if (labels.size() > 0) {
        char separator = '{';
        for (const auto& label : labels) {
            fmt::format_to(out, "{}{}=\"{}\"", separator, label.name, escape_label_value(label.value));
            separator = ',';
        }
        text_ += '}';
    }
    fmt::format_to(out, " {}\n", value);
}

}  // namespace wsbridge::metrics
