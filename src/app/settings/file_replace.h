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
// A replaced regular file keeps its permission bits.
bool ReplaceFileContents(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole regular file. A FIFO or device is not waited on: it fails like a file
// that cannot be read. On failure `error` holds the reason as the system words it.
bool ReadRegularFile(const std::filesystem::path& path, std::string& bytes, std::string& error);

} // namespace tessaro
