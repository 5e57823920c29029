/* A slow disk for bench/domains_reliability.py stall --slow-fsync MS: loaded
 * with LD_PRELOAD into the Linux build, it makes every fsync and fdatasync
 * take MS milliseconds longer (SLOW_FSYNC_MS), as a busy disk or a virus
 * scanner looking at each new file would.
 *
 *   cc -shared -fPIC -O2 -o slow_fsync.so bench/slow_fsync.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void pause_for_disk(void) {
    const char *ms = getenv("SLOW_FSYNC_MS");
    long n = ms ? atol(ms) : 0;
    if (n <= 0) return;
    struct timespec t = {n / 1000, (n % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    pause_for_disk();
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    pause_for_disk();
    return real(fd);
}
