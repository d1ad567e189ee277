#pragma once
// The command line's whole run, the same on every system: the system's entry
// gives it the arguments in UTF-8 and the system's HID devices.
#include "platform/hid_backend.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::cli {

// Makes the system's HID devices (the demo's are made by the program itself).
using SystemHid = std::function<std::shared_ptr<hid::HidBackend>()>;

// Runs the command `arguments` names (the program's name first) and returns its
// exit code.
int RunProgram(const std::vector<std::string>& arguments, const SystemHid& systemHid);

} // namespace tessaro::cli
