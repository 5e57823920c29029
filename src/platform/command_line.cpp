#include "platform/command_line.hpp"

namespace zel::platform {

std::string quoteWindowsArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are doubled, and the quote escaped.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes are doubled so the closing quote stays a quote.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
    std::string line = quoteWindowsArgument(program);
    for (const auto& a : args) {
        line += ' ';
        line += quoteWindowsArgument(a);
    }
    return line;
}

}  // namespace zel::platform
