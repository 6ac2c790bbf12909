// Reads arbitrary bytes as one HTTP/3 stream, split in two at a point the
// input's first byte chooses, and checks, beyond the sanitizers: the split
// changes nothing (the same frames, or the same error, as reading them
// whole); no kept payload exceeds the reader's bound; and a connection fed
// the same bytes as a peer's control stream and a request stream neither
// crashes nor writes to a stream after finishing it.
#include "webtransport/frames.hpp"
#include "webtransport/http3_server_connection.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

namespace {

using wsbridge::h3::Frame;
using wsbridge::h3::FrameReader;

[[noreturn]] void fail(const char* what, std::size_t size) {
    std::fprintf(stderr, "h3_frame_fuzz: %s (stream of %zu bytes)\n", what, size);
    std::abort();
}

struct Outcome {
    bool ok = true;
    std::uint64_t code = 0;
    std::vector<Frame> frames;
};

Outcome read_in_pieces(std::span<const std::uint8_t> stream, std::size_t cut) {
    FrameReader reader;
    Outcome outcome;
    for (auto piece : {stream.first(cut), stream.subspan(cut)}) {
        auto frames = reader.take(piece);
        if (!frames) {
            outcome.ok = false;
            outcome.code = static_cast<std::uint64_t>(frames.error().code);
            return outcome;
        }
        for (auto& frame : *frames) outcome.frames.push_back(std::move(frame));
    }
    return outcome;
}

// On an error only the code counts: frames completed earlier in the failing
// call are dropped, as the connection closes anyway.
bool same(const Outcome& a, const Outcome& b) {
    if (a.ok != b.ok || a.code != b.code) return false;
    if (!a.ok) return true;
    if (a.frames.size() != b.frames.size()) return false;
    for (std::size_t i = 0; i < a.frames.size(); ++i)
        if (a.frames[i].type != b.frames[i].type || a.frames[i].length != b.frames[i].length ||
            a.frames[i].payload != b.frames[i].payload)
            return false;
    return true;
}

class StrictTransport : public wsbridge::h3::Http3Transport {
public:
    std::optional<std::int64_t> open_uni_stream() override {
        next_ += 4;
        return next_;
    }
    void write_stream(std::int64_t id, std::span<const std::uint8_t>, bool fin) override {
        if (finished_.contains(id)) fail("wrote a stream after its end", 0);
        if (fin) finished_.insert(id);
    }
    void reset_stream(std::int64_t, std::uint64_t) override {}
    bool send_datagram(std::span<const std::uint8_t>) override { return true; }
    void close(std::uint64_t, std::string_view) override {
        if (closed_) fail("closed the connection twice", 0);
        closed_ = true;
    }

private:
    std::int64_t next_ = -1;
    std::set<std::int64_t> finished_;
    bool closed_ = false;
};

void drive_connection(std::span<const std::uint8_t> stream, std::size_t cut) {
    StrictTransport transport;
    int opened = 0;
    int closed = 0;
    wsbridge::h3::Http3ServerConnection connection(
        transport, {.accept = [](const wsbridge::h3::Request&) { return true; },
                    .session_open = [&] { ++opened; },
                    .datagram = [](std::span<const std::uint8_t>) {},
                    .session_closed = [&] { ++closed; }});
    connection.start();
    const std::uint8_t control_type = 0x00;
    connection.take_stream_data(2, std::span(&control_type, 1), false);
    connection.take_stream_data(2, stream.first(cut), false);
    connection.take_stream_data(0, stream.subspan(cut), true);
    connection.take_datagram(stream.first(cut));
    connection.take_connection_closed();
    if (opened > 1 || closed > opened) fail("the session opened or closed more than once", stream.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const std::size_t cut = data[0] % (stream.size() + 1);
    const Outcome whole = read_in_pieces(stream, stream.size());
    const Outcome split = read_in_pieces(stream, cut);
    if (!same(whole, split)) fail("reading in two pieces differs from reading whole", stream.size());
    for (const auto& frame : whole.frames)
        if (frame.payload.size() > wsbridge::h3::MAX_BUFFERED_PAYLOAD_BYTES)
            fail("kept a payload over the bound", stream.size());
    drive_connection(stream, cut);
    return 0;
}
