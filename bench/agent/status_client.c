/* A minimal client for timing the controller's "status" request against the
 * same management exchange done directly (the floor).
 *
 *   agent_status_client unix SOCKET COUNT
 *       COUNT "status" requests to the controller, one connection each
 *   agent_status_client mgmt PORT PASSWORD_FILE COUNT
 *       COUNT "state" exchanges with the management interface on 127.0.0.1
 *
 * Prints "median_us p99_us" of the per-request wall time. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static double nowUs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static void die(const char* what) {
  perror(what);
  exit(1);
}

static void sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) die("send");
    p += w;
    n -= (size_t)w;
  }
}

/* One controller request; the controller closes after its reply. */
static void unixStatus(const char* path) {
  static const char body[] = "{\"version\":1,\"action\":\"status\"}";
  char msg[64];
  const unsigned n = sizeof body - 1;
  msg[0] = (char)(n & 0xff);
  msg[1] = (char)(n >> 8);
  msg[2] = msg[3] = 0;
  memcpy(msg + 4, body, n);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) die("connect");
  sendAll(fd, msg, 4 + n);
  char buf[4096];
  size_t got = 0;
  ssize_t r;
  while ((r = recv(fd, buf, sizeof buf, 0)) > 0)
    got += (size_t)r;
  if (got < 5) {
    fprintf(stderr, "no reply\n");
    exit(1);
  }
  close(fd);
}

/* One management exchange, read until the "END" line, as pelmar does. */
static void mgmtState(int port, const char* request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) die("connect");
  sendAll(fd, request, strlen(request));
  char buf[8192];
  size_t got = 0;
  for (;;) {
    ssize_t r = recv(fd, buf + got, sizeof buf - 1 - got, 0);
    if (r <= 0) die("recv");
    got += (size_t)r;
    buf[got] = 0;
    if (strstr(buf, "\nEND\r\n") != NULL) break;
    if (got == sizeof buf - 1) die("reply too long");
  }
  close(fd);
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s unix SOCKET COUNT | mgmt PORT PASSWORD_FILE COUNT\n", argv[0]);
    return 2;
  }
  const int isUnix = strcmp(argv[1], "unix") == 0;
  const int count = atoi(argv[isUnix ? 3 : 4]);
  char request[256] = {0};
  if (!isUnix) {
    FILE* f = fopen(argv[3], "r");
    if (f == NULL || fgets(request, 200, f) == NULL) die("password file");
    fclose(f);
    request[strcspn(request, "\n")] = 0;
    strcat(request, "\nstate\n");
  }
  if (count <= 0) return 2;
  double* t = malloc(sizeof *t * (size_t)count);
  for (int i = 0; i < count; ++i) {
    const double start = nowUs();
    if (isUnix)
      unixStatus(argv[2]);
    else
      mgmtState(atoi(argv[2]), request);
    t[i] = nowUs() - start;
  }
  qsort(t, (size_t)count, sizeof *t, cmp);
  printf("%.0f %.0f\n", t[count / 2], t[(count * 99) / 100 < count ? (count * 99) / 100 : count - 1]);
  free(t);
  return 0;
}
