#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace tessaro {

// Replaces the file at `path` with `bytes` so that no reader ever sees half of it: the
// bytes go to a new file in the same directory, reach the disk, and that file is then
// renamed over `path`. A symbolic link at `path` is replaced by a regular file; its
// target is left as it was. Anything else that is not a regular file (a FIFO, a device,
// a directory) is left alone and the call fails, so a write never waits for a reader.
// A replaced regular file keeps its permission bits (and, written by root, its owner); a
// new file that root writes into someone else's folder belongs to that folder's owner.
// The new content is written to an unnamed file where the file system has them, so a
// writer killed half-way leaves nothing behind; elsewhere a named one is used, and
// those that killed writers left of this target are removed by the next write.
// On failure `error` (when given) holds the reason as the system words it.
bool ReplaceFileContents(const std::filesystem::path& path, std::string_view bytes, std::string* error = nullptr);

// Creates `dir` with its missing parents. Run as root in a tree that belongs to someone
// else (sudo -E keeps the user's HOME), every folder it creates is given to the owner of
// the nearest folder that existed, so that the user's own programs can still use it.
// On failure `error` names the folder and the reason.
bool CreateDirectories(const std::filesystem::path& dir, std::string& error);

// Reads a whole regular file. A FIFO or device is not waited on: it fails like a file
// that cannot be read. On failure `error` holds the reason as the system words it.
bool ReadRegularFile(const std::filesystem::path& path, std::string& bytes, std::string& error);

} // namespace tessaro
