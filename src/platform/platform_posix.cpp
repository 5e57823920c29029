// POSIX implementation of the platform layer (the Linux build).
#include "platform/platform.hpp"
#include "platform/adapter_changes.hpp"
#include "platform/adapter_view.hpp"
#include "platform/report_socket.hpp"

#include <csignal>

#include <fcntl.h>
#include <ifaddrs.h>
#include <netpacket/packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

// Sanitizer builds: LeakSanitizer normally checks at exit, which _exit skips.
#if defined(__SANITIZE_ADDRESS__)
#define ZEL_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEL_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#ifdef ZEL_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

namespace zel::platform {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

void writeAllFd(int fd, std::string_view bytes) {
    // One write call; loop only for what a signal or a short write left over.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

Result<std::string> executablePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return Failure::fromCode("executable path", lastError());
    return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> environment(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

char pathSeparator() { return '/'; }

Result<std::string> userConfigDir() {
    if (auto x = environment("XDG_CONFIG_HOME"); x && !x->empty()) return *x;
    if (auto h = environment("HOME"); h && !h->empty()) return *h + "/.config";
    return Failure::make("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

Result<ChildOutcome> runHidden(const std::string& program, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Failure::fromCode("pipe", lastError());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return Failure::fromCode("fork/exec " + program, std::error_code(rc, std::generic_category()));
    }

    ChildOutcome outcome;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        outcome.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            outcome.statusFailure = Failure::fromCode("wait", lastError());
            return outcome;
        }
    }
    if (WIFEXITED(status)) {
        outcome.code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else {
        outcome.exited = false;
        outcome.code = static_cast<std::uint32_t>(WTERMSIG(status));
    }
    return outcome;
}

std::string consoleText(std::string_view bytes) { return std::string(bytes); }

std::string systemErrorText(std::error_code code) { return code.message(); }

void showErrorBox(const std::string& utf8Text) {
    // No native box here: the text goes to standard error in one write.
    std::string text = utf8Text;
    for (auto& c : text)
        if (c == '\0') c = ' ';
    writeAllFd(2, text);
}

void writeStdout(std::string_view bytes) { writeAllFd(1, bytes); }
void writeStderr(std::string_view bytes) { writeAllFd(2, bytes); }

void drainStdin() {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void exitProcess(int status) {
#ifdef ZEL_LEAK_CHECK_AT_EXIT
    // Ends the process with LeakSanitizer's exit code when something leaked.
    __lsan_do_leak_check();
#endif
    ::_exit(status);
}

std::tm localTime(std::time_t t) {
    std::tm out{};
    ::localtime_r(&t, &out);
    return out;
}

MaybeFailure secureRandom(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failure::fromCode("getrandom", lastError());
        }
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

bool listenerReusesAddress() { return true; }

std::size_t preferredIoThreads() { return 1; }

int holdForEndFlag() { return MSG_MORE; }

Result<NewSocket> openTcpSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failure::fromCode("socket", lastError());
    return NewSocket{fd, true};
}

void* allocatePages(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void freePages(void* pages, std::size_t size) {
    if (pages) ::munmap(pages, size);
}

bool acceptsWhenReady() { return true; }

NewSocket acceptReady(std::intptr_t listener, int& error) {
    const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    error = fd < 0 ? errno : 0;
    return NewSocket{fd, fd >= 0};
}

bool connectsWhenReady() { return true; }

int startConnect(std::intptr_t handle, std::uint32_t address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(port);
    if (::connect(static_cast<int>(handle), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
    return errno == EINPROGRESS ? -1 : errno;
}

int connectResult(std::intptr_t handle, std::uint32_t* roundTrip) {
    // One call tells all three apart in the common case: the state of the
    // connection, and only for a failed one its error.
    const int fd = static_cast<int>(handle);
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return errno;
    if (info.tcpi_state == TCP_SYN_SENT) return -1;
    if (info.tcpi_state != TCP_CLOSE) {
        if (roundTrip) *roundTrip = info.tcpi_rtt;
        return 0;
    }
    int error = 0;
    size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error != 0 ? error : ECONNREFUSED;
}

bool boundUnacknowledged(std::intptr_t handle, unsigned milliseconds) {
    return ::setsockopt(static_cast<int>(handle), IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds,
                        sizeof milliseconds) == 0;
}

void closeSocket(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

namespace {

// The adapter's addresses from one getifaddrs list, in the list's order.
std::vector<std::string> addressesOf(const ifaddrs* list, const std::string& name) {
    std::vector<std::string> out;
    for (auto* p = list; p; p = p->ifa_next) {
        if (!p->ifa_name || name != p->ifa_name || !p->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        int prefix = 0;
        if (p->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
            ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
            if (p->ifa_netmask) {
                auto m = ntohl(reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr);
                prefix = __builtin_popcount(m);
            }
        } else if (p->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(p->ifa_addr);
            ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
            if (p->ifa_netmask) {
                auto* m = reinterpret_cast<sockaddr_in6*>(p->ifa_netmask);
                for (auto byte : m->sin6_addr.s6_addr) prefix += __builtin_popcount(byte);
            }
        } else {
            continue;
        }
        out.push_back(std::string(text) + "/" + std::to_string(prefix));
    }
    return out;
}

// A full lookup: one getifaddrs pass, which gives the interface index (in
// the link's own entry, AF_PACKET), the flags and the addresses together, so
// that they always describe the same adapter: an adapter made again meanwhile
// is seen whole, old or new, never the old index with the new addresses.
// Only a list without the name says that there is no such adapter; a failed
// getifaddrs (EMFILE, ENOBUFS) says nothing about the adapter.
Result<Adapter> readAdapter(const std::string& name) {
    // A layer-3 link (a TUN device, WireGuard itself) has no link-layer
    // address, and its link entry then carries no index: the index is asked
    // by name around the pass, and taken only if it stayed the same.
    const unsigned indexBefore = ::if_nametoindex(name.c_str());
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Failure::fromCode("getifaddrs", lastError());
    Adapter a;
    a.name = name;
    bool listed = false;
    for (auto* p = list; p; p = p->ifa_next) {
        if (!p->ifa_name || name != p->ifa_name) continue;
        // Up means administratively up and running (carrier present).
        a.up = (p->ifa_flags & IFF_UP) && (p->ifa_flags & IFF_RUNNING);
        listed = true;
        if (p->ifa_addr && p->ifa_addr->sa_family == AF_PACKET)
            a.index = static_cast<std::uint32_t>(reinterpret_cast<const sockaddr_ll*>(p->ifa_addr)->sll_ifindex);
    }
    a.addresses = addressesOf(list, name);
    ::freeifaddrs(list);
    if (!listed) return Failure::wrap("no such network interface " + name, errNoSuchAdapter);
    if (a.index == 0 && indexBefore != 0 && ::if_nametoindex(name.c_str()) == indexBefore) a.index = indexBefore;
    // A link without its own entry (it came between the pass's link and
    // address parts): its index is not known yet.
    if (a.index == 0) return Failure::make("getifaddrs: no link entry for " + name);
    return a;
}

// The netlink socket that link and address changes are reported on. The
// kernel queues a report before the call that made the change returns.
int openNetlinkReports() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

const Failure errNoSuchAdapter = Failure::make("no such adapter");

Result<Adapter> findAdapter(const std::string& name) { return adapterView().find(name, readAdapter); }

std::optional<Result<Adapter>> knownAdapter(const std::string& name) { return adapterView().known(name); }

void watchAdapterChanges(const asio::any_io_executor& executor, std::function<void()> changed) {
    static std::once_flag once;
    std::call_once(once, [&] {
        // Never destroyed: it serves until the process ends. Each report
        // marks the view's reading stale before the watch hears of it.
        auto* reports = new ReportSocket(executor, openNetlinkReports, [changed = std::move(changed)](bool watched) {
            adapterView().stale(watched);
            changed();
        });
        reports->start();
    });
}

bool adapterChangesReported() { return adapterView().watched(); }

Result<std::vector<std::string>> adapterAddresses(const Adapter& adapter) {
    if (adapter.addresses) return *adapter.addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Failure::fromCode("getifaddrs", lastError());
    auto out = addressesOf(list, adapter.name);
    ::freeifaddrs(list);
    return out;
}

MaybeFailure pinSocket(std::intptr_t socketHandle, const Adapter& adapter) {
    // IP_UNICAST_IF does not steer TCP on Linux; binding to the device does.
    // By the reading's index, not its name: if the adapter was made again
    // since the reading, the socket is pinned to an index that has gone and
    // its connect fails (the kernel takes the index without checking it),
    // instead of connecting through the new adapter while the watch records
    // the old index.
    const int fd = static_cast<int>(socketHandle);
    const int index = static_cast<int>(adapter.index);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0)
        return Failure::fromCode("setsockopt SO_BINDTOIFINDEX", lastError());
    return std::nullopt;
}

}  // namespace zel::platform
