// Stands in for powershell.exe in launcher tests: writes its arguments, one
// per line in brackets, to the file named by FAKE_PS_ARGS ("-": standard
// output), prints
// FAKE_PS_OUTPUT to standard output and FAKE_PS_STDERR to standard error,
// and exits with FAKE_PS_EXIT (default 0).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (const char* path = std::getenv("FAKE_PS_ARGS")) {
        if (FILE* f = std::string(path) == "-" ? stdout : std::fopen(path, "wb")) {
            for (int i = 1; i < argc; ++i) std::fprintf(f, "[%s]\n", argv[i]);
            if (f == stdout) std::fflush(f); else std::fclose(f);
        }
    }
    if (const char* out = std::getenv("FAKE_PS_OUTPUT")) {
        std::fputs(out, stdout);
        std::fflush(stdout);
    }
    if (const char* err = std::getenv("FAKE_PS_STDERR")) {
        std::fputs(err, stderr);
        std::fflush(stderr);
    }
    const char* code = std::getenv("FAKE_PS_EXIT");
    return code ? static_cast<int>(std::strtoul(code, nullptr, 10)) : 0;
}
