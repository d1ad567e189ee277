#pragma once
// `history`: the kept update attempts, newest first, as text, JSON or CSV; and
// `history push`: the pending ones sent to the factory server.
#include "cli/cli_args.h"
#include "cli/console.h"
#include "records/record.h"
#include "records/store_recorder.h"

#include <memory>
#include <string>

namespace tessaro::cli {

int RunHistory(const CliArgs& args, const Console& console);

// The PostgreSQL connection text: --history-server, else TESSARO_HISTORY_SERVER.
std::string HistoryServer(const CliArgs& args);

// The recorder of update and watch; warnings go to standard error.
std::unique_ptr<records::StoreRecorder> MakeRecorder(const CliArgs& args, const Console& console,
                                                     const std::string& imageVersion);

// One record of `history --json`, on one line.
std::string JsonRecord(const records::Record& record);

// RFC 4180: a header row, then one row per record, each ended by CR LF; text in UTF-8.
// Unless `raw`, a cell that a spreadsheet would read as a formula gets a leading '.
std::string CsvHeader();
std::string CsvRow(const records::Record& record, bool raw = false);

} // namespace tessaro::cli
