// Pieces of the Windows platform layer that its own tests call directly
// (platform_windows_test.cpp, built into the Windows build only).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace zel::platform {

// `line` split into arguments by the system's splitter (CommandLineToArgvW),
// in UTF-8. An empty line is an empty vector: the system's splitter would
// answer it with the running program's path.
std::vector<std::string> splitCommandLine(const std::wstring& line);

// `bytes` decoded from the code page `codePage` into UTF-8; nothing when the
// system cannot decode them.
std::optional<std::string> decodeCodePage(std::string_view bytes, unsigned codePage);

// The system calls of one adapter lookup, so that tests can answer them.
struct AdapterCalls {
    std::function<DWORD(const wchar_t* alias, NET_LUID* luid)> aliasToLuid;
    std::function<DWORD(MIB_IF_ROW2* row)> ifEntry;
    std::function<DWORD(ADDRESS_FAMILY family, PMIB_UNICASTIPADDRESS_TABLE* table)> unicastTable;
    std::function<void(void* table)> freeTable;
};

// ConvertInterfaceAliasToLuid, GetIfEntry2, GetUnicastIpAddressTable and
// FreeMibTable.
const AdapterCalls& systemAdapterCalls();

// The adapter named `name`, looked up through `calls`. Only the system's
// word that no adapter has that name (or that it went between the calls)
// fails with errNoSuchAdapter; any other failure is one of the lookup. An
// address table that cannot be read leaves the adapter without its list.
Result<Adapter> readAdapterWith(const std::string& name, const AdapterCalls& calls);

}  // namespace zel::platform
