// The platform layer: every call that differs between Windows and POSIX lives
// behind this interface. platform_windows.cpp and platform_posix.cpp implement
// it; the build picks one. Nothing outside this folder branches on the platform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/failure.hpp"
#include "core/system_hooks.hpp"

namespace zel::platform {

// ---- process and environment ------------------------------------------------

// The process's argument vector in UTF-8, the program's path first. Windows
// splits the process's command line; an empty command line is an empty
// vector (the system's splitter would make up the program's path for it).
std::vector<std::string> arguments(int argc, char** argv);

// Full path of the running executable.
Result<std::string> executablePath();

// The variable's value, or nothing when it is unset.
std::optional<std::string> environment(const std::string& name);

// The path separator of this platform.
char pathSeparator();

// The user's configuration directory (Windows: %AppData%; POSIX:
// $XDG_CONFIG_HOME, else $HOME/.config).
Result<std::string> userConfigDir();

// How a child process ended.
struct ChildOutcome {
    bool exited = true;      // false: ended by a signal (POSIX only)
    std::uint32_t code = 0;  // exit status, or the signal number
    std::string output;      // standard output and error, in write order
    // Set when the child ran but its end or exit status could not be read;
    // `exited` and `code` then mean nothing, `output` is still complete.
    MaybeFailure statusFailure;
};

// Starts `program` with `args` without a window (CREATE_NO_WINDOW), standard
// input the null device, standard output and error one captured stream, and
// waits without time limit. A failure means the child could not be started.
Result<ChildOutcome> runHidden(const std::string& program, const std::vector<std::string>& args);

// What a console program wrote, as UTF-8: unchanged when it is valid UTF-8;
// otherwise Windows decodes it from the system's OEM code page (the one that
// Windows PowerShell writes redirected output in), and POSIX leaves it as it
// is.
std::string consoleText(std::string_view bytes);

// The system's description of `code`, in UTF-8 and on one line. Windows asks
// for the US English text of a system error first, then for the system's
// default language, and gives "Unknown error (<code>)" when it has neither;
// other error categories, and every code on POSIX, keep their own text.
std::string systemErrorText(std::error_code code);

// Shows the native error box (POSIX: writes the text to standard error) and
// returns once it is closed.
void showErrorBox(const std::string& utf8Text);

// One unbuffered write of `bytes` to standard output / standard error.
void writeStdout(std::string_view bytes);
void writeStderr(std::string_view bytes);

// Reads standard input to its end (or its first read failure), discarding it.
void drainStdin();

// A write to a closed pipe or socket fails with an error instead of ending
// the process (POSIX: SIGPIPE is ignored; Windows has no such signal).
void ignoreBrokenPipe();

// Ends the process at once, without running destructors.
[[noreturn]] void exitProcess(int status);

// Local broken-down time.
std::tm localTime(std::time_t t);

// Hands core (core/system_hooks.hpp) this layer's error texts, local time,
// standard error and end of the process. Every program calls it first.
inline void installCoreHooks() {
    installSystemHooks({&systemErrorText, &localTime, &writeStderr, &exitProcess});
}

// Pages of zeroes straight from the system (mmap, VirtualAlloc), `size`
// bytes: a page counts towards the process's memory only once it is
// touched, which a heap block need not promise (Wine's heap touches its
// blocks whole). nullptr when the system has none to give.
void* allocatePages(std::size_t size);
void freePages(void* pages, std::size_t size);

// Fills `out` from the cryptographically secure random source.
MaybeFailure secureRandom(std::span<std::uint8_t> out);

// ---- networking -------------------------------------------------------------

// Whether listeners set SO_REUSEADDR. Linux needs it so that a port left in
// TIME_WAIT can be bound again (it never lets two listeners share a port);
// on Windows it would let a second process bind the same port, so no.
bool listenerReusesAddress();

// How many threads serve the relay's sockets best. Windows hands each
// completion straight to one of the threads waiting on its completion port,
// so a thread per processor serves more at once (under Wine, whose socket
// calls wait on its server, about a third more connections per second than
// one thread). The Linux reactor waits on one thread and hands every ready
// handler on to another: a wake-up and a switch each time, for no gain in
// rate, so one thread does the same work in less processor time.
std::size_t preferredIoThreads();

// The send flag that holds a write back until the next send, the shutdown of
// the sending side or the close, so that a last write leaves together with
// the end of the stream in one segment (MSG_MORE on Linux); 0 where there is
// none (Windows).
int holdForEndFlag();

// A TCP socket as the system made it.
struct NewSocket {
    std::intptr_t handle = -1;
    // Non-blocking from its creation (Linux), so that it never needs
    // switching; otherwise blocking (Windows, where the system completes
    // operations and non-blocking mode is set only when asked for).
    bool nonBlocking = false;
};

// Opens a TCP/IPv4 socket that child processes do not inherit (Asio's own
// open would let them).
Result<NewSocket> openTcpSocket();

// Whether connections are taken with acceptReady after the listener has
// become readable, the whole backlog in one pass, each non-blocking and
// close-on-exec from its creation (POSIX, accept4), instead of by the
// system's own asynchronous accept (Windows, where a completion port
// accepts best and a listener cannot be waited on for readability).
bool acceptsWhenReady();

// Takes one pending connection of the non-blocking listener `listener`
// without waiting. On failure the result has handle -1 and `error` holds
// the system's error number (EAGAIN / WSAEWOULDBLOCK: none is pending).
NewSocket acceptReady(std::intptr_t listener, int& error);

// Whether a dial connects with startConnect and a wait for writability
// (POSIX: one call fewer per connection than Asio's connect, which polls the
// socket once more) instead of the system's own asynchronous connect
// (Windows: ConnectEx on the completion port).
bool connectsWhenReady();

// Starts connecting the non-blocking socket `handle` to the IPv4 address
// `address` (host byte order) and `port`. Returns 0 when it connected at
// once, -1 when the connection is under way (wait for writability, then
// ask connectResult), else the system's error number.
int startConnect(std::intptr_t handle, std::uint32_t address, std::uint16_t port);

// The outcome of a connection that was under way, once its socket was
// reported writable: 0 when it is connected, -1 when it is still under way
// (a report can be stale: one taken before the connect began, by another
// thread of the reactor), else the system's error number. For a made
// connection, `roundTrip` (if given) gets the system's measure of its round
// trip in microseconds where the system keeps one (Linux), else stays as it is.
int connectResult(std::intptr_t handle, std::uint32_t* roundTrip = nullptr);

// Closes a socket that no Asio socket owns.
void closeSocket(std::intptr_t handle);

// Bounds how long bytes sent on the connected socket `handle` may stay
// unacknowledged: once they have waited `milliseconds`, the connection fails
// (timed out) instead of retransmitting on. 0 lifts the bound. False where
// the platform cannot bound it (TCP_USER_TIMEOUT on Linux, TCP_MAXRTMS on
// Windows; Wine has neither).
bool boundUnacknowledged(std::intptr_t handle, unsigned milliseconds);

// A network adapter found by its friendly name.
struct Adapter {
    std::string name;
    bool up = false;          // operationally up
    std::uint32_t index = 0;  // IPv4 interface index (IPv6 index when 0)
    // The address list as read in the same pass as the lookup, when it could
    // be read then ("address/prefix" texts, see adapterAddresses).
    std::optional<std::vector<std::string>> addresses;
};

// What findAdapter's failure wraps when the system says that no adapter of
// that name exists (recognisable with Failure::is). Every other failure is
// one of the lookup itself (no descriptor free, for one) and says nothing
// about the adapter.
extern const Failure errNoSuchAdapter;

// Looks up the adapter whose friendly name is exactly `name`.
Result<Adapter> findAdapter(const std::string& name);

// The adapter as the last findAdapter found it, if the system has reported
// no change to adapters or addresses since, so that it is still the adapter
// as it is now; nothing when only a fresh findAdapter can tell (no lookup
// yet, a change was reported, or changes are not watched or their reports
// cannot be relied on, as under Wine: see platform/adapter_changes.hpp).
// Never blocks and makes no system call.
//
// ZEL_ADAPTER_VIEW=off in the environment turns the view off, so that every
// dial goes to the reading thread as under Wine (some ThreadSanitizer tests
// run that way, the others with the view on).
std::optional<Result<Adapter>> knownAdapter(const std::string& name);

// The adapter's addresses in system order, as "address/prefix" texts
// (unicast first, then anycast, which carries no prefix length): the list
// read by findAdapter, or read afresh when that had none.
Result<std::vector<std::string>> adapterAddresses(const Adapter& adapter);

// IP_UNICAST_IF's value: the interface index as 4 big-endian bytes.
inline std::array<std::uint8_t, 4> unicastIfValue(std::uint32_t index) {
    return {std::uint8_t(index >> 24), std::uint8_t(index >> 16), std::uint8_t(index >> 8),
            std::uint8_t(index)};
}

// Pins a fresh, unbound socket to the adapter so that it can only leave
// through it, by the adapter's index: a socket pinned from a reading older
// than the adapter (deleted and made again since) cannot connect on Linux,
// rather than leave through the new adapter under the old index.
// Windows: IP_UNICAST_IF with the 4-byte big-endian index; Linux:
// SO_BINDTOIFINDEX.
MaybeFailure pinSocket(std::intptr_t socketHandle, const Adapter& adapter);

}  // namespace zel::platform
