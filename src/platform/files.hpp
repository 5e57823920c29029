// File-system calls that differ between Windows and POSIX. files_windows.cpp
// and files_posix.cpp implement them; the build picks one. Paths are UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace zel::platform {

// An open file handle: a POSIX descriptor or a Windows HANDLE.
using FileHandle = std::intptr_t;

// Creates `path` and any missing parents (POSIX: mode 0700; Windows: the
// access rights inherited from the parent). An existing folder is fine.
MaybeFailure createFolders(const std::string& path);

// The folder part of `path` ("." when it names none).
std::string parentFolder(const std::string& path);

// The whole content of the file, or nothing when the file does not exist.
Result<std::optional<std::string>> readWholeFile(const std::string& path);

// Creates a new file for writing, readable by its owner only on POSIX.
// Never opens an existing file: when `path` exists the result is nothing.
Result<std::optional<FileHandle>> createNewFile(const std::string& path);

// Writes all of `data`.
MaybeFailure writeFile(FileHandle file, std::string_view data, const std::string& path);
// Asks the system to put the file's content on stable storage.
MaybeFailure syncFile(FileHandle file, const std::string& path);
// Closes the handle (always, also when the result is a failure).
MaybeFailure closeFile(FileHandle file, const std::string& path);

// Renames `from` to `to`, replacing an existing `to` in one step, and makes
// the new name durable as far as the system allows.
MaybeFailure replaceFile(const std::string& from, const std::string& to);

// Removes the file; the result says whether that worked.
MaybeFailure removeFile(const std::string& path);

}  // namespace zel::platform
