// Stands in for a slow DNS server in the bridge's lookup test, loaded into the
// bridge with LD_PRELOAD: a name starting with "slow-" takes two seconds (or
// WSBRIDGE_SLOW_LOOKUP_SECONDS) and is then not found, without any query
// leaving the machine; every other name goes to the system resolver. Each slow
// lookup that starts writes "slow lookup started: NAME" to standard error, so a
// test can count which ones ran.

#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::chrono::seconds slow_lookup_time() {
    const char* given = std::getenv("WSBRIDGE_SLOW_LOOKUP_SECONDS");
    return std::chrono::seconds(given ? std::atoi(given) : 2);
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    if (node != nullptr && std::strncmp(node, "slow-", 5) == 0) {
        static const auto delay = slow_lookup_time();
        const std::string line = std::string("slow lookup started: ") + node + "\n";
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());  // one line, one write
        std::this_thread::sleep_for(delay);
        return EAI_NONAME;
    }
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real(node, service, hints, res);
}
