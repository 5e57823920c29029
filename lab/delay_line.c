/* The lab's link with a round trip: two TUN devices (layer 3, no packet
 * information, like a WireGuard adapter) in two network namespaces, joined
 * by this process, which holds each packet for a set one-way delay.
 *
 *   client namespace                                  far namespace
 *   zel-family 10.173.45.2 --> [queue out, due +d] --> tun0 10.173.45.1
 *   (TUN fd)               <-- [queue back, due +d] <-- (TUN fd)
 *
 * Each direction is a FIFO queue of (due time, packet). A packet read at t
 * is due at max(t + d + u, due time of the packet before it), where d is
 * half the round trip and u a uniform draw from [-jitter, +jitter], so
 * jitter never reorders a direction. A packet is lost with the set
 * probability before it is queued; a full queue drops the packet it cannot
 * hold, like a router's tail drop.
 *
 * Started inside the far namespace, it opens the far device there, then
 * joins the client namespace (setns) and opens "zel-family". The devices
 * live as long as their descriptors: this process owns them. "ip link del"
 * of zel-family leaves the client side closed; SIGUSR1 makes a new
 * zel-family (after closing the old one, if still open), which the lab
 * script then configures. It prints "ready" once both devices exist.
 * SIGTERM or SIGINT ends it.
 *
 * It runs at SCHED_FIFO priority with its memory locked, so that a busy
 * machine delays its wake-ups as little as possible; timers are ppoll's,
 * in nanoseconds.
 *
 *   delay_line CLIENT_NS_PATH FAR_IFNAME ONE_WAY_US JITTER_US LOSS_PPM
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#define CLIENT_IFNAME "zel-family"
#define QUEUE_SLOTS 8192          /* per direction: 60 ms at ~200 MB/s */
#define SLOT_BYTES 2048           /* > the devices' MTU of 1500 */
#define READ_BATCH 64             /* packets read from one device per wake-up */
#define RT_PRIORITY 20
#define LATE_NS 1000000           /* a release this late is counted */
#define PPM 1000000

typedef struct {
  int64_t due_ns;
  uint16_t len;
} slot_meta;

typedef struct {
  const char *name;
  slot_meta meta[QUEUE_SLOTS];
  unsigned char *data;            /* QUEUE_SLOTS * SLOT_BYTES */
  unsigned head, count;           /* oldest packet, packets queued */
  int64_t last_due_ns;
  uint64_t lost, dropped, passed;
  uint64_t late;                  /* released more than LATE_NS after due */
  int64_t max_late_ns;
} queue;

static int64_t one_way_ns, jitter_ns;
static uint32_t loss_ppm;
static uint64_t rng_state = 0x9e3779b97f4a7c15ull;

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static uint64_t next_random(void) { /* xorshift64* */
  rng_state ^= rng_state >> 12;
  rng_state ^= rng_state << 25;
  rng_state ^= rng_state >> 27;
  return rng_state * 0x2545f4914f6cdd1dull;
}

static void die(const char *what) {
  fprintf(stderr, "delay_line: %s: %s\n", what, strerror(errno));
  exit(1);
}

/* A TUN device NAME in the namespace this process is in now. */
static int open_tun(const char *name) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) die("open /dev/net/tun");
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) die(name);
  return fd;
}

static int open_client(int client_ns) {
  if (setns(client_ns, CLONE_NEWNET) < 0) die("setns into the client namespace");
  return open_tun(CLIENT_IFNAME);
}

static void enqueue(queue *q, const unsigned char *pkt, size_t len, int64_t now) {
  if (loss_ppm && next_random() % PPM < loss_ppm) {
    q->lost++;
    return;
  }
  if (q->count == QUEUE_SLOTS || len > SLOT_BYTES) {
    q->dropped++;
    return;
  }
  int64_t due = now + one_way_ns;
  if (jitter_ns) due += (int64_t)(next_random() % (uint64_t)(2 * jitter_ns + 1)) - jitter_ns;
  if (due < q->last_due_ns) due = q->last_due_ns;
  q->last_due_ns = due;
  unsigned tail = (q->head + q->count) % QUEUE_SLOTS;
  q->meta[tail].due_ns = due;
  q->meta[tail].len = (uint16_t)len;
  memcpy(q->data + (size_t)tail * SLOT_BYTES, pkt, len);
  q->count++;
}

/* Reads what FROM has ready into Q. Returns 0, or -1 when the device has
 * gone (deleted under its descriptor). */
static int take_in(int from, queue *q) {
  unsigned char pkt[SLOT_BYTES];
  for (int i = 0; i < READ_BATCH; i++) {
    ssize_t n = read(from, pkt, sizeof pkt);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return 0;
      if (errno == EBADFD || errno == ENODEV || errno == EIO) return -1;
      die("read");
    }
    enqueue(q, pkt, (size_t)n, now_ns());
  }
  return 0;
}

/* Writes Q's due packets to TO (-1: the device is gone, they are lost). */
static void release(queue *q, int to, int64_t now) {
  while (q->count && q->meta[q->head].due_ns <= now) {
    int64_t late = now - q->meta[q->head].due_ns;
    if (late > LATE_NS) q->late++;
    if (late > q->max_late_ns) q->max_late_ns = late;
    /* A device that is down refuses the packet (EIO): it is lost, as on a
     * wire whose end is unplugged. */
    if (to >= 0) (void)!write(to, q->data + (size_t)q->head * SLOT_BYTES, q->meta[q->head].len);
    q->passed++;
    q->head = (q->head + 1) % QUEUE_SLOTS;
    q->count--;
  }
}

static void init_queue(queue *q, const char *name) {
  memset(q, 0, sizeof *q);
  q->name = name;
  q->data = malloc((size_t)QUEUE_SLOTS * SLOT_BYTES);
  if (!q->data) die("malloc");
  memset(q->data, 0, (size_t)QUEUE_SLOTS * SLOT_BYTES); /* touched now, not mid-run */
}

static void report(const queue *q) {
  fprintf(stderr,
          "delay_line: %s: %llu passed, %llu lost, %llu dropped (queue full); "
          "%llu released over 1 ms late, at most %.3f ms\n",
          q->name, (unsigned long long)q->passed, (unsigned long long)q->lost,
          (unsigned long long)q->dropped, (unsigned long long)q->late, q->max_late_ns / 1e6);
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s CLIENT_NS_PATH FAR_IFNAME ONE_WAY_US JITTER_US LOSS_PPM\n", argv[0]);
    return 2;
  }
  one_way_ns = atoll(argv[3]) * 1000;
  jitter_ns = atoll(argv[4]) * 1000;
  loss_ppm = (uint32_t)atol(argv[5]);
  if (one_way_ns < 0 || jitter_ns < 0 || loss_ppm > PPM) {
    fprintf(stderr, "delay_line: delay and jitter must be >= 0, loss at most %d ppm\n", PPM);
    return 2;
  }
  rng_state ^= (uint64_t)now_ns() ^ ((uint64_t)getpid() << 32);

  static queue out, back; /* client to far, far to client */
  init_queue(&out, "client to far");
  init_queue(&back, "far to client");

  struct sched_param sp = {.sched_priority = RT_PRIORITY};
  if (sched_setscheduler(0, SCHED_FIFO, &sp) < 0)
    fprintf(stderr, "delay_line: no SCHED_FIFO (%s); timing will suffer under load\n", strerror(errno));
  if (mlockall(MCL_CURRENT | MCL_FUTURE) < 0)
    fprintf(stderr, "delay_line: mlockall: %s\n", strerror(errno));

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGUSR1);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  if (sigprocmask(SIG_BLOCK, &sigs, NULL) < 0) die("sigprocmask");
  int sig_fd = signalfd(-1, &sigs, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sig_fd < 0) die("signalfd");

  int client_ns = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (client_ns < 0) die(argv[1]);
  int far = open_tun(argv[2]);
  int client = open_client(client_ns);
  printf("ready\n");
  fflush(stdout);

  for (;;) {
    struct pollfd fds[3] = {
        {.fd = sig_fd, .events = POLLIN},
        {.fd = far, .events = POLLIN},
        {.fd = client, .events = POLLIN}, /* ignored by poll while -1 */
    };
    struct timespec wait, *timeout = NULL;
    int64_t next = INT64_MAX;
    if (out.count) next = out.meta[out.head].due_ns;
    if (back.count && back.meta[back.head].due_ns < next) next = back.meta[back.head].due_ns;
    if (next != INT64_MAX) {
      int64_t left = next - now_ns();
      if (left < 0) left = 0;
      wait.tv_sec = left / 1000000000;
      wait.tv_nsec = left % 1000000000;
      timeout = &wait;
    }
    if (ppoll(fds, 3, timeout, NULL) < 0 && errno != EINTR) die("ppoll");

    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo si;
      while (read(sig_fd, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo != SIGUSR1) {
          report(&out);
          report(&back);
          return 0;
        }
        if (client >= 0) close(client);
        client = open_client(client_ns);
        printf("client device made again\n");
        fflush(stdout);
      }
    }
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      fprintf(stderr, "delay_line: the far device has gone\n");
      return 1;
    }
    if ((fds[1].revents & POLLIN) && take_in(far, &back) < 0) {
      fprintf(stderr, "delay_line: the far device has gone\n");
      return 1;
    }
    if (client >= 0 && ((fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) ||
                        ((fds[2].revents & POLLIN) && take_in(client, &out) < 0))) {
      /* zel-family was deleted: its side stays closed until SIGUSR1. */
      close(client);
      client = -1;
    }
    int64_t now = now_ns();
    release(&out, far, now);
    release(&back, client, now);
  }
}
