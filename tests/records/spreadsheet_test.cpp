// The history's CSV as a real spreadsheet program reads it: Gnumeric's ssconvert
// imports it, and no cell of it is a formula or a link - unless asked for raw cells.
#include "cli/history_command.h"
#include "records/record.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

namespace tessaro::records {
namespace {

// Texts a serial or a status text may hold that a spreadsheet would run.
const char* const kFormulas[] = {
    "=1+1",
    "=HYPERLINK(\"http://example.invalid/\",\"click\")",
    "=cmd|' /C calc'!A0",
    "+1+1",
    "-1+1",
    "@SUM(1,1)",
    "\t=1+1",
    "\r=1+1",
};

// Each cell of the sheet Gnumeric made of `csv`: whether it holds a formula, by its text.
std::vector<std::pair<bool, QString>> ImportedCells(const std::string& csv, const QString& ssconvert)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("history.csv")),
                  out = dir.filePath(QStringLiteral("history.gnumeric"));
    std::ofstream(in.toStdString(), std::ios::binary) << csv;
    QProcess convert;
    convert.start(ssconvert, {in, out});
    EXPECT_TRUE(convert.waitForFinished(30000));
    EXPECT_EQ(convert.exitCode(), 0) << convert.readAllStandardError().toStdString();
    // The sheet file is gzip-compressed XML.
    QProcess unzip;
    unzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc"), out});
    EXPECT_TRUE(unzip.waitForFinished(30000));
    const QString xml = QString::fromUtf8(unzip.readAllStandardOutput());
    // A value cell carries its type; a formula cell carries none, only its
    // expression (or the id of one it shares with other cells).
    static const QRegularExpression cell(QStringLiteral("<gnm:Cell ([^>]*?)(?:/>|>([^<]*)</gnm:Cell>)"));
    std::vector<std::pair<bool, QString>> cells;
    for (auto it = cell.globalMatch(xml); it.hasNext();) {
        const auto m = it.next();
        QString text = m.captured(2);
        text.replace(QLatin1String("&quot;"), QLatin1String("\""))
            .replace(QLatin1String("&apos;"), QLatin1String("'"))
            .replace(QLatin1String("&lt;"), QLatin1String("<"))
            .replace(QLatin1String("&gt;"), QLatin1String(">"))
            .replace(QLatin1String("&amp;"), QLatin1String("&"));
        cells.emplace_back(!m.captured(1).contains(QLatin1String("ValueType=")), text);
    }
    return cells;
}

TEST(Spreadsheet, ImportsTheCsvWithoutAFormulaUnlessRawIsAskedFor)
{
    const QString ssconvert = QStandardPaths::findExecutable(QStringLiteral("ssconvert"));
    if (ssconvert.isEmpty())
        GTEST_SKIP() << "ssconvert (Debian package gnumeric, installed by scripts/install-deps.sh) is missing";
    std::string safe = cli::CsvHeader(), raw = cli::CsvHeader();
    int n = 0;
    for (const char* formula : kFormulas) {
        Record r;
        r.id = "id-" + std::to_string(++n);
        r.startedMs = 1765886400123;
        r.serial = formula;
        r.statusText = formula;
        r.host = formula;
        r.outcome = RecordOutcome::Failed;
        safe += cli::CsvRow(r);
        raw += cli::CsvRow(r, true);
    }
    const auto cells = ImportedCells(safe, ssconvert);
    ASSERT_GT(cells.size(), std::size(kFormulas) * 3) << "the sheet holds the rows";
    for (const auto& [formula, text] : cells)
        EXPECT_FALSE(formula) << text.toStdString();
    // Each dangerous text is there, as text.
    for (const char* f : kFormulas) {
        const QString shown = QString::fromUtf8(f).trimmed();
        EXPECT_TRUE(std::any_of(cells.begin(), cells.end(), [&](const auto& c) { return c.second.contains(shown); }))
            << f;
    }

    // The control: the same rows raw do become formulas, so the import above would have shown one.
    int formulas = 0;
    for (const auto& [formula, text] : ImportedCells(raw, ssconvert))
        formulas += formula;
    EXPECT_GE(formulas, 3);
}

TEST(Spreadsheet, OnlyALeadingFormulaSignIsNeutralised)
{
    const struct {
        std::string kept, safe;
    } cases[] = {
        {"=1+1", "'=1+1"},     {"+1", "'+1"},  {"-1", "'-1"},  {"@A1", "'@A1"}, {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},   {"a=1", "a=1"}, {"'=1", "'=1"}, {"", ""},        {"TESSARO-0001", "TESSARO-0001"},
        {"=a,b", "\"'=a,b\""},
    };
    for (const auto& c : cases) {
        Record r;
        r.serial = c.kept;
        const std::string row = cli::CsvRow(r), rawRow = cli::CsvRow(r, true);
        // The serial is the ninth cell; the id and the times before it hold no comma.
        const auto cell = [](const std::string& line) {
            std::size_t from = 0;
            for (int i = 0; i < 8; ++i)
                from = line.find(',', from) + 1;
            const bool quoted = line[from] == '"';
            const std::size_t to = quoted ? line.find('"', from + 1) + 1 : line.find(',', from);
            return line.substr(from, to - from);
        };
        EXPECT_EQ(cell(row), c.safe) << c.kept;
        const std::string rawCell = cell(rawRow);
        EXPECT_EQ(rawCell.find('\''), c.kept.find('\'')) << "raw keeps the cell as it is: " << c.kept;
    }
}

} // namespace
} // namespace tessaro::records
