// POSIX implementation of the file-system calls.
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zel::platform {
namespace {

// Turns an errno value into a Failure. The default argument is evaluated at the call site, so
// callers that make another system call after the failing one pass the saved code instead.
Failure lastFailure(const std::string& context, int err = errno) {
    return Failure::fromCode(context, std::error_code(err, std::generic_category()));
}

// A path that cannot be examined counts as no folder. stat follows symbolic links, so a link to a
// folder counts as one.
bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int closeOnce(int fd) {
    // A close interrupted by a signal has released the descriptor on Linux;
    // retrying could close a descriptor that another open just received.
    return ::close(fd);
}

}  // namespace

// Ignores trailing slashes and collapses repeated ones: for "/a/b//" the last name ends at index
// 3, its slash is at 2 and the kept part ends at 1, giving "/a". "/a" gives "/", and "a" gives
// ".".
std::string parentFolder(const std::string& path) {
    auto end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.empty() ? "." : "/";
    auto slash = path.find_last_of('/', end);
    if (slash == std::string::npos) return ".";
    auto keep = path.find_last_not_of('/', slash);
    if (keep == std::string::npos) return "/";
    return path.substr(0, keep + 1);
}

// Works from the deepest existing folder downwards, by calling itself on the parent before making
// its own level. Parents already made stay in place when a later level fails.
MaybeFailure createFolders(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return lastFailure("create folder " + path, ENOTDIR);
    }
    std::string parent = parentFolder(path);
    if (parent != path && parent != "." && parent != "/") {
        if (auto f = createFolders(parent)) return f;
    }
    if (::mkdir(path.c_str(), 0700) == 0) return std::nullopt;
    int err = errno;
    // Another process may have made the folder between the stat and the mkdir; that is success,
    // but a file of that name is not.
    if (err == EEXIST && isFolder(path)) return std::nullopt;
    return lastFailure("create folder " + path, err);
}

Result<std::optional<std::string>> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing parent folder also gives ENOENT, so it too reads as no file.
        if (errno == ENOENT) return std::optional<std::string>();
        return lastFailure("open " + path);
    }
    std::string content;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because the close may overwrite errno.
            int err = errno;
            closeOnce(fd);
            return lastFailure("read " + path, err);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    closeOnce(fd);
    return std::optional<std::string>(std::move(content));
}

Result<std::optional<FileHandle>> createNewFile(const std::string& path) {
    // O_EXCL makes the existence check and the creation one step, so of two processes racing for
    // the same name only one gets the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return std::optional<FileHandle>();
        return lastFailure("create " + path);
    }
    return std::optional<FileHandle>(fd);
}

MaybeFailure writeFile(FileHandle file, std::string_view data, const std::string& path) {
    int fd = static_cast<int>(file);
    // write may take only part of the data: if it takes 4 of 10 bytes, the next pass offers the
    // other 6. Empty data makes no call.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastFailure("write " + path);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

MaybeFailure syncFile(FileHandle file, const std::string& path) {
    if (::fsync(static_cast<int>(file)) != 0) return lastFailure("sync " + path);
    return std::nullopt;
}

MaybeFailure closeFile(FileHandle file, const std::string& path) {
    // Callers must not close again after a failure, since the number may by then belong to another
    // file.
    if (closeOnce(static_cast<int>(file)) != 0) return lastFailure("close " + path);
    return std::nullopt;
}

MaybeFailure replaceFile(const std::string& from, const std::string& to) {
    // rename works only within one file system; across two it fails and leaves both names as they
    // were.
    if (::rename(from.c_str(), to.c_str()) != 0) return lastFailure("rename " + from + " to " + to);
    // The new name lives in the folder's own data: sync the folder so that a
    // power loss cannot bring the old name back. The replacement has already
    // taken place, so a folder that refuses to sync does not undo it.
    int dir = ::open(parentFolder(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        closeOnce(dir);
    }
    return std::nullopt;
}

MaybeFailure removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return lastFailure("remove " + path);
    return std::nullopt;
}

}  // namespace zel::platform
