// Windows implementation of the file-system calls (wide-character APIs).
#include "platform/files.hpp"

#include <windows.h>

#include <system_error>

#include "core/text.hpp"

namespace zel::platform {
namespace {

// wchar_t is 16 bits on Windows, so each UTF-16 unit is copied as it stands and surrogate pairs
// stay intact.
std::wstring wide(std::string_view utf8) {
    auto u16 = utf8ToUtf16(utf8);
    return std::wstring(u16.begin(), u16.end());
}

// Takes a Win32 error code, hence the system category. Code that calls CloseHandle or another API
// before reporting must save the code first and pass it.
Failure lastFailure(const std::string& context, DWORD code = GetLastError()) {
    return Failure::fromCode(context, std::error_code(int(code), std::system_category()));
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isFolder(const std::wstring& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Undoes the cast that createNewFile applies to the handle it returns.
HANDLE handleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

// Scans back from the end: past trailing separators, past the last name, then past the separators
// before it. "C:\a\b" has cut 5 and keep 4, giving "C:\a"; "C:\a" has keep 2, equal to volume,
// giving "C:\".
std::string parentFolder(const std::string& path) {
    // Keep a drive prefix ("C:") and the root separator that follows it.
    std::size_t volume = (path.size() >= 2 && path[1] == ':') ? 2 : 0;
    std::size_t end = path.size();
    while (end > volume && isSeparator(path[end - 1])) --end;
    std::size_t cut = end;
    while (cut > volume && !isSeparator(path[cut - 1])) --cut;
    // No separator before the name: "C:a" gives "C:", and a plain "a" gives ".".
    if (cut == volume) return volume ? path.substr(0, volume) : ".";
    std::size_t keep = cut - 1;
    while (keep > volume && isSeparator(path[keep - 1])) --keep;
    if (keep == volume) return path.substr(0, volume + 1);  // the root itself
    return path.substr(0, keep);
}

// Creates parents first by recursion, like a walk down from the deepest folder that exists.
MaybeFailure createFolders(const std::string& path) {
    std::wstring w = wide(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
        return lastFailure("create folder " + path, ERROR_DIRECTORY);
    }
    std::string parent = parentFolder(path);
    // The test against path ends the recursion at a bare drive: the parent of "C:" is "C:" again.
    if (parent != path && parent != ".") {
        if (auto f = createFolders(parent)) return f;
    }
    if (CreateDirectoryW(w.c_str(), nullptr)) return std::nullopt;
    DWORD err = GetLastError();
    // Someone else may have created the folder since the attributes were read. A file with that
    // name still counts as a failure.
    if (err == ERROR_ALREADY_EXISTS && isFolder(w)) return std::nullopt;
    return lastFailure("create folder " + path, err);
}

Result<std::optional<std::string>> readWholeFile(const std::string& path) {
    // Sharing all three accesses lets the open succeed beside a handle that has write or delete
    // access, provided that handle shares reading, and lets others write, rename or delete while
    // this one is open.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        // The first code means the name is missing, the second that a folder on the way to it is.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
            return std::optional<std::string>();
        }
        return lastFailure("open " + path, err);
    }
    std::string content;
    char buf[16384];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            // Read before CloseHandle, which may replace the thread's last error.
            DWORD err = GetLastError();
            CloseHandle(h);
            return lastFailure("read " + path, err);
        }
        if (n == 0) break;
        content.append(buf, n);
    }
    CloseHandle(h);
    return std::optional<std::string>(std::move(content));
}

Result<std::optional<FileHandle>> createNewFile(const std::string& path) {
    // CREATE_NEW checks and creates in one step. Share mode 0 keeps others from opening the file
    // until the handle is closed, so readWholeFile on it fails meanwhile instead of returning
    // half-written content.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return std::optional<FileHandle>();
        return lastFailure("create " + path, err);
    }
    return std::optional<FileHandle>(reinterpret_cast<FileHandle>(h));
}

MaybeFailure writeFile(FileHandle file, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB: 2.5
        // GiB takes writes of 1, 1 and 0.5 GiB. Casting the full size could cut off its high bits.
        DWORD chunk = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
        DWORD written = 0;
        if (!WriteFile(handleOf(file), data.data(), chunk, &written, nullptr)) {
            return lastFailure("write " + path);
        }
        data.remove_prefix(written);
    }
    return std::nullopt;
}

MaybeFailure syncFile(FileHandle file, const std::string& path) {
    // FlushFileBuffers needs a handle with write access, which createNewFile asks for.
    if (!FlushFileBuffers(handleOf(file))) return lastFailure("sync " + path);
    return std::nullopt;
}

MaybeFailure closeFile(FileHandle file, const std::string& path) {
    if (!CloseHandle(handleOf(file))) return lastFailure("close " + path);
    return std::nullopt;
}

MaybeFailure replaceFile(const std::string& from, const std::string& to) {
    // Without the replace flag an existing target makes the move fail. Write-through holds the
    // call back until the move has reached the disk, so no separate folder sync follows as on
    // POSIX. Copying is not allowed, so a move to another volume fails.
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return lastFailure("rename " + from + " to " + to);
    }
    return std::nullopt;
}

MaybeFailure removeFile(const std::string& path) {
    // A file that does not exist is a failure here too, not a silent success.
    if (!DeleteFileW(wide(path).c_str())) return lastFailure("remove " + path);
    return std::nullopt;
}

}  // namespace zel::platform
