// The relay protocol's one line reader (read_line), which the relay and the
// server's registration both read with, on bytes from a peer socket.
//
// Input: one selector byte (the buffer size is 2 + its low 7 bits; bit 7 is
// left unused, so that older inputs keep their meaning), then the stream. Lines are read until the
// reader reports the end; the lines put back together (a line feed after each line that ended
// before the buffer filled) must be exactly the stream without its carriage returns, up to the last
// line feed, and no line may be longer than the buffer allows.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_io.h"
#include "internal.h"
#include "transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    auto reader = [](int fd, char *buf, int n, int wait) { return read_line(fd, buf, n, wait, 0); };
    const int bufsize = 2 + (data[0] & 0x7f);
    fuzz::socket_pair sp;
    const size_t len = sp.feed_and_end(data + 1, size - 1);
    const int fd = sp.test;

    // Degenerate buffers read nothing.
    char one[1] = {'x'};
    FUZZ_CHECK(reader(fd, nullptr, 16, 5) == -1);
    FUZZ_CHECK(reader(fd, one, 0, 5) == -1 && one[0] == 'x');
    FUZZ_CHECK(reader(fd, one, 1, 5) == 0 && one[0] == '\0');

    std::string stripped;
    for (size_t i = 0; i < len; i++)
        if (data[1 + i] != '\r') stripped.push_back(static_cast<char>(data[1 + i]));

    std::string rebuilt;
    char buf[160];
    for (size_t calls = 0;; calls++) {
        // Every call consumes at least one byte or ends the loop.
        FUZZ_CHECK(calls <= len + 1);
        memset(buf, 0x55, sizeof buf);
        const int n = reader(fd, buf, bufsize, 5);
        if (n < 0) {
            FUZZ_CHECK(n == -1 && buf[0] == '\0');
            break;
        }
        FUZZ_CHECK(n < bufsize && buf[n] == '\0');
        FUZZ_CHECK(memchr(buf, '\n', static_cast<size_t>(n)) == nullptr);
        FUZZ_CHECK(memchr(buf, '\r', static_cast<size_t>(n)) == nullptr);
        rebuilt.append(buf, static_cast<size_t>(n));
        if (n < bufsize - 1) rebuilt.push_back('\n');
    }
    // A line cut at the buffer's size is followed by the rest of its line;
    // what the end of stream interrupted holds no line feed.
    FUZZ_CHECK(rebuilt.size() <= stripped.size());
    FUZZ_CHECK(stripped.compare(0, rebuilt.size(), rebuilt) == 0);
    FUZZ_CHECK(stripped.find('\n', rebuilt.size()) == std::string::npos);
    return 0;
}
