#pragma once
#include "update/device_lock.h"
#include "update/session_observer.h"

#include <functional>
#include <memory>
#include <string>

namespace tessaro {

class Clock;
class DeviceChannel;
class TComHid;
class UpdateRecorder;
struct RecordStart;
struct UpdateResult;
namespace hid {
class HidHandle;
}

// One conversation with one unit: the lock that keeps every other update away from
// it, the handle and channel its frames go through, and the names it goes by (node,
// serial text, port). Every session opens the unit for itself, so no list rebuild
// during a run can swap the unit it talks to. Identification and the update take a
// session, and tell its observer what happened as typed events.
class UnitSession {
public:
    // The unit of entry `index` of the device list of `list`, opened for this
    // conversation alone. An entry outside the list (or no list) designates no unit:
    // no lock is taken and no frame goes out, so nothing reaches a device the
    // operator did not choose. The list's changes are held back during a run.
    UnitSession(TComHid* list, int index);
    // A unit opened for this conversation alone: the session owns its handle, and
    // closes it when it ends. The device list is not involved.
    // `usbSerial` is the device's own serial string, as USB reports it.
    UnitSession(std::unique_ptr<hid::HidHandle> handle, Clock& clock, std::string path, std::string serial,
                std::string port, const std::u16string& usbSerial = {});
    ~UnitSession();
    UnitSession(const UnitSession&) = delete;
    UnitSession& operator=(const UnitSession&) = delete;

    // Takes the unit's lock before its first frame and keeps it until `Unlock`,
    // waiting on `clock` the locks' short while for another holder to let go. False,
    // with why in `error`, when it cannot be taken; `held` then says whether another
    // process holds it. A session that designates no unit takes none: no frame can
    // reach one.
    bool Lock(DeviceLocks& locks, LockUse use, Clock& clock, std::string& error, bool& held);
    void Unlock() { lock_.reset(); }

    // Before each identification: updates `port` to the unit's when the session
    // designates one.
    void Select(std::string& port);
    // Where its frames go; null when no unit could be opened.
    DeviceChannel* Channel() const { return channel_.get(); }
    // Whose device changes are held back during a run; none for a unit found apart from a list.
    TComHid* List() const { return list_; }
    // The serial text its lock was taken under; empty when none was.
    const std::string& Serial() const { return serial_; }
    // The device's own serial string exactly, in UTF-8, read with the serial text;
    // empty when the device has none.
    const std::string& UsbSerial() const { return usbSerial_; }

    // Who follows the conversation; none when null.
    void Observe(SessionObserver* observer) { observer_ = observer ? observer : &nobody_; }
    SessionObserver& Events() const { return *observer_; }
    // Asked at each block boundary; true ends the write there. On the session's thread.
    void StopWhen(std::function<bool()> asked) { stopWhen_ = std::move(asked); }
    bool StopRequested() const { return stopWhen_ && stopWhen_(); }
    // Asked right after a run's first identification: true writes even a current Bios.
    void ForceWhen(std::function<bool()> asked) { forceWhen_ = std::move(asked); }
    bool ForceRequested() const { return forceWhen_ && forceWhen_(); }
    // Lets queued events run (device changes, input reports, a window's messages) at the
    // fixed points of a conversation: as its identification begins and before each block.
    void PumpWith(std::function<void()> pump) { pump_ = std::move(pump); }
    void Pump() const
    {
        if (pump_)
            pump_();
    }
    // Asked after the first identification of a run that would write; true leaves the
    // unit unwritten (writes to it did not take often enough during its visit).
    void LeaveAloneWhen(std::function<bool(const Identification&)> asked) { leaveAlone_ = std::move(asked); }
    bool LeftAlone(const Identification& found) const { return leaveAlone_ && leaveAlone_(found); }

    // Where the record of this conversation's update is kept; none when null.
    void RecordTo(UpdateRecorder* recorder) { recorder_ = recorder; }
    // Opens the attempt's record under the session's names, before anything is
    // written, so that a run cut short leaves a row that was never closed. False, with
    // why in `error`, when there is a recorder and the record could not be opened.
    bool StartRecord(RecordStart start, std::string& error);
    // The open record's id; empty when none was opened.
    const std::string& RecordId() const { return recordId_; }
    // Whether a write may not start without its record.
    bool RecordRequired() const;
    // Ends the conversation with its one result: it takes the record's id, the record
    // is closed from it, and the observer is told. Once per record: a second call
    // changes nothing.
    void Finish(UpdateResult& result);

private:
    TComHid* list_ = nullptr;
    std::unique_ptr<hid::HidHandle> handle_;
    std::unique_ptr<DeviceChannel> channel_;
    std::string path_, serial_, port_, usbSerial_;
    bool designated_ = false;
    std::unique_ptr<DeviceLock> lock_;
    SessionObserver nobody_;
    SessionObserver* observer_ = &nobody_;
    std::function<bool()> stopWhen_;
    std::function<bool()> forceWhen_;
    std::function<void()> pump_;
    std::function<bool(const Identification&)> leaveAlone_;
    UpdateRecorder* recorder_ = nullptr;
    std::string recordId_;
    bool finished_ = false;
};

} // namespace tessaro
