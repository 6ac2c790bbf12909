#pragma once

// What the metrics server answers, apart from the HTTP I/O: /metrics,
// /healthz and /readyz for GET and HEAD, 404 for any other path, 405 for any
// other method.

#include <functional>
#include <string>
#include <string_view>

namespace wsbridge::metrics {

struct HttpAnswer {
    unsigned status = 200;
    std::string_view content_type;
    std::string body;  // for HEAD too: the server sends its length, not the bytes
    bool allow_header = false;  // "Allow: GET, HEAD", with 405
};

// The answer to `method` on `target` (a query is ignored). `accepting` is the
// readiness; `scrape` renders the metrics, and runs only for /metrics.
HttpAnswer answer(std::string_view method, std::string_view target, bool accepting,
                  const std::function<std::string()>& scrape);

}  // namespace wsbridge::metrics
