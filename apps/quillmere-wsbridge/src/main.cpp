// quillmere-wsbridge: lets WebSocket clients reach UDP game servers.

#include "config/config.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "service/runtime.hpp"

#include <csignal>
#include <cstdio>
#include <variant>

namespace {

using namespace wsbridge;

int report_cli_exit(const CliExit& exit) {
    std::fputs(exit.text.c_str(), exit.to_stderr ? stderr : stdout);
    std::fflush(stdout);
    return exit.status;
}

int report_failure(const ErrorChain& error) {
    auto text = fmt::format("Error: {:?}\n", error);
    std::fputs(text.c_str(), stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a connection the peer has closed must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Built first, so a machine that cannot give it fails the same way whatever
    // the command line says.
    auto runtime = Runtime::create();
    if (!runtime) {
        std::fprintf(stderr, "fatal: Failed building the Runtime: %s\n", runtime.error().message().c_str());
        return 101;
    }

    logging::init_from_env();
    auto parsed = parse_cli(argc, argv);
    if (const auto* exit = std::get_if<CliExit>(&parsed)) return report_cli_exit(*exit);
    auto config = Config::from_cli(std::get<Cli>(std::move(parsed)));
    if (!config) return report_failure(config.error());
    auto served = (*runtime)->serve(std::move(*config));
    if (!served) return report_failure(served.error());
    return 0;  // drained
}
