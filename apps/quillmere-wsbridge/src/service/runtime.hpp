#pragma once

// The runtime the bridge runs on, behind a face without networking headers so
// the process entry stays free of them.

#include "config/config.hpp"
#include "base/error.hpp"

#include <memory>

namespace wsbridge {

struct ListenerServices;

// The main thread's context, which runs the listener, and the connection
// workers (one per processor the process may use, or --workers), each a
// context run by one thread, for the connection tasks. A
// connection stays on its worker, so its steps never need a lock and no
// completion has to wake another thread.
class Runtime {
public:
    // Fails with the system's error when a context or a thread cannot be made.
    static Result<std::unique_ptr<Runtime>> create();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs the bridge on the calling thread, after stopping the workers;
    // returns an error when start-up fails, and success once a drain
    // (--drain-timeout) has ended. Without a drain it never succeeds.
    Result<void> serve(Config config);

private:
    Result<void> size_workers(const Config& config);
    Result<void> serve_with_drain(Config config, const ListenerServices& services);

    struct Contexts;
    explicit Runtime(std::unique_ptr<Contexts> contexts);
    std::unique_ptr<Contexts> contexts_;
};

}  // namespace wsbridge
