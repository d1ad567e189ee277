#include "cli/console.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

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

void Line(std::FILE* f, const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), f);
    std::fputc('\n', f);
    std::fflush(f);
}

} // namespace

Console Console::Standard()
{
    Console c;
    c.outTerminal = TESSARO_ISATTY(TESSARO_FILENO(stdout)) != 0;
    c.errTerminal = TESSARO_ISATTY(TESSARO_FILENO(stderr)) != 0;
    return c;
}

void Console::Out(const QString& line) const
{
    Line(out, line.toLocal8Bit());
}

void Console::Err(const QString& line) const
{
    Line(err, line.toLocal8Bit());
}

void Console::Json(const QJsonObject& document) const
{
    Line(out, QJsonDocument(document).toJson(QJsonDocument::Indented).trimmed());
}

} // namespace tessaro::cli
