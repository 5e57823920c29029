/* Load generator and sink for bench/relay_bench.sh.
 *
 *   zel_load serve ADDR PORT            sink/source; one thread per connection
 *   zel_load stream ADDR PORT BYTES     one stream of BYTES, prints "seconds bytes"
 *   zel_load rate ADDR PORT COUNT       COUNT short exchanges, prints "seconds count"
 *   zel_load hold ADDR PORT N           N idle connections; prints "held" and
 *                                       keeps them until its stdin ends
 *
 * Every connection starts with one mode byte:
 *   'S'  the server reads to the end of the stream, then answers the byte
 *        count (8 bytes, little-endian) and closes;
 *   'R'  a 64-byte request (mode byte included); the server answers 128 bytes,
 *        then waits for the end of the stream and closes;
 *   'H'  the server stays silent until the end of the stream, then closes.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BUF (256 * 1024)
#define REQ 64
#define REPLY 128

static void die(const char *what) {
  perror(what);
  exit(1);
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static struct sockaddr_in address(const char *addr, const char *port) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)atoi(port));
  if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
    fprintf(stderr, "bad address %s\n", addr);
    exit(2);
  }
  return sa;
}

static int read_full(int fd, void *buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, (char *)buf + got, n - got);
    if (r <= 0) return -1;
    got += (size_t)r;
  }
  return 0;
}

static int write_full(int fd, const void *buf, size_t n) {
  size_t put = 0;
  while (put < n) {
    ssize_t w = write(fd, (const char *)buf + put, n - put);
    if (w <= 0) return -1;
    put += (size_t)w;
  }
  return 0;
}

/* Reads until the end of the stream; returns the byte count. */
static uint64_t drain(int fd) {
  static __thread char buf[BUF];
  uint64_t total = 0;
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) return total;
    total += (uint64_t)r;
  }
}

static void *serve_one(void *arg) {
  int fd = (int)(intptr_t)arg;
  char mode;
  if (read_full(fd, &mode, 1) == 0) {
    if (mode == 'S') {
      uint64_t n = drain(fd) + 1; /* the mode byte counts too */
      write_full(fd, &n, sizeof n);
    } else if (mode == 'R') {
      char req[REQ - 1], reply[REPLY];
      memset(reply, 'r', sizeof reply);
      if (read_full(fd, req, sizeof req) == 0 && write_full(fd, reply, sizeof reply) == 0)
        drain(fd);
    } else if (mode == 'H') {
      drain(fd);
    }
  }
  close(fd);
  return NULL;
}

static int serve(const char *addr, const char *port) {
  struct sockaddr_in sa = address(addr, port);
  int ls = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  if (ls < 0) die("socket");
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(ls, (struct sockaddr *)&sa, sizeof sa) < 0) die("bind");
  if (listen(ls, 1024) < 0) die("listen");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 1 << 20);
  for (;;) {
    int fd = accept(ls, NULL, NULL);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      die("accept");
    }
    pthread_t t;
    if (pthread_create(&t, &attr, serve_one, (void *)(intptr_t)fd) != 0) close(fd);
  }
  return 0; /* not reached: the bench script kills the server */
}

static int dial(struct sockaddr_in *sa) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  if (connect(fd, (struct sockaddr *)sa, sizeof *sa) < 0) die("connect");
  return fd;
}

static int stream(const char *addr, const char *port, const char *bytes) {
  struct sockaddr_in sa = address(addr, port);
  uint64_t want = strtoull(bytes, NULL, 10), sent = 0, echoed = 0;
  static char buf[BUF];
  memset(buf, 'x', sizeof buf);
  buf[0] = 'S';
  double t0 = now();
  int fd = dial(&sa);
  while (sent < want) {
    size_t n = want - sent < sizeof buf ? (size_t)(want - sent) : sizeof buf;
    if (write_full(fd, buf, n) < 0) die("write");
    buf[0] = 'x';
    sent += n;
  }
  shutdown(fd, SHUT_WR);
  if (read_full(fd, &echoed, sizeof echoed) < 0) die("read count");
  double t = now() - t0;
  close(fd);
  if (echoed != sent) {
    fprintf(stderr, "sink counted %llu of %llu bytes\n", (unsigned long long)echoed,
            (unsigned long long)sent);
    return 1;
  }
  printf("%.6f %llu\n", t, (unsigned long long)sent);
  return 0;
}

static int rate(const char *addr, const char *port, const char *count) {
  struct sockaddr_in sa = address(addr, port);
  long n = atol(count);
  char req[REQ], reply[REPLY];
  memset(req, 'q', sizeof req);
  req[0] = 'R';
  double t0 = now();
  for (long i = 0; i < n; i++) {
    int fd = dial(&sa);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (write_full(fd, req, sizeof req) < 0) die("write request");
    if (read_full(fd, reply, sizeof reply) < 0) {
      fprintf(stderr, "exchange %ld: no reply\n", i);
      return 1;
    }
    close(fd);
  }
  printf("%.6f %ld\n", now() - t0, n);
  return 0;
}

static int hold(const char *addr, const char *port, const char *count) {
  struct sockaddr_in sa = address(addr, port);
  int n = atoi(count);
  int *fds = calloc((size_t)n, sizeof *fds);
  for (int i = 0; i < n; i++) {
    fds[i] = dial(&sa);
    if (write_full(fds[i], "H", 1) < 0) die("write");
  }
  printf("held\n");
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  for (int i = 0; i < n; i++) close(fds[i]);
  return 0;
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && !strcmp(argv[1], "serve")) return serve(argv[2], argv[3]);
  if (argc == 5 && !strcmp(argv[1], "stream")) return stream(argv[2], argv[3], argv[4]);
  if (argc == 5 && !strcmp(argv[1], "rate")) return rate(argv[2], argv[3], argv[4]);
  if (argc == 5 && !strcmp(argv[1], "hold")) return hold(argv[2], argv[3], argv[4]);
  fprintf(stderr, "usage: zel_load serve|stream|rate|hold ADDR PORT [N]\n");
  return 2;
}
