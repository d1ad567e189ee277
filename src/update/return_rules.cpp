#include "update/return_rules.h"

#include "common/clock.h"

#include <algorithm>

namespace tessaro {

std::vector<ReturnRules::Node> ReturnRules::Present(Node node, const UnitIdentity& unit)
{
    present_[node] = unit;
    std::vector<Node> others;
    if (!unit.Known())
        return others;
    for (const auto& [other, seen] : present_)
        if (other != node && seen.SameChip(unit))
            others.push_back(other);
    return others;
}

void ReturnRules::Gone(Node node)
{
    const auto it = present_.find(node);
    if (it == present_.end())
        return;
    const UnitIdentity unit = it->second;
    present_.erase(it);
    if (!unit.Known() || PresentWith(unit.cpuId) > 0)
        return;
    const auto wrote = wroteAt_.find(unit.cpuId);
    const bool leavingBootLoader = wrote != wroteAt_.end() && clock_.NowMs() - wrote->second < confirmMs_;
    const bool awaited = std::any_of(awaited_.begin(), awaited_.end(),
                                     [&](const Awaited& a) { return a.unit.SameChip(unit); });
    if (!leavingBootLoader && !awaited)
        notTaken_.erase(unit.cpuId); // unplugged: the next visit may write again
}

int ReturnRules::PresentWith(const std::string& cpuId) const
{
    return static_cast<int>(std::count_if(present_.begin(), present_.end(),
                                          [&](const auto& p) { return !cpuId.empty() && p.second.cpuId == cpuId; }));
}

void ReturnRules::Await(int write, const UnitIdentity& unit)
{
    awaited_.push_back(Awaited{write, unit, clock_.NowMs()});
    if (unit.Known())
        wroteAt_[unit.cpuId] = clock_.NowMs();
}

ReturnRules::Return ReturnRules::Back(Node node, const UnitIdentity& unit)
{
    (void)node;
    for (auto it = awaited_.begin(); it != awaited_.end(); ++it) {
        const UnitIdentity& written = it->unit;
        const bool portsKnown = !written.port.empty() && !unit.port.empty();
        Match match = Match::None;
        if (written.SameChip(unit)) {
            // A unit of the same identity elsewhere is another chip; without ports only a
            // unit alone with its identity can be the one that left.
            if (portsKnown ? written.port == unit.port : PresentWith(unit.cpuId) <= 1)
                match = Match::Confirms;
        } else if (portsKnown && written.port == unit.port && unit.Known()) {
            match = Match::OtherIdentity;
        }
        if (match != Match::None) {
            const Return r{match, it->write};
            awaited_.erase(it);
            return r;
        }
    }
    return {};
}

std::vector<int> ReturnRules::Expired()
{
    std::vector<int> out;
    const std::int64_t now = clock_.NowMs();
    std::erase_if(awaited_, [&](const Awaited& a) {
        if (now - a.since < confirmMs_)
            return false;
        out.push_back(a.write);
        return true;
    });
    return out;
}

void ReturnRules::WriteEnded(const UnitIdentity& unit, bool taken)
{
    if (!unit.Known())
        return;
    wroteAt_[unit.cpuId] = clock_.NowMs();
    if (taken)
        notTaken_.erase(unit.cpuId);
    else
        ++notTaken_[unit.cpuId];
}

std::set<std::string> ReturnRules::LeftAlone() const
{
    // A write still awaiting its unit has not been seen to take either: a unit that
    // comes back needing the write again shows that it did not.
    std::map<std::string, int> counts = notTaken_;
    for (const Awaited& a : awaited_)
        if (a.unit.Known())
            ++counts[a.unit.cpuId];
    std::set<std::string> out;
    for (const auto& [cpu, count] : counts)
        if (count >= kMaxWritesNotTaken)
            out.insert(cpu);
    return out;
}

} // namespace tessaro
