#include "records/store_recorder.h"

#include "common/ansi.h"
#include "common/utf8.h"
#include "records/record_id.h"
#include "records/server_push.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace tessaro::records {
namespace fs = std::filesystem;

#ifdef _WIN32
std::string UserName()
{
    wchar_t name[257] = {}; // a Windows user name has at most 256 characters
    DWORD size = std::size(name);
    if (::GetUserNameW(name, &size) && size > 1)
        return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(name), size - 1));
    const char* user = std::getenv("USERNAME");
    return user ? user : "";
}

// Where the history goes on Windows is the user's local application data folder.
constexpr char kNoHistoryPlace[] = "no place for the history file (Windows names no LOCALAPPDATA folder for this user)";
#else
constexpr char kNoHistoryPlace[] = "no place for the history file (neither XDG_DATA_HOME nor HOME is set)";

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
#endif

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
// Record times are milliseconds since the epoch, in UTC.
std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Device texts come in the ANSI code page; records keep UTF-8.
std::string AnsiToUtf8(const std::string& text)
{
    return Utf16ToUtf8(AnsiToUtf16(text));
}

// While the program runs, a push may take its time: it holds no update.
constexpr std::chrono::milliseconds kRunningPush{30000};
// What the program's own end takes after the last send (closing, freeing, exit).
constexpr std::chrono::milliseconds kExitMargin{100};
} // namespace

StoreRecorder::StoreRecorder(RecorderSetup setup) : setup_(std::move(setup))
{
    // The file is opened at once, beside the first unit's identification, not on its path.
    writer_ = std::thread([this] { Writer(); });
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
    // The send wait counts from here: the writer's last batch (bounded by
    // kExitWait) comes first, so that the last push carries it.
    const auto ending = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(queueMutex_);
        writerStop_ = true;
    }
    queueWake_.notify_all();
    writer_.join();
    if (!sender_.joinable())
        return;
    bool finished;
    {
        std::unique_lock lock(send_->mutex);
        send_->stop = true;
        // One end for the push under way and the last one alike, early enough that
        // the program itself is gone within the wait.
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 ending);
        const auto sendEnd = std::max(send_->wait - kExitMargin - spent, std::chrono::milliseconds(0));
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

void StoreRecorder::Warn(const std::string& text) const
{
    if (setup_.warn)
        setup_.warn(text);
}

void StoreRecorder::Enqueue(Queued queued)
{
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(queued));
    }
    queueWake_.notify_all();
}

std::string StoreRecorder::Open(const RecordStart& start, std::string& error)
{
    Queued q;
    q.change.kind = Change::Kind::Insert;
    Record& r = q.change.record;
    const std::optional<std::string> newId = NewRecordId();
    if (!newId) {
        error = "no random name for the record (the system's random source cannot be read)";
        Warn("the update's record could not be written: " + error);
        return {};
    }
    r.id = *newId;
    r.startedMs = NowMs();
    r.toolVersion = setup_.toolVersion;
    r.imageVersion = setup_.imageVersion;
    r.cpuId = start.cpuId;
    r.serial = AnsiToUtf8(start.serial);
    r.usbSerial = start.usbSerial;
    r.port = start.port;
    r.bootVersion = start.bootVersion;
    r.generation = start.generation;
    r.biosBefore = start.biosBefore;
    r.forced = start.forced;
    std::string id = r.id;

    std::future<std::string> written;
    {
        std::unique_lock lock(queueMutex_);
        // The writer's first open of the file is long done by the time a unit has been
        // identified; a file that can never be used is told here, at once.
        opened_.wait(lock, [&] { return openTried_; });
        r.host = host_;
        r.user = user_;
        q.change.owner = owner_;
        if (setup_.file.empty())
            error = kNoHistoryPlace;
        else
            error = openRefused_;
        if (!error.empty()) {
            lock.unlock();
            Warn("the update's record could not be written: " + error);
            return {};
        }
        if (setup_.required) {
            q.required = true;
            q.tried = std::make_shared<std::promise<std::string>>();
            written = q.tried->get_future();
        }
        started_[id] = std::chrono::steady_clock::now();
        queue_.push_back(std::move(q));
    }
    queueWake_.notify_all();
    if (written.valid()) {
        // No write without its record: this waits for the file, as long as one attempt.
        error = written.get();
        if (!error.empty()) {
            Warn("the update's record could not be written: " + error);
            std::lock_guard lock(queueMutex_);
            started_.erase(id);
            return {};
        }
    }
    if (setup_.opened)
        setup_.opened(id);
    return id;
}

void StoreRecorder::Close(const std::string& id, const RecordEnd& end)
{
    Queued q;
    q.tried = std::make_shared<std::promise<std::string>>();
    std::future<std::string> tried = q.tried->get_future();
    q.change.kind = Change::Kind::Close;
    q.change.record.id = id;
    q.change.endedMs = NowMs();
    q.change.end = end;
    q.change.end.statusText = AnsiToUtf8(end.statusText);
    {
        std::lock_guard lock(queueMutex_);
        if (auto it = started_.find(id); it != started_.end()) {
            q.change.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second).count();
            started_.erase(it);
        }
        queue_.push_back(std::move(q));
    }
    queueWake_.notify_all();
    tried.wait_for(kCloseWait); // not written by then: kept, and written later
}

void StoreRecorder::Returned(const std::string& id, const RecordEnd& end)
{
    Queued q;
    q.change.kind = Change::Kind::Confirm;
    q.change.record.id = id;
    q.change.end = end;
    q.change.end.statusText = AnsiToUtf8(end.statusText);
    q.tried = std::make_shared<std::promise<std::string>>();
    std::future<std::string> tried = q.tried->get_future();
    Enqueue(std::move(q));
    tried.wait_for(kCloseWait);
}

void StoreRecorder::IdentityConflict(const std::string& id)
{
    Queued q;
    q.change.kind = Change::Kind::Conflict;
    q.change.record.id = id;
    q.tried = std::make_shared<std::promise<std::string>>();
    std::future<std::string> tried = q.tried->get_future();
    Enqueue(std::move(q));
    tried.wait_for(kCloseWait);
}

void StoreRecorder::Writer()
{
    using Clock = std::chrono::steady_clock;
    // Between tries at a file that could not take the changes.
    constexpr auto kRetry = std::chrono::milliseconds(100);
    const auto tryOpen = [&] {
        if (store_ || setup_.file.empty())
            return;
        bool transient = false;
        std::string error;
        store_ = HistoryStore::Open(setup_.file, error, HistoryStore::Use::Recorder, &transient);
        if (store_) {
            std::string why;
            if (WriteKept(*store_, why) < 0 || !why.empty())
                Warn("changes kept from an earlier run: " + why);
            std::lock_guard lock(queueMutex_);
            openRefused_.clear();
        } else {
            writeError_ = error;
            std::lock_guard lock(queueMutex_);
            openRefused_ = transient ? std::string() : error;
        }
    };
    // Looked up once: the user database may be a file read or a network query.
    std::string host = HostName(), user = UserName();
    Owner owner = ThisProcess();
    tryOpen();
    {
        std::lock_guard lock(queueMutex_);
        host_ = std::move(host);
        user_ = std::move(user);
        owner_ = std::move(owner);
        openTried_ = true;
    }
    opened_.notify_all();
    // What earlier runs left in the log goes into the file now, while the first unit
    // is identified, rather than at this run's end.
    if (store_)
        store_->CopyLog();

    std::optional<Clock::time_point> deadline;
    for (;;) {
        std::vector<Queued> batch;
        bool stopping;
        {
            std::unique_lock lock(queueMutex_);
            const bool retrying = !writeError_.empty();
            queueWake_.wait_for(lock, retrying ? kRetry : std::chrono::milliseconds(3600 * 1000),
                                [&] { return writerStop_ || (!queue_.empty() && !retrying); });
            stopping = writerStop_;
            batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
            queue_.clear();
        }
        if (stopping && !deadline)
            deadline = Clock::now() + kExitWait;
        writeError_.clear();
        tryOpen();
        if (!batch.empty())
            WriteBatch(batch);
        // What could not be written waits at the front, in its order.
        if (!batch.empty()) {
            std::lock_guard lock(queueMutex_);
            queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        }
        if (!stopping)
            continue;
        std::vector<Change> left;
        {
            std::unique_lock lock(queueMutex_);
            if (!queue_.empty() && Clock::now() < *deadline) {
                // A full disk fails at once: the next try comes a moment later.
                lock.unlock();
                std::this_thread::sleep_for(std::min<Clock::duration>(kRetry / 2, *deadline - Clock::now()));
                continue;
            }
            for (Queued& q : queue_)
                left.push_back(std::move(q.change));
            queue_.clear();
        }
        if (!left.empty()) {
            std::string error;
            const fs::path kept = setup_.file.empty() ? fs::path() : Keep(setup_.file, left, error);
            if (kept.empty())
                Warn(std::to_string(left.size()) + " changes to the history could not be kept: " + error);
            else
                Warn(std::to_string(left.size()) + " changes to the history are kept in " + kept.string() +
                     " and written at the next start");
        }
        store_.reset();
        return;
    }
}

void StoreRecorder::WriteBatch(std::vector<Queued>& batch)
{
    // Whoever waits hears of the first try. A required row is tried once: its
    // update waits for the answer, and does not write without it.
    const auto answerRequired = [&](const std::string& why) {
        // Told before anyone waiting hears of the try: once per run.
        const bool kept = std::any_of(batch.begin(), batch.end(), [](const Queued& q) { return !q.required; });
        if (kept && !warnedLater_) {
            warnedLater_ = true;
            Warn("the history file cannot take the records now (" + why +
                 "); they are kept and written as soon as it can");
        }
        std::erase_if(batch, [&](Queued& q) {
            if (q.tried) {
                q.tried->set_value(why);
                q.tried.reset();
            }
            return q.required;
        });
    };
    std::string error;
    if (!store_) {
        answerRequired(writeError_.empty() ? "no history file" : writeError_);
        return;
    }
    if (!store_->Begin(error)) {
        writeError_ = error;
        answerRequired(error);
        return;
    }
    std::vector<std::string> refused;
    std::vector<bool> drop(batch.size());
    bool later = false;
    for (std::size_t i = 0; i < batch.size() && !later; ++i) {
        switch (Apply(*store_, batch[i].change, error)) {
        case Applied::Done: break;
        case Applied::Refused:
            drop[i] = true;
            refused.push_back(error);
            break;
        case Applied::Later: later = true; break;
        }
    }
    if (later)
        store_->Rollback();
    if (later || !store_->Commit(error)) {
        writeError_ = error;
        answerRequired(error);
        return;
    }
    for (std::size_t i = 0, r = 0; i < batch.size(); ++i) {
        const std::string why = drop[i] ? refused[r++] : std::string();
        if (batch[i].tried)
            batch[i].tried->set_value(why);
        if (drop[i] && !batch[i].required)
            Warn("a change to the history could not be written: " + why);
    }
    batch.clear();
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
    // A connection of its own, waiting briefly for a held file as the writer does:
    // the end of the process waits for this thread.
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
        if (!store) {
            store = HistoryStore::Open(file, error, HistoryStore::Use::Recorder);
            if (store)
                store->SetStaleAfter(staleAfterS * 1000);
        }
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
                    warn("the history server refused record " + refused.id +
                         " (kept here, not sent again): " + refused.reason);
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
