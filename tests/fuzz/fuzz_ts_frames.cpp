// Fuzz target: the relay transport's frame parser, fed a peer's byte stream
// in pieces whose sizes the input chooses. Every frame it hands out must pass
// its own payload check again and be at most the frame limit; once it calls
// the stream bad it stays bad.
#include "controls/relaylib/ts_net.h"

#include <cstdint>
#include <cstdlib>

using namespace qelm::ts::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    FrameReader reader;
    const size_t piece = 1 + data[0] % 64;
    bool bad = false;
    for (size_t off = 1; off < size; off += piece) {
        const size_t n = off + piece <= size ? piece : size - off;
        reader.Feed(reinterpret_cast<const char*>(data + off), n);
        Frame f;
        for (;;) {
            const FrameReader::Result r = reader.Next(&f);
            if (r == FrameReader::kNone)
                break;
            if (r == FrameReader::kBad) {
                bad = true;
                break;
            }
            if (bad || f.payload.size() > kMaxPayload ||
                !CheckPayload(f.kind, f.payload.data(), f.payload.size(), nullptr))
                abort();
        }
    }
    return 0;
}
