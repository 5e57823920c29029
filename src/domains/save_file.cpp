/*
 * Writes the data to a randomly named neighbour of the target, closes it and renames it into
 * place, so a failure in an earlier step leaves the target untouched.
 */
#include "domains/save_file.hpp"

#include <array>
#include <cstdint>

#include "core/text.hpp"
#include "domains/hex.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace zel::domains {
namespace {

struct TempFile {
    std::string path;
    platform::FileHandle handle;
};

// A new, exclusively created file in `folder` named ".tunnel-" and twelve
// random hexadecimal digits.
Result<TempFile> createTempFile(const std::string& folder) {
    // A taken name leads to another draw; a creation error ends the loop at once, so a missing
    // folder fails on the first try.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<std::uint8_t, 6> noise{};
        if (auto f = platform::secureRandom(noise)) return *f;
        std::string path = joinPath(folder, ".tunnel-" + encodeHex(noise), platform::pathSeparator());
        auto created = platform::createNewFile(path);
        if (!created) return created.failure();
        if (created.value()) return TempFile{std::move(path), *created.value()};
    }
    return Failure::make("create temporary file in " + folder + ": every name tried was taken");
}

// Removes the temporary file when the save ends, whichever way it ends.
struct RemoveOnExit {
    const std::string& path;
    ~RemoveOnExit() { platform::removeFile(path); }
};

}  // namespace

MaybeFailure saveFile(const std::string& path, std::string_view data) {
    auto temp = createTempFile(platform::parentFolder(path));
    if (!temp) return temp.failure();
    const TempFile& file = temp.value();
    // Declared after `temp`, so it is destroyed before the path it refers to.
    RemoveOnExit cleanup{file.path};

    MaybeFailure written = platform::writeFile(file.handle, data, file.path);
    // A set MaybeFailure means failure: the flush follows only a complete write, while the close
    // below runs either way.
    if (!written) written = platform::syncFile(file.handle, file.path);
    MaybeFailure closed = platform::closeFile(file.handle, file.path);
    // A failed close blocks the rename too.
    if (auto f = Failure::join(written, closed)) return f;

    return platform::replaceFile(file.path, path);
}

}  // namespace zel::domains
