// Reads arbitrary bytes as a QPACK field section (the HEADERS frame's
// payload) and checks, beyond the sanitizers: an accepted section stays
// within the decoder's bound; encoding its fields and decoding them again
// gives the same fields; and reading them as a request does not crash.
#include "webtransport/qpack.hpp"
#include "webtransport/request.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

constexpr std::size_t BOUND = 4096;  // small, so that the fuzzer reaches it

[[noreturn]] void fail(const char* what, std::size_t size) {
    std::fprintf(stderr, "qpack_fuzz: %s (section of %zu bytes)\n", what, size);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto fields = wsbridge::h3::decode_field_section(std::span(data, size), BOUND);
    if (!fields) return 0;
    std::size_t section = 0;
    for (const auto& field : *fields) section += field.name.size() + field.value.size() + 32;
    if (section > BOUND) fail("accepted a section over the bound", size);
    const auto again = wsbridge::h3::decode_field_section(wsbridge::h3::encode_field_section(*fields), BOUND);
    if (!again || *again != *fields) fail("the fields do not survive encoding", size);
    (void)wsbridge::h3::read_request(*fields);
    return 0;
}
