// Identification of the chosen device: boot loader, CPU identity, Bios.
#include "update/bios_updater.h"

#include "common/clock.h"
#include "device/com_hid.h"
#include "diag/debug_log.h"
#include "update/write_code.h"

#include <algorithm>
#include <cstdio>

namespace tessaro {
namespace {

std::string DecimalVersion(std::uint8_t major, std::uint8_t minor)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "v%u.%u", unsigned(major), unsigned(minor));
    return buf;
}

} // namespace

void ClearInfo(DeviceView& view)
{
    view.SetBiosLabel("---");
    view.SetBootLabel("---");
    view.SetBiosInfo("---");
    view.SetStartEnabled(false);
    view.SetStatus("");
    view.SetProgress(0);
    view.ProcessMessages();
}

BiosUpdater::BiosUpdater(LoadedImage& image, DeviceView& view, Clock& clock, DebugLog* log)
    : image_(image), view_(view), clock_(clock), log_(log)
{
}

void BiosUpdater::Show(const std::string& text)
{
    status_ = text;
    view_.SetStatus(text);
}

void BiosUpdater::Clear()
{
    status_.clear();
    ClearInfo(view_);
}

bool BiosUpdater::QueryDevice(UnitSession& unit)
{
    if (running_) // the run holds the device and its lock: its own identification goes on alone
        return Identify(unit);
    InUse = false;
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
    InUse = held;
    Forget();
    Clear();
    Show(error);
    Identification found = Found(false);
    found.inUse = held;
    unit.Events().Identified(found);
    return false;
}

void BiosUpdater::Forget()
{
    CpuId.clear();
    UpToDate = false;
    BootVersion.clear();
    BiosVersion.clear();
    BiosText.clear();
    Generation = -1;
}

Identification BiosUpdater::Found(bool answered) const
{
    Identification found;
    found.answered = answered;
    found.unit = UnitIdentity{CpuId, port_};
    found.bootVersion = BootVersion;
    found.biosVersion = BiosVersion;
    found.biosText = BiosText;
    found.generation = Generation;
    found.upToDate = UpToDate;
    return found;
}

bool BiosUpdater::Identify(UnitSession& unit)
{
    unit.Select(port_);
    Clear();
    clock_.SleepMs(100);
    Forget();
    DeviceChannel* channel = unit.Channel(); // the events just run may have taken the link away
    bool answered = false;
    if (channel)
        answered = Ask(*channel);
    else
        Show("Error Reading Bootinfo = " + StatusText(status::kCommError));
    unit.Events().Identified(Found(answered));
    return answered;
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
    std::copy_n(answer.begin(), std::min<std::size_t>(s, BootInfo.size()), BootInfo.begin());
    BootVersion = DecimalVersion(BootInfo[4], BootInfo[5]);
    Generation = BootInfo[6];
    view_.SetBootLabel(BootVersion);
    if (BootInfo[6] > kToolGeneration) {
        Show("Update Tool " + std::to_string(BootInfo[6]) + " or newer required");
        return false;
    }

    link.BeginCommand(cmd::kGetCpuIdentity);
    link.AppendValue(ValueKind::Byte, cmd::kCpuIdentityArg);
    s = link.Transact(answer, cmd::kQueryLimitMs);
    if (!status::IsData(s)) {
        Show("Error Reading CpuInfo = " + StatusText(s));
        return false;
    }
    WriteCode = WriteCodeFromIdentity(std::span(answer).first<12>());
    CpuId = CpuIdText(std::span(answer).first<12>());

    link.BeginCommand(cmd::kGetBiosInfo);
    s = link.Transact(answer, cmd::kQueryLimitMs);
    if (!status::IsData(s)) {
        Show("Error Reading Biosinfo = " + StatusText(s));
        return false;
    }
    BiosVersion = DecimalVersion(answer[4], answer[5]);
    view_.SetBiosLabel(BiosVersion);
    const auto text = std::span(answer).subspan(16, 16);
    BiosText.assign(text.begin(), std::find(text.begin(), text.end(), 0));
    view_.SetBiosInfo(BiosText);

    const std::uint8_t major = image_.header.Major();
    const std::uint8_t minor = image_.header.Minor();
    if (log_) {
        log_->AddNumber(major);
        log_->AddNumber(minor);
    }
    NeedsUpdate = !(answer[4] == major && answer[5] == minor);
    UpToDate = !NeedsUpdate;
    if (!NeedsUpdate)
        Show("Bios is up to date");
    view_.SetStartEnabled(true);
    return true;
}

} // namespace tessaro
