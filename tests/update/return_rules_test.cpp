// Whether a unit seen after a write is the written one coming back, on the injected clock.
#include "support/fake_clock.h"
#include "update/return_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaro {
namespace {

using Match = ReturnRules::Match;

constexpr const char* kA = "AAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kB = "BBBBBBBBBBBBBBBBBBBBBBBB";

struct Step {
    enum Op { Await, See, Gone, Wait, Expire, WriteEnded, LeftAlone } op;
    int n = 0; // Await: the write; See, Gone: the node; Wait: ms
    std::string cpu{}, port{};
    bool flag = false; // WriteEnded: taken; LeftAlone: expected
    int conflicts = 0; // See: other present nodes with the same identity
    Match match = Match::None;
    int write = -1; // See: the write it answers; Expire: the one write expired, -1 none
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(ReturnRules, WhatAUnitSeenAfterAWriteMeans)
{
    constexpr int kIn = ReturnRules::kConfirmMs - 100;
    const Case cases[] = {
        {"same chip, same port: confirms",
         {{Step::Await, 1, kA, "1-1"}, {Step::See, 10, kA, "1-1", false, 0, Match::Confirms, 1}}},
        {"same chip on another port is another unit; the write expires",
         {{Step::Await, 1, kA, "1-1"},
          {Step::See, 10, kA, "1-2"},
          {Step::Wait, ReturnRules::kConfirmMs},
          {Step::Expire, 0, "", "", false, 0, Match::None, 1}}},
        {"another chip on the written unit's port: that write failed",
         {{Step::Await, 1, kA, "1-1"}, {Step::See, 10, kB, "1-1", false, 0, Match::OtherIdentity, 1}}},
        {"another chip on another port answers nothing", {{Step::Await, 1, kA, "1-1"}, {Step::See, 10, kB, "1-2"}}},
        {"port unknown: the same chip alone with its identity confirms",
         {{Step::Await, 1, kA, ""}, {Step::See, 10, kA, "1-1", false, 0, Match::Confirms, 1}}},
        {"port unknown: not while another unit with that identity is present",
         {{Step::See, 9, kA, "1-3"}, {Step::Await, 1, kA, ""}, {Step::See, 10, kA, "1-1", false, 1, Match::None}}},
        {"two present units with one identity are a conflict",
         {{Step::See, 9, kA, "1-3"},
          {Step::See, 10, kA, "1-4", false, 1},
          {Step::Gone, 9},
          {Step::See, 11, kA, "1-5", false, 1}}},
        {"re-enumeration inside the time confirms",
         {{Step::Await, 1, kA, "1-1"},
          {Step::Wait, kIn},
          {Step::Expire},
          {Step::See, 10, kA, "1-1", false, 0, Match::Confirms, 1}}},
        {"re-enumeration outside the time: expired, then nothing to confirm",
         {{Step::Await, 1, kA, "1-1"},
          {Step::Wait, ReturnRules::kConfirmMs},
          {Step::Expire, 0, "", "", false, 0, Match::None, 1},
          {Step::See, 10, kA, "1-1"}}},
        {"one write answered once",
         {{Step::Await, 1, kA, "1-1"},
          {Step::See, 10, kA, "1-1", false, 0, Match::Confirms, 1},
          {Step::Gone, 10},
          {Step::See, 11, kA, "1-1"}}},
        {"a write not taken twice leaves the unit alone, also across its re-enumeration",
         {{Step::See, 10, kA, "1-1"},
          {Step::WriteEnded, 0, kA, "1-1", false},
          {Step::LeftAlone, 0, kA, "", false},
          {Step::Gone, 10},
          {Step::See, 11, kA, "1-1"},
          {Step::WriteEnded, 0, kA, "1-1", false},
          {Step::LeftAlone, 0, kA, "", true},
          {Step::Gone, 11},
          {Step::Wait, 2000},
          {Step::See, 12, kA, "1-1"},
          {Step::LeftAlone, 0, kA, "", true}}},
        {"unplugged, a unit left alone may be written again",
         {{Step::See, 10, kA, "1-1"},
          {Step::WriteEnded, 0, kA, "1-1", false},
          {Step::WriteEnded, 0, kA, "1-1", false},
          {Step::Wait, ReturnRules::kConfirmMs},
          {Step::Gone, 10},
          {Step::LeftAlone, 0, kA, "", false}}},
        {"a write still awaiting its unit counts toward the limit",
         {{Step::Await, 1, kA, "1-1"},
          {Step::LeftAlone, 0, kA, "", false},
          {Step::WriteEnded, 0, kA, "1-1", false},
          {Step::LeftAlone, 0, kA, "", true}}},
        {"a write that took ends the count",
         {{Step::WriteEnded, 0, kA, "1-1", false},
          {Step::WriteEnded, 0, kA, "1-1", true},
          {Step::WriteEnded, 0, kA, "1-1", false},
          {Step::LeftAlone, 0, kA, "", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeClock clock;
        clock.tick = 0;
        ReturnRules rules(clock);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            const UnitIdentity unit{s.cpu, s.port};
            switch (s.op) {
            case Step::Await: rules.Await(s.n, unit); break;
            case Step::See: {
                EXPECT_EQ(static_cast<int>(rules.Present(ReturnRules::Node(s.n), unit).size()), s.conflicts);
                const auto back = rules.Back(ReturnRules::Node(s.n), unit);
                EXPECT_EQ(back.match, s.match);
                if (s.match != Match::None) {
                    EXPECT_EQ(back.write, s.write);
                }
                break;
            }
            case Step::Gone: rules.Gone(ReturnRules::Node(s.n)); break;
            case Step::Wait: clock.now += s.n; break;
            case Step::Expire:
                EXPECT_EQ(rules.Expired(), s.write < 0 ? std::vector<int>{} : std::vector<int>{s.write});
                break;
            case Step::WriteEnded: rules.WriteEnded(unit, s.flag); break;
            case Step::LeftAlone: EXPECT_EQ(rules.LeftAlone().count(s.cpu) > 0, s.flag); break;
            }
        }
    }
}

} // namespace
} // namespace tessaro
