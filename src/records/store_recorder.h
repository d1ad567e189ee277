#pragma once
// The recorder every front end sets on its updater: rows go to the history file
// first, written by a thread of the recorder's own; when a server is configured,
// another thread sends them on, so neither a held file nor a slow or absent server
// holds an update.
#include "records/history_store.h"
#include "records/kept_changes.h"
#include "update/update_recorder.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tessaro::records {

struct RecorderSetup {
    std::filesystem::path file; // the history file; empty: none can be kept
    std::string toolVersion, imageVersion;
    std::string server;    // PostgreSQL connection text; empty: local only
    bool required = false; // no write without its record
    // Told, on any thread, when a record cannot be written (text without the password).
    std::function<void(const std::string&)> warn;
    // Told each record id as it is opened.
    std::function<void(const std::string&)> opened;
    // How long sending may hold the recorder's end; negative: SendWaitSetting().
    std::chrono::milliseconds sendWait{-1};
    // Open rows of other hosts older than this are sent as interrupted; 0: StaleAfterSetting().
    std::int64_t staleAfterS = 0;
};

class StoreRecorder final : public UpdateRecorder {
public:
    explicit StoreRecorder(RecorderSetup setup);
    // Writes what is still queued, waiting at most kExitWait for the history file;
    // what it could not write is kept for the next start. Then gives the sender one
    // last chance to deliver, bounded by `sendWait` (counted from the start of the
    // end) whatever the server does: what is not sent by then waits in the file.
    ~StoreRecorder() override;

    // Queues the new row and returns its id at once; with `required`, returns only
    // once the row is in the file (or could not be written: empty, with `error`).
    std::string Open(const RecordStart& start, std::string& error) override;
    // Queue the change and wait for its first try, at most kCloseWait.
    void Close(const std::string& id, const RecordEnd& end) override;
    bool Required() const override { return setup_.required; }
    void Returned(const std::string& id, const RecordEnd& end) override;
    void IdentityConflict(const std::string& id) override;

    // How long the end of the process waits for a held or full history file.
    static constexpr std::chrono::milliseconds kExitWait{1000};
    // How long the end of a unit waits for its record's end to be written: readers
    // that come after the unit's result find it, and a held file does not hold the unit.
    static constexpr std::chrono::milliseconds kCloseWait{500};

private:
    struct Queued {
        Change change;
        // Told after the first try: empty when written, else why not.
        std::shared_ptr<std::promise<std::string>> tried;
        bool required = false; // a required row is tried once, and dropped when not written
    };
    void Writer();
    void WriteBatch(std::vector<Queued>& batch);
    void Enqueue(Queued queued);
    void Warn(const std::string& text) const;
    void Kick();

    RecorderSetup setup_;

    // The writer thread owns the history file's connection; the update threads only
    // queue their changes, so no update waits for the file or for one another.
    std::mutex queueMutex_;
    std::condition_variable queueWake_, opened_;
    std::deque<Queued> queue_;
    std::map<std::string, std::chrono::steady_clock::time_point> started_;
    bool openTried_ = false;  // the writer has tried to open the file once
    std::string host_, user_; // this machine's name and the user's, set with openTried_
    Owner owner_;             // this process, as its open rows name it
    std::string openRefused_; // why the file can never be used; empty when it can
    bool writerStop_ = false;
    bool warnedLater_ = false;            // the writer's: a file that cannot take the records now is told once
    std::string writeError_;              // the writer's last failure; empty after a clean write
    std::unique_ptr<HistoryStore> store_; // the writer's only
    std::thread writer_;

    // Shared with the sender thread, which may outlive the recorder when a server
    // holds it past the wait.
    struct SenderState;
    std::shared_ptr<SenderState> send_;
    std::thread sender_;
};

// Where the history is kept: TESSARO_HISTORY_FILE when set; for demo runs
// TESSARO_DEMO_STATE/history.sqlite, else .../tessaro-update/demo/history.sqlite;
// otherwise $XDG_DATA_HOME/tessaro-update/history.sqlite (default ~/.local/share),
// on Windows %LOCALAPPDATA%\tessaro-update\history.sqlite (the known folder, not
// the variable). Empty without a home to put it in. (history_path.cpp)
std::filesystem::path HistoryFilePath(bool demo);

// Whether TESSARO_HISTORY_REQUIRED asks for a record before every write: set to "1".
bool HistoryRequiredByEnvironment();

// The user running the tool.
std::string UserName();

} // namespace tessaro::records
