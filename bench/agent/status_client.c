/* A minimal client for timing the controller's "status" request against the
 * same management exchange done directly (the floor).
 *
 *   agent_status_client unix SOCKET COUNT
 *       COUNT "status" requests to the controller, one connection each
 *   agent_status_client mgmt PORT PASSWORD_FILE COUNT
 *       COUNT "state" exchanges with the management interface on 127.0.0.1
 *   agent_status_client both SOCKET PORT PASSWORD_FILE COUNT
 *       the two, alternating one by one, so that load drift on a shared
 *       machine hits both alike
 *
 * Prints "median_us p99_us" of the per-request wall time (for "both": the
 * controller's, then the direct exchange's). */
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

static void report(double* t, int count) {
  qsort(t, (size_t)count, sizeof *t, cmp);
  const int p99 = (count * 99) / 100 < count ? (count * 99) / 100 : count - 1;
  printf("%.0f %.0f", t[count / 2], t[p99]);
}

/* "password\nstate\n" from the first line of the password file. */
static void stateRequest(const char* passwordFile, char* request) {
  FILE* f = fopen(passwordFile, "r");
  if (f == NULL || fgets(request, 200, f) == NULL) die("password file");
  fclose(f);
  request[strcspn(request, "\n")] = 0;
  strcat(request, "\nstate\n");
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  const int isUnix = strcmp(mode, "unix") == 0, isMgmt = strcmp(mode, "mgmt") == 0, isBoth = strcmp(mode, "both") == 0;
  if (!(isUnix && argc == 4) && !(isMgmt && argc == 5) && !(isBoth && argc == 6)) {
    fprintf(stderr,
            "usage: %s unix SOCKET COUNT | mgmt PORT PASSWORD_FILE COUNT | both SOCKET PORT PASSWORD_FILE COUNT\n",
            argv[0]);
    return 2;
  }
  const int count = atoi(argv[argc - 1]);
  if (count <= 0) return 2;
  char request[256] = {0};
  if (!isUnix) stateRequest(argv[argc - 2], request);
  const int port = isMgmt ? atoi(argv[2]) : isBoth ? atoi(argv[3]) : 0;
  double* viaController = malloc(sizeof(double) * (size_t)count);
  double* direct = malloc(sizeof(double) * (size_t)count);
  for (int i = 0; i < count; ++i) {
    double start;
    if (!isMgmt) {
      start = nowUs();
      unixStatus(argv[2]);
      viaController[i] = nowUs() - start;
    }
    if (!isUnix) {
      start = nowUs();
      mgmtState(port, request);
      direct[i] = nowUs() - start;
    }
  }
  if (!isMgmt) report(viaController, count);
  if (isBoth) printf(" ");
  if (!isUnix) report(direct, count);
  printf("\n");
  free(viaController);
  free(direct);
  return 0;
}
