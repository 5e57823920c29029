/* Load generator and sink for bench/relay_bench.sh.
 *
 *   zel_load serve ADDR PORT            sink/source; one thread per connection
 *   zel_load stream ADDR PORT BYTES     one stream of BYTES, prints "seconds bytes"
 *   zel_load rate ADDR PORT COUNT       COUNT short exchanges, prints "seconds count"
 *   zel_load hold ADDR PORT N           N idle connections; prints "held" and
 *                                       keeps them until its stdin ends
 *   zel_load carry ADDR PORT N          as hold, but each connection first
 *                                       carries 2 KiB each way, then falls silent
 *   zel_load get ADDR PORT N C          N HTTP GETs with "Connection: close" on
 *                                       C parallel connections (wrk's shape, an
 *                                       exact count); prints "seconds count"
 *   zel_load pingpong ADDR PORT N       N round trips on one connection, prints
 *                                       the median and the mean in ms
 *   zel_load bursts ADDR PORT N         one stream of N bursts of 8 KiB, 5 ms
 *                                       apart; prints "seconds bytes"
 *
 * ZEL_FRONT=socks makes every client connection first pass a SOCKS5
 * handshake (CONNECT bench.test:443); ZEL_FRONT=connect first sends an HTTP
 * CONNECT for the same target and reads its answer head. The server answers
 * a CONNECT at the start of a connection with 200 and then reads the mode
 * byte, so it stands in for the upstream proxy as well as for the target.
 *
 * Every connection starts with one mode byte:
 *   'S'  the server reads to the end of the stream, then answers the byte
 *        count (8 bytes, little-endian) and closes;
 *   'R'  a 64-byte request (mode byte included); the server answers 128 bytes,
 *        then waits for the end of the stream and closes;
 *   'H'  the server stays silent until the end of the stream, then closes;
 *   'E'  the server reads 2 KiB (mode byte included), answers 2 KiB, then
 *        stays silent until the end of the stream and closes;
 *   'P'  ping-pong: for every 32-byte request the server answers 32 bytes as
 *        two writes of 16, 2 ms apart (the shape that meets Nagle's
 *        algorithm and delayed acknowledgements on a forwarder);
 *   'G'  (an HTTP GET, as wrk sends through the relay port) the server reads
 *        the request head, answers a small response with "Connection: close"
 *        and closes.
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
#define PING 32
#define CARRY 2048
#define TARGET "bench.test"

static int nodelay(int fd) {
  int one = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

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

/* Reads an HTTP head byte by byte up to its empty line; `first` holds the
 * bytes already read. Returns 0 when the head ended within 8 KiB. */
static int read_head(int fd, char *head, size_t have, size_t cap) {
  while (have < 4 || memcmp(head + have - 4, "\r\n\r\n", 4) != 0) {
    if (have + 1 >= cap) return -1;
    if (read(fd, head + have, 1) != 1) return -1;
    have++;
  }
  head[have] = 0;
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
  char mode, head[8192];
  nodelay(fd);
  if (read_full(fd, &mode, 1) == 0 && mode == 'C') {
    /* A CONNECT in front of the mode byte: open the "tunnel". */
    head[0] = mode;
    static const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (read_head(fd, head, 1, sizeof head) < 0 || write_full(fd, ok, sizeof ok - 1) < 0 ||
        read_full(fd, &mode, 1) < 0)
      mode = 0;
  }
  if (mode) {
    if (mode == 'G') {
      static const char resp[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      head[0] = mode;
      if (read_head(fd, head, 1, sizeof head) == 0) write_full(fd, resp, sizeof resp - 1);
    } else if (mode == 'P') {
      char req[PING], half[PING / 2];
      memset(half, 'p', sizeof half);
      struct timespec gap = {0, 2000000};
      while (read_full(fd, req, sizeof req) == 0) {
        if (write_full(fd, half, sizeof half) < 0) break;
        nanosleep(&gap, NULL);
        if (write_full(fd, half, sizeof half) < 0) break;
      }
    } else if (mode == 'S') {
      uint64_t n = drain(fd) + 1; /* the mode byte counts too */
      write_full(fd, &n, sizeof n);
    } else if (mode == 'R') {
      char req[REQ - 1], reply[REPLY];
      memset(reply, 'r', sizeof reply);
      if (read_full(fd, req, sizeof req) == 0 && write_full(fd, reply, sizeof reply) == 0)
        drain(fd);
    } else if (mode == 'H') {
      drain(fd);
    } else if (mode == 'E') {
      char req[CARRY - 1], reply[CARRY];
      memset(reply, 'e', sizeof reply);
      if (read_full(fd, req, sizeof req) == 0 && write_full(fd, reply, sizeof reply) == 0)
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

static const char *front;

/* Connects and passes the front chosen by ZEL_FRONT, if any. */
static int dial(struct sockaddr_in *sa) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  if (connect(fd, (struct sockaddr *)sa, sizeof *sa) < 0) die("connect");
  nodelay(fd);
  if (front && !strcmp(front, "socks")) {
    unsigned char hello[3] = {5, 1, 0}, chosen[2], req[7 + sizeof TARGET - 1], reply[10];
    const size_t n = sizeof TARGET - 1;
    req[0] = 5, req[1] = 1, req[2] = 0, req[3] = 3, req[4] = (unsigned char)n;
    memcpy(req + 5, TARGET, n);
    req[5 + n] = 443 >> 8, req[6 + n] = 443 & 0xff;
    if (write_full(fd, hello, sizeof hello) < 0 || read_full(fd, chosen, 2) < 0 || chosen[1] != 0 ||
        write_full(fd, req, sizeof req) < 0 || read_full(fd, reply, sizeof reply) < 0 || reply[1] != 0) {
      fprintf(stderr, "SOCKS5 handshake refused\n");
      exit(1);
    }
  } else if (front && !strcmp(front, "connect")) {
    static const char req[] = "CONNECT " TARGET ":443 HTTP/1.1\r\nHost: " TARGET ":443\r\n\r\n";
    char head[8192];
    if (write_full(fd, req, sizeof req - 1) < 0 || read_head(fd, head, 0, sizeof head) < 0 ||
        strncmp(head + 8, " 200", 4) != 0) {
      fprintf(stderr, "CONNECT refused\n");
      exit(1);
    }
  }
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

static int bursts(const char *addr, const char *port, const char *count) {
  struct sockaddr_in sa = address(addr, port);
  const long n = strtol(count, NULL, 10);
  static char buf[8192];
  uint64_t echoed = 0;
  memset(buf, 'b', sizeof buf);
  buf[0] = 'S';
  double t0 = now();
  int fd = dial(&sa);
  for (long i = 0; i < n; ++i) {
    if (write_full(fd, buf, sizeof buf) < 0) die("write");
    buf[0] = 'b';
    usleep(5000);
  }
  shutdown(fd, SHUT_WR);
  if (read_full(fd, &echoed, sizeof echoed) < 0) die("read count");
  double t = now() - t0;
  close(fd);
  if (echoed != (uint64_t)n * sizeof buf) {
    fprintf(stderr, "sink counted %llu of %llu bytes\n", (unsigned long long)echoed,
            (unsigned long long)n * sizeof buf);
    return 1;
  }
  printf("%.6f %llu\n", t, (unsigned long long)echoed);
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

/* N idle connections; with `carry`, each first carries CARRY bytes each way. */
static int hold(const char *addr, const char *port, const char *count, int carry) {
  struct sockaddr_in sa = address(addr, port);
  int n = atoi(count);
  int *fds = calloc((size_t)n, sizeof *fds);
  char buf[CARRY], reply[CARRY];
  memset(buf, 'c', sizeof buf);
  buf[0] = 'E';
  for (int i = 0; i < n; i++) {
    fds[i] = dial(&sa);
    if (!carry) {
      if (write_full(fds[i], "H", 1) < 0) die("write");
      continue;
    }
    if (write_full(fds[i], buf, sizeof buf) < 0) die("write");
    if (read_full(fds[i], reply, sizeof reply) < 0) die("read");
  }
  printf("held\n");
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  for (int i = 0; i < n; i++) close(fds[i]);
  return 0;
}

/* One client of `get`: requests until the shared count runs out. */
static struct sockaddr_in get_sa;
static long get_left;
static pthread_mutex_t get_lock = PTHREAD_MUTEX_INITIALIZER;
static int get_failed;

static void *get_client(void *arg) {
  (void)arg;
  static const char req[] = "GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  char buf[4096];
  for (;;) {
    pthread_mutex_lock(&get_lock);
    const int go = get_left > 0 && !get_failed;
    if (go) get_left--;
    pthread_mutex_unlock(&get_lock);
    if (!go) return NULL;
    int fd = dial(&get_sa);
    ssize_t got = 0, r;
    if (write_full(fd, req, sizeof req - 1) < 0) got = -1;
    while (got >= 0 && (r = read(fd, buf, sizeof buf)) > 0) got += r;
    close(fd);
    if (got <= 0) {
      pthread_mutex_lock(&get_lock);
      get_failed = 1;
      pthread_mutex_unlock(&get_lock);
      return NULL;
    }
  }
}

static int get(const char *addr, const char *port, const char *count, const char *clients) {
  get_sa = address(addr, port);
  get_left = atol(count);
  const long n = get_left;
  int c = atoi(clients);
  if (c < 1 || c > 1024) c = 1;
  pthread_t *t = calloc((size_t)c, sizeof *t);
  double t0 = now();
  for (int i = 0; i < c; i++) pthread_create(&t[i], NULL, get_client, NULL);
  for (int i = 0; i < c; i++) pthread_join(t[i], NULL);
  if (get_failed) {
    fprintf(stderr, "a GET got no answer\n");
    return 1;
  }
  printf("%.6f %ld\n", now() - t0, n);
  return 0;
}

static int cmp_double(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static int pingpong(const char *addr, const char *port, const char *count) {
  struct sockaddr_in sa = address(addr, port);
  int n = atoi(count);
  double *rtt = calloc((size_t)n, sizeof *rtt), sum = 0;
  char req[PING], reply[PING];
  int fd = dial(&sa);
  if (write_full(fd, "P", 1) < 0) die("write mode");
  memset(req, 'q', sizeof req);
  for (int i = 0; i < n; i++) {
    double t0 = now();
    if (write_full(fd, req, sizeof req) < 0 || read_full(fd, reply, sizeof reply) < 0) {
      fprintf(stderr, "round trip %d failed\n", i);
      return 1;
    }
    rtt[i] = (now() - t0) * 1000;
    sum += rtt[i];
  }
  close(fd);
  qsort(rtt, (size_t)n, sizeof *rtt, cmp_double);
  printf("%.3f %.3f\n", n % 2 ? rtt[n / 2] : (rtt[n / 2 - 1] + rtt[n / 2]) / 2, sum / n);
  return 0;
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  front = getenv("ZEL_FRONT");
  if (argc == 5 && !strcmp(argv[1], "pingpong")) return pingpong(argv[2], argv[3], argv[4]);
  if (argc == 4 && !strcmp(argv[1], "serve")) return serve(argv[2], argv[3]);
  if (argc == 5 && !strcmp(argv[1], "stream")) return stream(argv[2], argv[3], argv[4]);
  if (argc == 5 && !strcmp(argv[1], "rate")) return rate(argv[2], argv[3], argv[4]);
  if (argc == 5 && !strcmp(argv[1], "bursts")) return bursts(argv[2], argv[3], argv[4]);
  if (argc == 5 && !strcmp(argv[1], "hold")) return hold(argv[2], argv[3], argv[4], 0);
  if (argc == 5 && !strcmp(argv[1], "carry")) return hold(argv[2], argv[3], argv[4], 1);
  if (argc == 6 && !strcmp(argv[1], "get")) return get(argv[2], argv[3], argv[4], argv[5]);
  fprintf(stderr, "usage: zel_load serve|stream|rate|hold|carry|pingpong|bursts ADDR PORT [N]; get ADDR PORT N C\n");
  return 2;
}
