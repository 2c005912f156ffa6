/* The floor for `pelmar status`: the same management exchange in plain C.
 * One connect to 127.0.0.1:PORT, one write of the request read from the file
 * REQUEST (password line and "state"), then reads until the line "END". Prints
 * the reply and exits 0 only when a state line came before "END", so the
 * timing script can tell that it did the same work.
 *
 *   status_floor PORT REQUEST */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* A state report line, "TIME,STATE,...": digits, then a comma. */
static int hasStateLine(const char* reply) {
  for (const char* line = reply; line != NULL; line = strchr(line, '\n')) {
    if (*line == '\n') line++;
    const char* p = line;
    while (*p >= '0' && *p <= '9')
      p++;
    if (p > line && *p == ',') return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  char request[512];
  int in = open(argv[2], O_RDONLY | O_CLOEXEC);
  ssize_t n = in < 0 ? -1 : read(in, request, sizeof request);
  if (n <= 0) return 2;
  close(in);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  if (write(fd, request, (size_t)n) != n) return 1;
  static char reply[65536];
  size_t got = 0;
  while (got < sizeof reply - 1) {
    ssize_t r = read(fd, reply + got, sizeof reply - 1 - got);
    if (r <= 0) return 1;
    got += (size_t)r;
    reply[got] = '\0';
    if (strstr(reply, "\r\nEND\r\n") != NULL) {
      fputs(reply, stdout);
      return hasStateLine(reply) ? 0 : 1;
    }
  }
  return 1;
}
