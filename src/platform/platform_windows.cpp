// Windows implementation of the platform layer (the product executable).
#include "platform/platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <iphlpapi.h>
#include <shellapi.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "platform/adapter_changes.hpp"
#include "platform/adapter_view.hpp"
#include "platform/change_callbacks.hpp"
#include "platform/command_line.hpp"
#include "platform/windows_detail.hpp"

namespace zel::platform {
namespace {

std::wstring wide(std::string_view utf8) {
    auto u16 = utf8ToUtf16(utf8);
    return std::wstring(u16.begin(), u16.end());
}

std::string narrow(const wchar_t* text, std::size_t len) {
    return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), len));
}

std::string narrow(const std::wstring& text) { return narrow(text.data(), text.size()); }

Failure lastFailure(const std::string& context, DWORD code = GetLastError()) {
    return Failure::fromCode(context, std::error_code(int(code), std::system_category()));
}

// The system's message for an error code in the language `language` (0: the
// system's own choice), or nothing when it has none.
std::optional<std::string> systemMessage(DWORD code, DWORD language) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, language, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::optional<std::string> text;
    if (n != 0 && buf) text = narrow(buf, n);
    if (buf) LocalFree(buf);
    return text;
}

// A system message as one line: its line breaks become blanks, and the
// surrounding white space and the final full stop go.
std::string oneLine(std::string_view message) {
    std::string text;
    bool lineBreak = false;
    for (char c : trimSpace(message)) {
        if (c == '\r' || c == '\n') {
            lineBreak = true;
            continue;
        }
        if (lineBreak && !text.empty() && text.back() != ' ') text += ' ';
        lineBreak = false;
        text += c;
    }
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

void writeHandle(DWORD which, std::string_view bytes) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return;
        bytes.remove_prefix(written);
    }
}

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The adapter table, or a failure.
std::string addressText(const SOCKADDR* sa) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
    return text;
}

}  // namespace

std::vector<std::string> splitCommandLine(const std::wstring& line) {
    std::vector<std::string> out;
    if (line.empty()) return out;
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
    if (!argv) return out;
    for (int i = 0; i < count; ++i) out.push_back(narrow(std::wstring(argv[i])));
    LocalFree(argv);
    return out;
}

std::optional<std::string> decodeCodePage(std::string_view bytes, unsigned codePage) {
    if (bytes.empty()) return std::string();
    if (bytes.size() > INT_MAX) return std::nullopt;
    const int size = static_cast<int>(bytes.size());
    int n = MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring text(static_cast<std::size_t>(n), L'\0');
    n = MultiByteToWideChar(codePage, 0, bytes.data(), size, text.data(), n);
    if (n <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    return narrow(text);
}

std::vector<std::string> arguments(int, char**) {
    const wchar_t* line = GetCommandLineW();
    return splitCommandLine(line ? line : L"");
}

Result<std::string> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return lastFailure("GetModuleFileName");
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> environment(const std::string& name) {
    const std::wstring key = wide(name);
    DWORD n = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(key.c_str(), value.data(), n);
    value.resize(n);
    return narrow(value);
}

char pathSeparator() { return '\\'; }

Result<std::string> userConfigDir() {
    auto dir = environment("AppData");
    if (!dir || dir->empty()) return Failure::make("%AppData% is not defined");
    return *dir;
}

Result<ChildOutcome> runHidden(const std::string& program, const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return lastFailure("CreatePipe");
    UniqueHandle reader(readEnd), writer(writeEnd);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
    if (nul.get() == INVALID_HANDLE_VALUE) return lastFailure("open NUL");

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul.get();
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;

    const std::wstring app = wide(program);
    std::wstring cmd = wide(windowsCommandLine(program, args));
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi)) {
        const DWORD code = GetLastError();
        return lastFailure("exec: \"" + program + "\"", code);
    }
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    writer.reset();  // the child holds the only write end now
    nul.reset();

    ChildOutcome outcome;
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(readEnd, buf, sizeof buf, &n, nullptr) || n == 0) break;
        outcome.output.append(buf, n);
    }
    // The output stays with the outcome when the status cannot be read.
    if (WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_FAILED) {
        outcome.statusFailure = lastFailure("WaitForSingleObject");
        return outcome;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(pi.hProcess, &code)) {
        outcome.statusFailure = lastFailure("GetExitCodeProcess");
        return outcome;
    }
    outcome.code = code;
    return outcome;
}

std::string consoleText(std::string_view bytes) {
    if (validUtf8(bytes)) return std::string(bytes);
    if (auto decoded = decodeCodePage(bytes, GetOEMCP())) return *decoded;
    return std::string(bytes);
}

std::string systemErrorText(std::error_code code) {
    // Boost's and the standard library's system categories both carry Windows
    // error codes, and both describe them in the user's language and ANSI
    // code page; every other category has texts of its own.
    if (std::string_view(code.category().name()) != "system") return code.message();
    const auto id = static_cast<DWORD>(code.value());
    for (DWORD language : {DWORD(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD(0)}) {
        if (auto message = systemMessage(id, language)) {
            std::string text = oneLine(*message);
            if (!text.empty()) return text;
        }
    }
    return "Unknown error (" + std::to_string(code.value()) + ")";
}

void showErrorBox(const std::string& utf8Text) {
    std::string text = utf8Text;
    for (auto& c : text)
        if (c == '\0') c = ' ';
    // user32 is not imported: the box is resolved by name when first needed.
    HMODULE user32 = LoadLibraryW(L"user32.dll");
    if (!user32) return;
    using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    auto box = reinterpret_cast<MessageBoxFn>(reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
    if (!box) return;
    const std::wstring body = wide(text);
    const std::wstring caption = wide("З.Е.Л. // TUNNEL");
    box(nullptr, body.c_str(), caption.c_str(), 0x10);
}

void writeStdout(std::string_view bytes) { writeHandle(STD_OUTPUT_HANDLE, bytes); }
void writeStderr(std::string_view bytes) { writeHandle(STD_ERROR_HANDLE, bytes); }

void drainStdin() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return;
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(in, buf, sizeof buf, &n, nullptr) || n == 0) return;
    }
}

void ignoreBrokenPipe() {}

// Every line has already been written unbuffered, so nothing is lost by
// ending the process outright. ExitProcess was seen under Wine to end some
// relay processes by SIGKILL instead of their exit status while a listener's
// accept was still pending; terminating the process ends it cleanly.

void exitProcess(int status) { TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status)); }

std::tm localTime(std::time_t t) {
    std::tm out{};
    localtime_s(&out, &t);
    return out;
}

MaybeFailure secureRandom(std::span<std::uint8_t> out) {
    NTSTATUS st = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return Failure::make("BCryptGenRandom failed with status " + std::to_string(st));
    return std::nullopt;
}

const Failure errNoSuchAdapter = Failure::make("no such adapter");

bool listenerReusesAddress() { return false; }

int holdForEndFlag() { return 0; }

Result<NewSocket> openTcpSocket() {
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return Failure::fromCode("socket", std::error_code(::WSAGetLastError(), std::system_category()));
    return NewSocket{static_cast<std::intptr_t>(s), false};
}

void* allocatePages(std::size_t size) { return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void freePages(void* pages, std::size_t) {
    if (pages) ::VirtualFree(pages, 0, MEM_RELEASE);
}

bool acceptsWhenReady() { return false; }

NewSocket acceptReady(std::intptr_t listener, int& error) {
    const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        error = ::WSAGetLastError();
        return NewSocket{};
    }
    error = 0;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return NewSocket{static_cast<std::intptr_t>(s), false};
}

bool connectsWhenReady() { return false; }

int startConnect(std::intptr_t handle, std::uint32_t address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(port);
    if (::connect(static_cast<SOCKET>(handle), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
    const int error = ::WSAGetLastError();
    return error == WSAEWOULDBLOCK ? -1 : error;
}

int connectResult(std::intptr_t handle, std::uint32_t*) {
    // Not used on Windows (connectsWhenReady is false): without a way to
    // tell a connection under way from a made one, it asks for the peer.
    const SOCKET s = static_cast<SOCKET>(handle);
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
        return ::WSAGetLastError();
    if (error != 0) return error;
    sockaddr_in peer{};
    int peerSize = sizeof peer;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0) return 0;
    return ::WSAGetLastError() == WSAENOTCONN ? -1 : ::WSAGetLastError();
}

void closeSocket(std::intptr_t handle) { ::closesocket(static_cast<SOCKET>(handle)); }

bool boundUnacknowledged(std::intptr_t handle, unsigned milliseconds) {
    // TCP_MAXRTMS (Windows 10 1703 and later) in milliseconds; where it is
    // missing, TCP_MAXRT in whole seconds, rounded up. 0 lifts either.
    constexpr int kMaxRetransmitMs = 40;
    constexpr int kMaxRetransmitSeconds = 5;
    const SOCKET s = static_cast<SOCKET>(handle);
    DWORD ms = milliseconds;
    if (::setsockopt(s, IPPROTO_TCP, kMaxRetransmitMs, reinterpret_cast<const char*>(&ms), sizeof ms) == 0)
        return true;
    DWORD seconds = (milliseconds + 999) / 1000;
    return ::setsockopt(s, IPPROTO_TCP, kMaxRetransmitSeconds, reinterpret_cast<const char*>(&seconds),
                        sizeof seconds) == 0;
}

std::size_t preferredIoThreads() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
}


// A lookup asks for this one interface (by its alias, which is the friendly
// name) and for the IPv4 unicast address table, instead of enumerating every
// adapter with all its details (GetAdaptersAddresses takes milliseconds on a
// machine with many adapters). Only IPv4 addresses can qualify as the
// tunnel's source, so the IPv4 table is the whole list that matters.
namespace {

// The answers that say no adapter has the name: ConvertInterfaceAliasToLuid
// gives ERROR_INVALID_PARAMETER for an alias that no adapter has (both of
// its arguments are always given here), and GetIfEntry2 a not-found code for
// an adapter that went since its alias was looked up. Anything else (out of
// memory, say) is a failed lookup that says nothing about the adapter.
bool noSuchAdapter(DWORD code) {
    return code == ERROR_INVALID_PARAMETER || code == ERROR_FILE_NOT_FOUND || code == ERROR_NOT_FOUND;
}

Result<Adapter> readAdapter(const std::string& name) { return readAdapterWith(name, systemAdapterCalls()); }

}  // namespace

const AdapterCalls& systemAdapterCalls() {
    static const AdapterCalls calls{
        [](const wchar_t* alias, NET_LUID* luid) -> DWORD { return ConvertInterfaceAliasToLuid(alias, luid); },
        [](MIB_IF_ROW2* row) -> DWORD { return GetIfEntry2(row); },
        [](ADDRESS_FAMILY family, PMIB_UNICASTIPADDRESS_TABLE* table) -> DWORD {
            return GetUnicastIpAddressTable(family, table);
        },
        [](void* table) { FreeMibTable(table); },
    };
    return calls;
}

Result<Adapter> readAdapterWith(const std::string& name, const AdapterCalls& calls) {
    NET_LUID luid{};
    const std::wstring alias = wide(name);
    if (DWORD e = calls.aliasToLuid(alias.c_str(), &luid); e != NO_ERROR) {
        if (noSuchAdapter(e)) return Failure::wrap("no adapter named " + name, errNoSuchAdapter);
        return lastFailure("ConvertInterfaceAliasToLuid", e);
    }
    MIB_IF_ROW2 row{};
    row.InterfaceLuid = luid;
    if (DWORD e = calls.ifEntry(&row); e != NO_ERROR) {
        // Deleted since its name was looked up.
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_NOT_FOUND)
            return Failure::wrap("no adapter named " + name, errNoSuchAdapter);
        return lastFailure("GetIfEntry2", e);
    }
    Adapter out;
    out.name = name;
    out.up = row.OperStatus == IfOperStatusUp;
    out.index = row.InterfaceIndex;
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    if (calls.unicastTable(AF_INET, &table) == NO_ERROR) {
        std::vector<std::string> addresses;
        for (ULONG i = 0; i < table->NumEntries; ++i) {
            const auto& entry = table->Table[i];
            if (entry.InterfaceLuid.Value != luid.Value) continue;
            addresses.push_back(addressText(reinterpret_cast<const sockaddr*>(&entry.Address)) + "/" +
                                std::to_string(entry.OnLinkPrefixLength));
        }
        calls.freeTable(table);
        out.addresses = std::move(addresses);
    }
    return out;
}

Result<Adapter> findAdapter(const std::string& name) { return adapterView().find(name, readAdapter); }

std::optional<Result<Adapter>> knownAdapter(const std::string& name) { return adapterView().known(name); }

namespace {

// The system's callbacks, which run on threads of the system's own, hand
// their reports on (platform/change_callbacks.hpp).
VOID WINAPI addressChanged(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<CallbackReports*>(context)->report();
}

VOID WINAPI interfaceChanged(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<CallbackReports*>(context)->report();
}

// Registered for the life of the process; the handle is never cancelled.
bool registerAddresses(CallbackReports& reports) {
    HANDLE handle = nullptr;
    return NotifyUnicastIpAddressChange(AF_UNSPEC, addressChanged, &reports, FALSE, &handle) == NO_ERROR &&
           handle != nullptr;
}

bool registerInterfaces(CallbackReports& reports) {
    HANDLE handle = nullptr;
    return NotifyIpInterfaceChange(AF_UNSPEC, interfaceChanged, &reports, FALSE, &handle) == NO_ERROR &&
           handle != nullptr;
}

CallbackReports* changeReports = nullptr;

}  // namespace

void watchAdapterChanges(const asio::any_io_executor& executor, std::function<void()> changed) {
    static std::once_flag once;
    std::call_once(once, [&] {
        // Never destroyed: the callbacks are registered for the life of the
        // process. A callback may run inside its registering call, which
        // takes no lock that a report takes.
        changeReports = new CallbackReports(adapterView(), executor, std::move(changed));
        changeReports->start(registerAddresses, registerInterfaces);
    });
}

bool adapterChangesReported() { return adapterView().watched(); }

Result<std::vector<std::string>> adapterAddresses(const Adapter& adapter) {
    if (adapter.addresses) return *adapter.addresses;
    auto fresh = findAdapter(adapter.name);
    if (!fresh) return fresh.failure();
    if (!fresh.value().addresses) return Failure::make("GetUnicastIpAddressTable failed");
    return *fresh.value().addresses;
}

MaybeFailure pinSocket(std::intptr_t socketHandle, const Adapter& adapter) {
    constexpr int kIpUnicastIf = 31;
    const auto value = unicastIfValue(adapter.index);
    if (setsockopt(static_cast<SOCKET>(socketHandle), IPPROTO_IP, kIpUnicastIf,
                   reinterpret_cast<const char*>(value.data()), static_cast<int>(value.size())) != 0)
        return lastFailure("setsockopt", static_cast<DWORD>(WSAGetLastError()));
    return std::nullopt;
}

}  // namespace zel::platform
