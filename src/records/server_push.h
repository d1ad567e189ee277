#pragma once
// Sends the history file's pending rows to a factory-wide PostgreSQL server. The
// server keeps one row per record id and, of each, the newest revision, so sending
// a row twice or out of order changes nothing. A row the server refuses is set
// aside with the server's reason and the rest go on; nothing waits past a deadline.
#include "records/history_store.h"
#include "records/server_link.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaro::records {

inline constexpr std::int64_t kDefaultStaleAfterS = 3600;

struct PushOptions {
    std::chrono::milliseconds bound{30000}; // the whole push, connection included
    const Deadline* deadline = nullptr;     // instead of `bound`: one that a stop may shorten
    // An open row of another host older than this is sent as interrupted, and open
    // rows on the server older than this are closed so.
    std::int64_t staleAfterS = kDefaultStaleAfterS;
    bool closeStaleOnServer = true; // once a run is enough
};

struct PushResult {
    bool ok = false;
    std::int64_t sent = 0;
    std::int64_t waiting = -1;                  // rows still pending afterwards; -1 when unknown
    std::vector<HistoryStore::Refusal> refused; // set aside in this push
    std::string error;                          // never holds a secret
};

PushResult PushPending(HistoryStore& store, const std::string& address, const PushOptions& options = {});

// The text as the server must take it, valid UTF-8 without NUL: each byte that is
// not part of a valid sequence, and each NUL, is written as \xNN. The history file
// keeps the exact bytes.
std::string ServerText(const std::string& text);

// Whether the connection text carries a secret (it must not be on a command line).
bool HasPassword(const std::string& address);
// The connection text for showing, its secrets replaced by "***".
std::string Redacted(const std::string& address);
// Whether libpq can read the text and its values make sense; `error` says why not.
// Loads the server module.
bool ValidServerUrl(const std::string& address, std::string& error);

// TESSARO_HISTORY_SEND_WAIT (seconds, default 2): how long sending may hold the
// program after its last result.
std::chrono::milliseconds SendWaitSetting();
// TESSARO_HISTORY_STALE_AFTER (seconds, default 3600).
std::int64_t StaleAfterSetting();
// Whether the settings that are set can be read; `error` names the one that cannot.
bool SendSettingsValid(std::string& error);

} // namespace tessaro::records
