// Times the tunnel adapter lookup as every dial makes it: the adapter by name,
// then its address list.
//
//   adapter_lookup [NAME [COUNT]]      (default: zel-family, 20000)
//
// Prints the number of lookups and the mean time of one, in microseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
    zel::platform::installCoreHooks();
    const std::string name = argc > 1 ? argv[1] : "zel-family";
    const long count = argc > 2 ? std::atol(argv[2]) : 20000;
    long found = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        auto adapter = zel::platform::findAdapter(name);
        if (!adapter) continue;
        auto addresses = zel::platform::adapterAddresses(adapter.value());
        if (addresses && !addresses.value().empty()) ++found;
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    std::printf("%ld lookups (%ld found with addresses): %.2f us each\n", count, found, took.count() / count);
    return found == count ? 0 : 1;
}
