// The frame reader alone, with no socket and no TLS: any bytes, cut into
// pieces anywhere, at any times. What must hold whatever comes: nothing is
// taken that was not given, a call that stops short has an event, messages
// stay within the limit and their bytes can be read, and a failed or closed
// reader takes nothing more.
//
// Input: a byte saying how the rest is cut (the sizes of the pieces repeat
// from it) and how far the clock moves between them, then the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "endpoint/frame_reader.h"

namespace {

constexpr uint64_t kLimit = 1 << 16;

void check(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    unsigned cut = data[0];
    // The reader unmasks in place: give it a copy it may write.
    std::vector<unsigned char> bytes(data + 1, data + size);
    LauncherFrameReader* reader = launcherFrameReaderNew(kLimit, (cut & 0x80) != 0, 30000000000u);
    check(reader != nullptr);
    std::size_t piece = (cut & 0x1F) + 1;
    uint64_t now = 0;
    uint64_t step = (cut & 0x60) == 0x60 ? 40000000000u : (cut & 0x60) * 100000000u;
    bool done = false;
    std::size_t at = 0;
    unsigned sum = 0;
    while (at < bytes.size() && !done) {
        std::size_t end = std::min(bytes.size(), at + piece);
        while (at < end) {
            LauncherFrameEvent event;
            std::size_t used =
                launcherFrameReaderFeed(reader, bytes.data() + at, end - at, now, &event);
            check(used <= end - at);
            at += used;
            if (event.kind == LAUNCHER_FRAME_NEED_MORE) {
                check(at == end);
                break;
            }
            if (event.kind == LAUNCHER_FRAME_FAIL) {
                check(event.closeCode == 1002 || event.closeCode == 1007 ||
                      event.closeCode == 1008 || event.closeCode == 1009);
                done = true;
                break;
            }
            check(event.data != nullptr && event.length <= kLimit);
            if (event.kind == LAUNCHER_FRAME_CONTROL)
                check(event.length <= 125 && event.opcode >= 8 && event.opcode <= 10);
            else
                check(event.kind == LAUNCHER_FRAME_MESSAGE &&
                      (event.opcode == 1 || event.opcode == 2));
            // Every byte handed over must be readable.
            for (std::size_t i = 0; i < event.length; i++)
                sum += event.data[i];
            if (event.opcode == 8) {
                done = true;
                break;
            }
        }
        now += step;
    }
    if (done) {
        LauncherFrameEvent event;
        unsigned char more[4] = {0x81, 0x80, 0, 0};
        check(launcherFrameReaderFeed(reader, more, sizeof more, now, &event) == 0);
    }
    check(launcherFrameReaderHeldBytes(reader) <= kLimit);
    launcherFrameReaderFree(reader);
    static volatile unsigned sink;
    sink = sum;
    return 0;
}
