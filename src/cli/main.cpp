// tessaro-update-cli on Linux: the arguments as the system gives them (UTF-8 here)
// and HID devices through hidapi.
#include "cli/program.h"
#include "platform/hidapi_backend.h"

int main(int argc, char** argv)
{
    return tessaro::cli::RunProgram({argv, argv + argc},
                                    [] { return std::make_shared<tessaro::hid::HidapiBackend>(); });
}
