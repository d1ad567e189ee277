// The embedded image as a resource of the program's own module.
#include "update/image_resource.h"

#include <windows.h>

namespace tessaro {

std::optional<std::vector<std::uint8_t>> EmbeddedImageBytes()
{
    // A resource stays mapped for the module's life; the bytes are copied all the same,
    // as the image stream owns what it reads.
    const HMODULE self = ::GetModuleHandleW(nullptr);
    const HRSRC found = ::FindResourceW(self, kEmbeddedImageName, kEmbeddedImageType);
    if (!found)
        return std::nullopt;
    const HGLOBAL loaded = ::LoadResource(self, found);
    const DWORD size = ::SizeofResource(self, found);
    const auto* bytes = loaded ? static_cast<const std::uint8_t*>(::LockResource(loaded)) : nullptr;
    if (!bytes)
        return std::nullopt;
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

} // namespace tessaro
