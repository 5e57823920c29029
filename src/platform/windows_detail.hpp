// Pieces of the Windows platform layer that its own tests call directly
// (platform_windows_test.cpp, built into the Windows build only).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel::platform {

// `line` split into arguments by the system's splitter (CommandLineToArgvW),
// in UTF-8. An empty line is an empty vector: the system's splitter would
// answer it with the running program's path.
std::vector<std::string> splitCommandLine(const std::wstring& line);

// `bytes` decoded from the code page `codePage` into UTF-8; nothing when the
// system cannot decode them.
std::optional<std::string> decodeCodePage(std::string_view bytes, unsigned codePage);

}  // namespace zel::platform
