// Atomic replacement of a whole file.
#pragma once

#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace zel::domains {

// Replaces the file at `path` with exactly `data`: writes a new temporary
// file ".tunnel-<random>" in the same folder, puts it on stable storage and
// renames it over the target. The target holds either its old or its new
// content, never a mix; the temporary file is gone on every way out.
// New files are readable by their owner only on POSIX.
MaybeFailure saveFile(const std::string& path, std::string_view data);

}  // namespace zel::domains
