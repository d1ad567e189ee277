#include "records/store_recorder.h"

#include "common/qt_text.h"
#include "records/server_push.h"

#include <QDateTime>
#include <QUuid>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace tessaro::records {
namespace fs = std::filesystem;

std::string UserName()
{
    // Many units' records open at once on threads of their own: getpwuid's static
    // result would be shared between them.
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    const char* user = std::getenv("USER");
    return user ? user : std::to_string(::geteuid());
}

fs::path HistoryFilePath(bool demo)
{
    if (const char* file = std::getenv("TESSARO_HISTORY_FILE"); file && *file)
        return file;
    if (demo) {
        if (const char* state = std::getenv("TESSARO_DEMO_STATE"); state && *state)
            return fs::path(state) / "history.sqlite";
    }
    fs::path base;
    // XDG base directory rules: a relative $XDG_DATA_HOME is ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute())
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = fs::path(home) / ".local" / "share";
    else
        return {};
    base /= "tessaro-update";
    return demo ? base / "demo" / "history.sqlite" : base / "history.sqlite";
}

bool HistoryRequiredByEnvironment()
{
    const char* required = std::getenv("TESSARO_HISTORY_REQUIRED");
    return required && std::string_view(required) == "1";
}

struct StoreRecorder::SenderState {
    std::filesystem::path file;
    std::string server;
    std::function<void(const std::string&)> warn;
    std::chrono::milliseconds wait{2000};
    std::int64_t staleAfterS = kDefaultStaleAfterS;

    std::mutex mutex;
    std::condition_variable wake;
    bool due = false, stop = false, done = false, abandoned = false;
    std::shared_ptr<Deadline> current, last;

    void Run();
};

namespace {
// While the program runs, a push may take its time: it holds no update.
constexpr std::chrono::milliseconds kRunningPush{30000};
// What the program's own end takes after the last send (closing, freeing, exit).
constexpr std::chrono::milliseconds kExitMargin{100};
} // namespace

StoreRecorder::StoreRecorder(RecorderSetup setup) : setup_(std::move(setup))
{
    if (setup_.server.empty())
        return;
    // A fault in the address is told at start; the records stay local then.
    if (std::string why; !ValidServerUrl(setup_.server, why)) {
        if (setup_.warn)
            setup_.warn("history server " + Redacted(setup_.server) + ": " + why +
                        "; records are kept in the history file only");
        return;
    }
    send_ = std::make_shared<SenderState>();
    send_->file = setup_.file;
    send_->server = setup_.server;
    send_->warn = setup_.warn;
    send_->wait = setup_.sendWait.count() >= 0 ? setup_.sendWait : SendWaitSetting();
    send_->staleAfterS = setup_.staleAfterS > 0 ? setup_.staleAfterS : StaleAfterSetting();
    sender_ = std::thread([state = send_] { state->Run(); });
}

StoreRecorder::~StoreRecorder()
{
    if (!sender_.joinable())
        return;
    bool finished;
    {
        std::unique_lock lock(send_->mutex);
        send_->stop = true;
        // One end for the push under way and the last one alike, early enough that
        // the program itself is gone within the wait.
        const auto sendEnd = std::max(send_->wait - kExitMargin, std::chrono::milliseconds(0));
        send_->last = std::make_shared<Deadline>(sendEnd);
        if (send_->current)
            send_->current->Shorten(sendEnd);
        send_->wake.notify_all();
        finished = send_->wake.wait_for(lock, sendEnd + kExitMargin / 2, [&] { return send_->done; });
        // A call that does not poll (a name lookup) may hold it longer: it ends with
        // the process, and warns no one any more.
        if (!finished)
            send_->abandoned = true;
    }
    if (finished)
        sender_.join();
    else
        sender_.detach();
}

HistoryStore* StoreRecorder::Store(std::string& error)
{
    if (store_)
        return store_.get();
    if (setup_.file.empty()) {
        error = "no place for the history file (neither XDG_DATA_HOME nor HOME is set)";
        return nullptr;
    }
    store_ = HistoryStore::Open(setup_.file, error);
    return store_.get();
}

std::string StoreRecorder::Open(const RecordStart& start, std::string& error)
{
    Record r;
    r.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    r.startedMs = QDateTime::currentMSecsSinceEpoch();
    r.host = HostName();
    r.user = UserName();
    r.toolVersion = setup_.toolVersion;
    r.imageVersion = setup_.imageVersion;
    r.cpuId = start.cpuId;
    r.serial = FromAnsi(start.serial).toStdString(); // device texts come in the ANSI code page
    r.port = start.port;
    r.bootVersion = start.bootVersion;
    r.generation = start.generation;
    r.biosBefore = start.biosBefore;
    r.forced = start.forced;
    {
        std::lock_guard lock(mutex_);
        HistoryStore* store = Store(error);
        if (!store || !store->Insert(r, error)) {
            if (setup_.warn)
                setup_.warn("the update's record could not be written: " + error);
            return {};
        }
        started_[r.id] = std::chrono::steady_clock::now();
    }
    if (setup_.opened)
        setup_.opened(r.id);
    Kick();
    return r.id;
}

void StoreRecorder::Close(const std::string& id, const RecordEnd& end)
{
    std::string error;
    {
        std::lock_guard lock(mutex_);
        double seconds = 0;
        if (auto it = started_.find(id); it != started_.end()) {
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second).count();
            started_.erase(it);
        }
        RecordEnd shown = end;
        shown.statusText = FromAnsi(end.statusText).toStdString();
        HistoryStore* store = Store(error);
        if (store && store->Close(id, QDateTime::currentMSecsSinceEpoch(), seconds, shown, error)) {
            error.clear();
        } else if (error.empty()) {
            error = "no history file";
        }
    }
    if (!error.empty() && setup_.warn)
        setup_.warn("the end of record " + id + " could not be written: " + error);
    Kick();
}

void StoreRecorder::ConfirmWritten(const std::string& id, const std::string& biosAfter)
{
    std::string error;
    {
        std::lock_guard lock(mutex_);
        HistoryStore* store = Store(error);
        if (store && store->ConfirmWritten(id, biosAfter, error))
            error.clear();
        else if (error.empty())
            error = "no history file";
    }
    if (!error.empty() && setup_.warn)
        setup_.warn("the confirmed write of record " + id + " could not be written: " + error);
    Kick();
}

void StoreRecorder::Kick()
{
    if (!send_)
        return;
    {
        std::lock_guard lock(send_->mutex);
        send_->due = true;
    }
    send_->wake.notify_all();
}

void StoreRecorder::SenderState::Run()
{
    // A connection of its own: sending never waits for the update threads' lock.
    std::string error;
    std::unique_ptr<HistoryStore> store;
    bool warned = false, sweptServer = false;
    for (;;) {
        bool stopping;
        std::shared_ptr<Deadline> deadline;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return due || stop; });
            stopping = stop;
            due = false;
            current = stopping ? last : std::make_shared<Deadline>(kRunningPush);
            deadline = current;
        }
        if (!store)
            store = HistoryStore::Open(file, error);
        if (store) {
            PushOptions options;
            options.deadline = deadline.get();
            options.staleAfterS = staleAfterS;
            options.closeStaleOnServer = !sweptServer;
            const PushResult pushed = PushPending(*store, server, options);
            sweptServer = sweptServer || pushed.ok;
            // One warning per run: the rows wait in the history file meanwhile.
            std::lock_guard lock(mutex);
            for (const auto& refused : pushed.refused)
                if (warn && !abandoned)
                    warn("the history server refused record " + refused.id + " (kept here, not sent again): " +
                         refused.reason);
            if (!pushed.ok && !warned && warn && !abandoned) {
                warned = true;
                warn(pushed.error + " (" + std::to_string(pushed.waiting) +
                     " records wait in the history file for 'history push')");
            }
        }
        if (stopping) {
            std::lock_guard lock(mutex);
            done = true;
            wake.notify_all();
            return;
        }
    }
}

} // namespace tessaro::records
