/* The floor for the browser's round trip: a native-messaging host that reads
 * one framed message and answers at once with a fixed reply. */
#include <stdint.h>
#include <unistd.h>

int main(void) {
  static const char reply[] =
      "{\"version\":1,\"ok\":true,\"status\":{\"state\":\"unavailable\",\"can_control\":false}}";
  char buf[16384];
  unsigned char len[4];
  if (read(0, len, 4) != 4) return 1;
  uint32_t n = (uint32_t)len[0] | (uint32_t)len[1] << 8 | (uint32_t)len[2] << 16 | (uint32_t)len[3] << 24;
  while (n > 0) {
    ssize_t r = read(0, buf, n < sizeof buf ? n : sizeof buf);
    if (r <= 0) return 1;
    n -= (uint32_t)r;
  }
  const uint32_t m = sizeof reply - 1;
  const unsigned char head[4] = {m & 0xff, (m >> 8) & 0xff, (m >> 16) & 0xff, (m >> 24) & 0xff};
  if (write(1, head, 4) != 4 || write(1, reply, m) != (ssize_t)m) return 1;
  return 0;
}
