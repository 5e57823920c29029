/* Failed adapter lookups on demand, for the Linux build: loaded with
 * LD_PRELOAD, it makes getifaddrs and if_nametoindex fail with EMFILE, as
 * they do when the process has no descriptor free, while the file named by
 * LOOKUP_FAIL_FILE exists. The failure says nothing about the adapter: a
 * reading made meanwhile must count as telling nothing. Without the file
 * both calls pass through unchanged.
 *
 *   cc -shared -fPIC -O2 -o lookup_fail.so tests/helpers/lookup_fail.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <stdlib.h>
#include <unistd.h>

static int failing(void) {
    const char *file = getenv("LOOKUP_FAIL_FILE");
    return file && access(file, F_OK) == 0;
}

#define REAL(name) \
    static __typeof__(name) *real_##name; \
    if (!real_##name) real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

int getifaddrs(struct ifaddrs **list) {
    REAL(getifaddrs);
    if (failing()) {
        errno = EMFILE;
        return -1;
    }
    return real_getifaddrs(list);
}

unsigned int if_nametoindex(const char *name) {
    REAL(if_nametoindex);
    if (failing()) {
        errno = EMFILE;
        return 0;
    }
    return real_if_nametoindex(name);
}
