#pragma once
// The recorder every front end sets on its updater: rows go to the history file
// first; when a server is configured, a thread of the recorder's own sends them on,
// so a slow or absent server never holds an update.
#include "records/history_store.h"
#include "update/update_recorder.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tessaro::records {

struct RecorderSetup {
    std::filesystem::path file;   // the history file; empty: none can be kept
    std::string toolVersion, imageVersion;
    std::string server;           // PostgreSQL connection text; empty: local only
    bool required = false;        // no write without its record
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
    // Gives the sender one last chance to deliver, bounded by `sendWait` whatever
    // the server does: what is not sent by then waits in the history file.
    ~StoreRecorder() override;

    std::string Open(const RecordStart& start, std::string& error) override;
    void Close(const std::string& id, const RecordEnd& end) override;
    bool Required() const override { return setup_.required; }
    void ConfirmWritten(const std::string& id, const std::string& biosAfter) override;

private:
    HistoryStore* Store(std::string& error);
    void Kick();

    RecorderSetup setup_;
    std::mutex mutex_;
    std::unique_ptr<HistoryStore> store_;
    std::map<std::string, std::chrono::steady_clock::time_point> started_;

    // Shared with the sender thread, which may outlive the recorder when a server
    // holds it past the wait.
    struct SenderState;
    std::shared_ptr<SenderState> send_;
    std::thread sender_;
};

// Where the history is kept: TESSARO_HISTORY_FILE when set; for demo runs
// TESSARO_DEMO_STATE/history.sqlite, else .../tessaro-update/demo/history.sqlite;
// otherwise $XDG_DATA_HOME/tessaro-update/history.sqlite (default ~/.local/share).
// Empty without a home to put it in.
std::filesystem::path HistoryFilePath(bool demo);

// Whether TESSARO_HISTORY_REQUIRED asks for a record before every write: set to "1".
bool HistoryRequiredByEnvironment();

// The user running the tool.
std::string UserName();

} // namespace tessaro::records
