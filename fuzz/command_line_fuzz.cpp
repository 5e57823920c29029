// Windows command-line quoting as a round trip: an argument vector quoted by
// the launcher and split again by the rules Windows programs use (the
// Microsoft C runtime's "Parsing C++ command-line arguments", which
// CommandLineToArgvW follows) gives the vector back. The splitter is written
// here from those documented rules, not from the quoting code.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_stream.hpp"
#include "platform/command_line.hpp"

using zel::fuzz::check;

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// argv[0], the program name: a quoted part may hold blanks; quotes are not
// kept; backslashes are plain characters; the name ends at the first blank
// outside quotes.
std::string splitProgram(const std::string& line, std::size_t& at) {
    std::string out;
    bool quoted = false;
    for (; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '"') {
            quoted = !quoted;
        } else if (blank(c) && !quoted) {
            break;
        } else {
            out += c;
        }
    }
    return out;
}

// The other arguments:
// - arguments are separated by blanks (space or tab) outside quotes;
// - a quoted string is part of one argument, whatever blanks it holds;
// - 2n backslashes before a quote give n backslashes, and the quote opens or
//   closes a quoted string; 2n+1 give n backslashes and a literal quote;
// - backslashes not followed by a quote are literal;
// - a line that ends inside a quoted string ends the last argument.
// Two quotes in a row inside a quoted string are read differently by the
// runtimes (a literal quote; some also end the quoted string there), so a
// quoted argument must never hold them.
std::vector<std::string> splitArguments(const std::string& line, std::size_t at) {
    std::vector<std::string> args;
    for (;;) {
        while (at < line.size() && blank(line[at])) ++at;
        if (at == line.size()) return args;
        std::string arg;
        bool quoted = false;
        while (at < line.size() && (quoted || !blank(line[at]))) {
            std::size_t backslashes = 0;
            while (at < line.size() && line[at] == '\\') {
                ++backslashes;
                ++at;
            }
            if (at < line.size() && line[at] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                    ++at;
                } else {
                    check(!(quoted && at + 1 < line.size() && line[at + 1] == '"'),
                          "no two quotes in a row inside a quoted string", line);
                    quoted = !quoted;
                    ++at;
                }
            } else {
                arg.append(backslashes, '\\');
                if (at < line.size() && (quoted || !blank(line[at]))) arg += line[at++];
            }
        }
        args.push_back(std::move(arg));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The arguments, separated by NUL bytes (a command line cannot hold one).
    // The first piece is the program; a real one is a path without quotes.
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            pieces.emplace_back();
        } else {
            pieces.back() += static_cast<char>(data[i]);
        }
    }
    std::string program = pieces.front();
    std::erase(program, '"');
    if (program.empty() || program.back() == '\\') program += 'x';
    const std::vector<std::string> args(pieces.begin() + 1, pieces.end());

    for (const auto& arg : args) {
        const std::string quoted = zel::platform::quoteWindowsArgument(arg);
        std::size_t at = 0;
        const auto back = splitArguments(" " + quoted, at);
        check(back.size() == 1 && back[0] == arg, "one argument quotes and splits back to itself", quoted);
    }
    const std::string line = zel::platform::windowsCommandLine(program, args);
    std::size_t at = 0;
    check(splitProgram(line, at) == program, "the program name comes back", line);
    check(splitArguments(line, at) == args, "the arguments come back in order", line);
    return 0;
}
