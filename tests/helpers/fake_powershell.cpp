// Stands in for powershell.exe in launcher tests: writes its arguments, one
// per line in brackets, to the file named by FAKE_PS_ARGS ("-": standard
// output); on Windows writes its raw command line, in UTF-8, to the file
// named by FAKE_PS_CMDLINE; prints FAKE_PS_OUTPUT, then the bytes spelt in
// hexadecimal by FAKE_PS_OUTPUT_HEX, to standard output and FAKE_PS_STDERR to
// standard error; and exits with FAKE_PS_EXIT (default 0).
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

void writeCommandLine(const char* path) {
#ifdef _WIN32
    const wchar_t* line = GetCommandLineW();
    const int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return;
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), n, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(n - 1));
    if (FILE* f = std::fopen(path, "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
#else
    (void)path;  // a POSIX child gets an argument vector, no command line
#endif
}

std::string fromHex(const char* hex) {
    std::string out;
    for (std::string digits(hex); digits.size() >= 2; digits.erase(0, 2))
        out += static_cast<char>(std::strtoul(digits.substr(0, 2).c_str(), nullptr, 16));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* path = std::getenv("FAKE_PS_ARGS")) {
        if (FILE* f = std::string(path) == "-" ? stdout : std::fopen(path, "wb")) {
            for (int i = 1; i < argc; ++i) std::fprintf(f, "[%s]\n", argv[i]);
            if (f == stdout) std::fflush(f); else std::fclose(f);
        }
    }
    if (const char* path = std::getenv("FAKE_PS_CMDLINE")) writeCommandLine(path);
    if (const char* out = std::getenv("FAKE_PS_OUTPUT")) {
        std::fputs(out, stdout);
        std::fflush(stdout);
    }
    if (const char* hex = std::getenv("FAKE_PS_OUTPUT_HEX")) {
        const std::string bytes = fromHex(hex);
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
    }
    if (const char* err = std::getenv("FAKE_PS_STDERR")) {
        std::fputs(err, stderr);
        std::fflush(stderr);
    }
    const char* code = std::getenv("FAKE_PS_EXIT");
    return code ? static_cast<int>(std::strtoul(code, nullptr, 10)) : 0;
}
