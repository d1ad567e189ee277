// Identification of the chosen device: boot loader, CPU identity, Bios.
#include "update/bios_updater.h"

#include "common/clock.h"
#include "common/debug_log.h"
#include "device/com_hid.h"
#include "update/write_code.h"

#include <algorithm>
#include <cstdio>

namespace tessaro {
namespace {

// Decimal, unlike the image's own labels: minor byte 10 reads "v1.10" here but "v1.A" in
// ImageVersionLabel.
std::string DecimalVersion(std::uint8_t major, std::uint8_t minor)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "v%u.%u", unsigned(major), unsigned(minor));
    return buf;
}

} // namespace

BiosUpdater::BiosUpdater(LoadedImage& image, Clock& clock, DebugLog* log) : image_(image), clock_(clock), log_(log) {}

SessionObserver& BiosUpdater::Events()
{
    return session_ ? session_->Events() : nobody_;
}

void BiosUpdater::Show(const std::string& text)
{
    status_ = text;
    Events().StatusShown(text);
}

void BiosUpdater::Sound()
{
    Events().ErrorSounded();
}

void BiosUpdater::Clear()
{
    status_.clear();
    Events().IdentificationBegun();
    Events().StatusShown("");
    if (session_)
        session_->Pump();
}

bool BiosUpdater::QueryDevice(UnitSession& unit)
{
    Following following(*this, unit);
    if (running_) // the run holds the device and its lock: its own identification goes on alone
        return Identify(unit);
    // One conversation per device, across processes: the identification's frames must
    // not land inside another program's write, so they go out under the device's lock.
    std::string error;
    bool held = false;
    if (!unit.Lock(*locks_, LockUse::Identification, clock_, error, held))
        return RefuseIdentification(unit, error, held);
    const bool identified = Identify(unit);
    unit.Unlock();
    return identified;
}

bool BiosUpdater::RefuseIdentification(UnitSession& unit, const std::string& error, bool held)
{
    unit.Select(port_); // the port of this unit, not of the one identified before
    BeginIdentification();
    found_.inUse = held;
    Clear();
    Show(error);
    unit.Events().Identified(found_);
    return false;
}

void BiosUpdater::BeginIdentification()
{
    found_ = Identification{};
    found_.unit.port = port_;
}

bool BiosUpdater::Identify(UnitSession& unit)
{
    unit.Select(port_);
    Clear();
    clock_.SleepMs(100);
    BeginIdentification();
    DeviceChannel* channel = unit.Channel(); // none when the unit could not be opened
    if (channel)
        found_.answered = Ask(*channel);
    else
        Show("Error Reading Bootinfo = " + StatusText(status::kCommError));
    unit.Events().Identified(found_);
    return found_.answered;
}

bool BiosUpdater::Ask(DeviceChannel& link)
{
    std::array<std::uint8_t, 64> answer{};
    link.BeginCommand(cmd::kGetBootInfo);
    std::uint16_t s = link.Transact(answer, cmd::kQueryLimitMs);
    if (!status::IsData(s)) {
        Show("Error Reading Bootinfo = " + StatusText(s));
        return false;
    }
    std::array<std::uint8_t, 48> bootInfo{};
    std::copy_n(answer.begin(), std::min<std::size_t>(s, bootInfo.size()), bootInfo.begin());
    found_.bootVersion = DecimalVersion(bootInfo[4], bootInfo[5]);
    found_.generation = bootInfo[6];
    if (bootInfo[6] > kToolGeneration) {
        Show("Update Tool " + std::to_string(bootInfo[6]) + " or newer required");
        return false;
    }

    link.BeginCommand(cmd::kGetCpuIdentity);
    link.AppendValue(ValueKind::Byte, cmd::kCpuIdentityArg);
    s = link.Transact(answer, cmd::kQueryLimitMs);
    if (!status::IsData(s)) {
        Show("Error Reading CpuInfo = " + StatusText(s));
        return false;
    }
    writeCode_ = WriteCodeFromIdentity(std::span(answer).first<12>());
    found_.unit.cpuId = CpuIdText(std::span(answer).first<12>());

    link.BeginCommand(cmd::kGetBiosInfo);
    s = link.Transact(answer, cmd::kQueryLimitMs);
    if (!status::IsData(s)) {
        Show("Error Reading Biosinfo = " + StatusText(s));
        return false;
    }
    found_.biosVersion = DecimalVersion(answer[4], answer[5]);
    const auto text = std::span(answer).subspan(16, 16);
    found_.biosText.assign(text.begin(), std::find(text.begin(), text.end(), 0));

    const std::uint8_t major = image_.header.Major();
    const std::uint8_t minor = image_.header.Minor();
    if (log_) {
        log_->AddNumber(major);
        log_->AddNumber(minor);
    }
    needsUpdate_ = !(answer[4] == major && answer[5] == minor);
    found_.upToDate = !needsUpdate_;
    if (!needsUpdate_)
        Show("Bios is up to date");
    return true;
}

} // namespace tessaro
