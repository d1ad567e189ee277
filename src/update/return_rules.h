#pragma once
// Whether a unit seen after a write is the written unit coming back, and when a
// unit is not written again. A unit can leave its boot loader by enumerating anew,
// so its write is confirmed on another node; but chips can share a CPU identity
// (clones, factories that program identities), so the identity alone never
// confirms: it must come back on the same port, and where a port is unknown only
// while no other unit with that identity is present. Toolkit-free, on the injected
// clock, so that `update`, `update --all` and `watch` decide alike.
#include "update/unit_identity.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tessaro {

class Clock;

class ReturnRules {
public:
    // How long a unit that left its boot loader may take to come back.
    static constexpr int kConfirmMs = 15000;
    // Writes not taken during one visit before a unit is left alone.
    static constexpr int kMaxWritesNotTaken = 2;

    // Tells the sightings of units apart: one per arrival of a node.
    using Node = std::uint64_t;

    explicit ReturnRules(Clock& clock, int confirmMs = kConfirmMs) : clock_(clock), confirmMs_(confirmMs) {}

    int ConfirmMs() const { return confirmMs_; }

    // A unit identified at `node`. Returns the other present nodes that report the
    // same CPU identity: an identity conflict when not empty.
    std::vector<Node> Present(Node node, const UnitIdentity& unit);
    // `node` went away. Ends the unit's visit unless one of our writes has just ended
    // on it (it is then taken for a unit leaving its boot loader).
    void Gone(Node node);
    // The units present now with this CPU identity.
    int PresentWith(const std::string& cpuId) const;

    // A write whose unit left unidentified: `write` names it to the caller.
    void Await(int write, const UnitIdentity& unit);
    bool Awaiting() const { return !awaited_.empty(); }

    enum class Match {
        None,          // not a unit any write waits for
        Confirms,      // the same chip on the same port: the write's unit came back
        OtherIdentity, // another chip came back on the written unit's port: that write failed
    };
    struct Return {
        Match match = Match::None;
        int write = -1; // the awaited write it answers; forgotten here
    };
    // A unit identified at `node` after it arrived (call Present first): which awaited write it answers.
    Return Back(Node node, const UnitIdentity& unit);
    // Writes whose unit did not come back in time; forgotten here.
    std::vector<int> Expired();

    // Every write that went out, once it is known whether the unit took it.
    void WriteEnded(const UnitIdentity& unit, bool taken);
    // Units not to be written again during this visit, by CPU identity: writes not
    // taken and writes still awaiting their unit count alike.
    std::set<std::string> LeftAlone() const;

private:
    struct Awaited {
        int write = -1;
        UnitIdentity unit;
        std::int64_t since = 0;
    };

    Clock& clock_;
    int confirmMs_;
    std::map<Node, UnitIdentity> present_;
    std::vector<Awaited> awaited_;
    std::map<std::string, int> notTaken_;         // CPU identity -> writes not taken this visit
    std::map<std::string, std::int64_t> wroteAt_; // CPU identity -> when a write to it last ended
};

} // namespace tessaro
