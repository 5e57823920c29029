/*
 * Gives the fuzz targets their process-wide support: hooks installed before the first input, one
 * scratch folder made on first use and shared by later inputs, and the abort that turns a broken
 * invariant into a crash.
 */
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_stream.hpp"
#include "platform/platform.hpp"

// Every target starts as the program does: core gets the platform's hooks.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zel::platform::installCoreHooks();
    return 0;
}

namespace zel::fuzz {

const std::string& tempFolder() {
    // Never destroyed: the clean-up at exit still needs the name.
    static const std::string* dir = [] {
        struct stat info {};
        const bool shm = ::stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode);
        auto* made = new std::string(std::string(shm ? "/dev/shm" : "/tmp") + "/zel-fuzz-XXXXXX");
        // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
        // buffer.
        if (!::mkdtemp(made->data())) std::abort();
        // Runs after the initializer has finished, so tempFolder() here just returns the stored
        // name. The sweep is one level deep; rmdir needs the folder empty.
        std::atexit([] {
            const std::string& folder = tempFolder();
            if (DIR* d = ::opendir(folder.c_str())) {
                while (const dirent* e = ::readdir(d)) {
                    const std::string name = e->d_name;
                    if (name != "." && name != "..") std::remove((folder + "/" + name).c_str());
                }
                ::closedir(d);
            }
            ::rmdir(folder.c_str());
        });
        return made;
    }();
    return *dir;
}

void violated(const char* what, std::string_view detail) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    // The precision bounds the print, as a string_view need not end in a null byte.
    if (!detail.empty()) std::fprintf(stderr, "detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace zel::fuzz
