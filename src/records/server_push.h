#pragma once
// Sends the history file's pending rows to a factory-wide PostgreSQL server. The
// server keeps one row per record id and, of each, the newest revision, so sending
// a row twice or out of order changes nothing.
#include "records/history_store.h"

#include <cstdint>
#include <string>

namespace tessaro::records {

struct PushResult {
    bool ok = false;
    std::int64_t sent = 0;
    std::int64_t waiting = -1; // rows still pending afterwards; -1 when unknown
    std::string error;         // never holds the password
};

// All pending rows, in batches of one transaction each. `connectTimeoutS` bounds
// how long an unreachable server holds the caller.
PushResult PushPending(HistoryStore& store, const std::string& url, int connectTimeoutS = 5);

// Whether the connection text (URL or key=value) carries a password.
bool HasPassword(const std::string& url);
// The connection text for showing: the password replaced by "***"; an unparsable
// text is replaced as a whole.
std::string Redacted(const std::string& url);
// Whether libpq can read the text at all; `error` says why not.
bool ValidServerUrl(const std::string& url, std::string& error);

} // namespace tessaro::records
