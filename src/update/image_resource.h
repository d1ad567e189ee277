#pragma once
// The Bios image carried inside the executable as resource "BIOS" of type "BINARY".
#include <cstdint>
#include <optional>
#include <vector>

#include "update/firmware_image.h"

namespace tessaro {

// The resource's name and type on Windows, where the image is a resource of the
// program's module; elsewhere the build compiles the same bytes into the program.
inline constexpr wchar_t kEmbeddedImageName[] = L"BIOS";
inline constexpr wchar_t kEmbeddedImageType[] = L"BINARY";

// The embedded image's bytes, or nothing when the executable carries none.
std::optional<std::vector<std::uint8_t>> EmbeddedImageBytes();

// Opens the embedded image; fails with "Bios image is missing" or the length error
// of LoadImage.
ImageLoadResult LoadEmbeddedImage(std::uint8_t k1 = kDefaultK1, std::uint8_t k2 = kDefaultK2);

} // namespace tessaro
