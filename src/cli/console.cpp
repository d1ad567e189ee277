/*
 * Writes whole lines to the two streams and flushes after each one, keeping the first failure on
 * standard output in outError.
 */
#include "cli/console.h"

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#define TESSARO_ISATTY _isatty
#define TESSARO_FILENO _fileno
#else
#include <unistd.h>
#define TESSARO_ISATTY isatty
#define TESSARO_FILENO fileno
#endif

namespace tessaro::cli {
namespace {

// Returns 0, or the error number of a write that failed.
int Line(std::FILE* f, const std::string& bytes)
{
    // Cleared so that a value left by an earlier call is not taken for this write's error; a
    // failure that sets none is returned as EIO.
    errno = 0;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
    if (!std::ferror(f))
        return 0;
    const int e = errno ? errno : EIO;
    // The stream's error flag stays set until cleared, and would make later good lines count as
    // failed.
    std::clearerr(f);
    return e;
}

} // namespace

Console Console::Standard()
{
    Console c;
    c.outTerminal = TESSARO_ISATTY(TESSARO_FILENO(stdout)) != 0;
    c.errTerminal = TESSARO_ISATTY(TESSARO_FILENO(stderr)) != 0;
    return c;
}

void Console::Out(const std::string& line) const
{
    const int e = Line(out, line);
    if (e && !outError)
        outError = e;
}

void Console::Err(const std::string& line) const
{
    // The result is dropped: outError speaks for standard output alone.
    Line(err, line);
}

void Console::Json(const cli::Json& document) const
{
    const int e = Line(out, IndentedJson(document));
    if (e && !outError)
        outError = e;
}

void Console::JsonLine(const cli::Json& document) const
{
    const int e = Line(out, CompactJson(document));
    if (e && !outError)
        outError = e;
}

} // namespace tessaro::cli
