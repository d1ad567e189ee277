// tessaro-update-cli on Windows: the wide command line in UTF-8, as the Linux
// program gets its arguments, HID devices through SetupApi and the HID class
// driver, and output that is the Linux program's bytes.
#include "cli/program.h"
#include "platform/windows/win_hid_backend.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const wchar_t* wide)
{
    const int wideLength = static_cast<int>(std::char_traits<wchar_t>::length(wide));
    if (wideLength == 0)
        return {};
    // A lone surrogate (not text in any script) arrives as U+FFFD.
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, wideLength, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, wideLength, text.data(), length, nullptr, nullptr);
    return text;
}

bool IsConsole(DWORD stream)
{
    DWORD mode = 0;
    const HANDLE handle = ::GetStdHandle(stream);
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode);
}

// The output is UTF-8 whatever the system's code pages, as on Linux: a console
// is told so for the length of the run (and given its own back after), while
// output to a file or a pipe is left as the bytes written. Lines end in LF
// alone, as on Linux, not in the CR LF the C library's text mode would make.
class ConsoleOutput {
public:
    static constexpr std::size_t kConsoleBuffer = 64 * 1024;

    ConsoleOutput()
    {
        _setmode(_fileno(stdout), _O_BINARY);
        _setmode(_fileno(stderr), _O_BINARY);
        const bool outConsole = IsConsole(STD_OUTPUT_HANDLE), errConsole = IsConsole(STD_ERROR_HANDLE);
        if (outConsole || errConsole) {
            previous_ = ::GetConsoleOutputCP();
            ::SetConsoleOutputCP(CP_UTF8);
        }
        // The C library writes to a console byte by byte where a stream has no
        // buffer, and a console shows a character cut so as two wrong ones: each
        // stream keeps what it is given until the program flushes it (after every
        // line and every progress step), and then writes it in one go.
        if (outConsole)
            std::setvbuf(stdout, nullptr, _IOFBF, kConsoleBuffer);
        if (errConsole)
            std::setvbuf(stderr, nullptr, _IOFBF, kConsoleBuffer);
    }
    ~ConsoleOutput()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        if (previous_ != 0)
            ::SetConsoleOutputCP(previous_);
    }
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

private:
    UINT previous_ = 0;
};

} // namespace

int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i)
        arguments.push_back(Utf8(argv[i]));
    const ConsoleOutput output;
    return tessaro::cli::RunProgram(arguments, [] { return std::make_shared<tessaro::hid::WinHidBackend>(); });
}
