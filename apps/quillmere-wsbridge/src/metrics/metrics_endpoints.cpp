#include "metrics/metrics_endpoints.hpp"

#include "metrics/exposition.hpp"

namespace wsbridge::metrics {

namespace {

constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";

enum class Endpoint { metrics, healthz, readyz, unknown };

Endpoint endpoint_of(std::string_view target) {
    auto path = target.substr(0, target.find('?'));
    if (path == "/metrics") return Endpoint::metrics;
    if (path == "/healthz") return Endpoint::healthz;
    if (path == "/readyz") return Endpoint::readyz;
    return Endpoint::unknown;
}

HttpAnswer plain(unsigned status, std::string body) { return HttpAnswer{status, PLAIN_TEXT, std::move(body), false}; }

}  // namespace

HttpAnswer answer(std::string_view method, std::string_view target, bool accepting,
                  const std::function<std::string()>& scrape) {
    const auto endpoint = endpoint_of(target);
    if (endpoint == Endpoint::unknown) return plain(404, "not found\n");
    if (method != "GET" && method != "HEAD") return HttpAnswer{405, PLAIN_TEXT, "method not allowed\n", true};
    switch (endpoint) {
        case Endpoint::metrics: return HttpAnswer{200, EXPOSITION_CONTENT_TYPE, scrape(), false};
        case Endpoint::healthz: return plain(200, "ok");
        case Endpoint::readyz: return accepting ? plain(200, "ready") : plain(503, "draining");
        case Endpoint::unknown: break;
    }
    return plain(404, "not found\n");
}

}  // namespace wsbridge::metrics
