#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_stream.hpp"

namespace zel::fuzz {

void violated(const char* what, std::string_view detail) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    if (!detail.empty()) std::fprintf(stderr, "detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace zel::fuzz
