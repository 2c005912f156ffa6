/* The floor for the bridge's whole run: the same framed exchange with no
 * checks, no JSON and no C++ runtime. Reads one framed request from standard
 * input, sends it to the controller socket named by PELMAR_AGENT_SOCKET,
 * reads one framed reply and writes it to standard output. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int readFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, buf, n);
    if (r <= 0) return -1;
    buf += r;
    n -= (size_t)r;
  }
  return 0;
}

static int writeFull(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w <= 0) return -1;
    buf += w;
    n -= (size_t)w;
  }
  return 0;
}

/* One frame from fd into buf (4-byte little-endian length, then the body);
 * returns the whole frame's size or -1. */
static ssize_t readFrame(int fd, char* buf, size_t cap) {
  if (readFull(fd, buf, 4) != 0) return -1;
  uint32_t n = (uint32_t)(unsigned char)buf[0] | (uint32_t)(unsigned char)buf[1] << 8 |
               (uint32_t)(unsigned char)buf[2] << 16 | (uint32_t)(unsigned char)buf[3] << 24;
  if (n == 0 || n > cap - 4) return -1;
  if (readFull(fd, buf + 4, n) != 0) return -1;
  return (ssize_t)n + 4;
}

int main(void) {
  static char buf[16384 + 4];
  const char* path = getenv("PELMAR_AGENT_SOCKET");
  if (path == NULL || strlen(path) >= sizeof(((struct sockaddr_un*)0)->sun_path)) return 1;
  ssize_t n = readFrame(0, buf, sizeof buf);
  if (n < 0) return 1;
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  if (writeFull(fd, buf, (size_t)n) != 0) return 1;
  n = readFrame(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) return 1;
  return writeFull(1, buf, (size_t)n) == 0 ? 0 : 1;
}
