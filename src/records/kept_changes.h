#pragma once
// Changes the history file could not take when they were made (a full disk, a lock
// held by another process past the wait): kept in memory, then, at the end of the
// process, in a small file beside the history file or, when that cannot be written
// either, in the user's runtime folder; written into the history file at the next start.
#include "records/history_store.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::records {

struct Change {
    enum class Kind { Insert, Close, Confirm, Conflict };
    Kind kind = Kind::Insert;
    Record record;            // Insert: the row; otherwise only its id
    Owner owner;              // Insert: the process that made the row
    std::int64_t endedMs = 0; // Close
    double seconds = 0;       // Close
    RecordEnd end;            // Close; Confirm: its outcome, status code and text, Bios after
};

enum class Applied { Done, Later, Refused };
// Later: the file could not take it now; Refused: it never will (its row is not there).
Applied Apply(HistoryStore& store, const Change& change, std::string& error);

std::string ToLine(const Change& change);
std::optional<Change> FromLine(const std::string& line);

// Where the changes of `history` are kept, in the order they are tried.
std::vector<std::filesystem::path> KeptFiles(const std::filesystem::path& history);

// Appends the changes to the first kept file that takes them; its path, or empty
// with `error` set.
std::filesystem::path Keep(const std::filesystem::path& history, const std::vector<Change>& changes,
                           std::string& error);

// Writes the kept changes into the history file in one transaction and removes
// their files; those the file cannot take now stay kept. The count written, -1 on
// a failure (told in `error`). Unreadable lines are set aside in a ".bad" file.
int WriteKept(HistoryStore& store, std::string& error);

} // namespace tessaro::records
