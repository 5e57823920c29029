/* Broken change reports on demand, for the Linux build: loaded with
 * LD_PRELOAD, it makes the program's own netlink sockets fail while the file
 * named by NETLINK_BREAK_FILE exists. Meanwhile
 *   - socket(AF_NETLINK, ...) fails with EACCES, and
 *   - recv, recvfrom, recvmsg and read on a netlink socket that the program
 *     opened fail with EIO (the next report that arrives breaks the socket).
 * Without the file every call passes through unchanged. The C library's own
 * netlink use (getifaddrs, if_nametoindex) calls the socket functions inside
 * the library and is not affected, so reading the adapter keeps working.
 *
 * The program's netlink descriptors are noted at socket() and forgotten at
 * close(), so a call on any other descriptor costs one table look-up and
 * the file is only looked at for netlink sockets.
 *
 *   cc -shared -fPIC -O2 -o netlink_break.so tests/helpers/netlink_break.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#define TRACKED 65536

static atomic_uchar netlink_fd[TRACKED];

static int is_netlink(int fd) {
    return fd >= 0 && fd < TRACKED && atomic_load_explicit(&netlink_fd[fd], memory_order_relaxed);
}

static int broken(void) {
    const char *file = getenv("NETLINK_BREAK_FILE");
    return file && access(file, F_OK) == 0;
}

#define REAL(name) \
    static __typeof__(name) *real_##name; \
    if (!real_##name) real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

int socket(int domain, int type, int protocol) {
    REAL(socket);
    if (domain == AF_NETLINK && broken()) {
        errno = EACCES;
        return -1;
    }
    int fd = real_socket(domain, type, protocol);
    if (fd >= 0 && fd < TRACKED) atomic_store(&netlink_fd[fd], domain == AF_NETLINK);
    return fd;
}

int close(int fd) {
    REAL(close);
    if (fd >= 0 && fd < TRACKED) atomic_store(&netlink_fd[fd], 0);
    return real_close(fd);
}

/* The descriptor's own word on its family guards against a number that was
 * closed by a path this file does not see and then reused. */
static int fail_if_broken(int fd) {
    int domain = 0;
    socklen_t size = sizeof domain;
    if (is_netlink(fd) && broken() && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
        domain == AF_NETLINK) {
        errno = EIO;
        return 1;
    }
    return 0;
}

ssize_t recv(int fd, void *buf, size_t len, int flags) {
    REAL(recv);
    if (fail_if_broken(fd)) return -1;
    return real_recv(fd, buf, len, flags);
}

ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *from, socklen_t *fromlen) {
    REAL(recvfrom);
    if (fail_if_broken(fd)) return -1;
    return real_recvfrom(fd, buf, len, flags, from, fromlen);
}

ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
    REAL(recvmsg);
    if (fail_if_broken(fd)) return -1;
    return real_recvmsg(fd, msg, flags);
}

ssize_t read(int fd, void *buf, size_t count) {
    REAL(read);
    if (fail_if_broken(fd)) return -1;
    return real_read(fd, buf, count);
}
