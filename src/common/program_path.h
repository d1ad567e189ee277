#pragma once
// The running program's own executable, as the system names it (links resolved), for
// what is looked up beside it. Empty when the system cannot tell.
#include <filesystem>

namespace tessaro {

std::filesystem::path ProgramPath();

} // namespace tessaro
