#pragma once
// Where an update attempt is kept: opened once the conversation with the unit has
// begun, closed when it ends. A row that is never closed tells later readers that
// the run was cut short (crash, kill, power loss).
#include <cstdint>
#include <string>

namespace tessaro {

// How an attempt ended, as it is kept.
enum class RecordOutcome { Written, Current, Failed, Stopped, InUse, Interrupted };

// What is known when the attempt starts.
struct RecordStart {
    std::string serial;      // the device's serial text, as the device sent it
    std::string usbSerial;   // the exact USB serial string in UTF-8; empty when not known
    std::string port;        // USB port path; empty when unknown
    std::string cpuId;       // empty when the identification did not read it
    std::string bootVersion; // "v1.2", empty when not read
    int generation = -1;     // the boot loader's generation; -1 when not read
    std::string biosBefore;  // "v1.2", empty when not read
    bool forced = false;
};

// What is known when it ends.
struct RecordEnd {
    RecordOutcome outcome = RecordOutcome::Failed;
    int statusCode = -1;    // the device link's status code of the failing step; -1 when none
    std::string statusText; // the message shown, empty on success
    int blocksWritten = 0;
    std::string biosAfter; // empty when the final identification did not read it
    std::string port;      // when learnt during the run
};

class UpdateRecorder {
public:
    virtual ~UpdateRecorder() = default;
    // The new record's id; empty, with `error` set, when it could not be written.
    virtual std::string Open(const RecordStart& start, std::string& error) = 0;
    // Failures to close are the recorder's to report: the update's outcome stands.
    virtual void Close(const std::string& id, const RecordEnd& end) = 0;
    // Whether a write may start without its record.
    virtual bool Required() const { return false; }
    // The closed record `id` of a write whose unit was not identified as it left its
    // boot loader: the unit came back, and the write ends as `end` tells (written when
    // the same chip reports the image's Bios, failed with why otherwise).
    virtual void Returned(const std::string& id, const RecordEnd& end)
    {
        (void)id;
        (void)end;
    }
    // Another present unit reported the CPU identity of the unit of record `id`
    // (open or closed): the record names the conflict.
    virtual void IdentityConflict(const std::string& id) { (void)id; }
};

} // namespace tessaro
