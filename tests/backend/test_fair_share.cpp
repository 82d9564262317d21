// The fair-share pool on its own (no server): what an address may take
// beside what the others hold. Each case's verdict follows from the pool's
// rule: half the capacity is kept for newcomers (an address draws on it only
// while it holds at most the allowance), and of the other half one address
// may hold at most `most`, and at most that half divided by the number of
// holders (the asking address counted, a newcomer too), never less than the
// allowance.

#include "core/fair_share.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using velmora::server::FairShare;
using velmora::server::FairTurns;
using Verdict = FairShare::Verdict;

const char *verdictName(Verdict v)
{
    switch (v) {
    case Verdict::Taken:
        return "Taken";
    case Verdict::OverShare:
        return "OverShare";
    case Verdict::Full:
        return "Full";
    }
    return "?";
}

struct Case {
    const char *name;
    std::size_t capacity, most, allowance;
    std::vector<std::pair<std::string, std::size_t>> held;   // taken in this order, each must be Taken
    std::string asker;
    std::size_t asks;
    Verdict verdict;
};

// Capacity 100: 50 kept in reserve, 50 shared; one address at most 40, a
// newcomer's allowance 5.
const std::vector<Case> kCases = {
    {"alone, up to the most per client", 100, 40, 5, {}, "a", 40, Verdict::Taken},
    {"alone, past the most per client", 100, 40, 5, {}, "a", 41, Verdict::OverShare},
    {"most per client above the shared half: the half bounds", 100, 1000, 5, {}, "a", 50, Verdict::Taken},
    {"most per client above the shared half: one past the half", 100, 1000, 5, {}, "a", 51, Verdict::OverShare},
    {"the only holder grows within its share", 100, 40, 5, {{"a", 10}}, "a", 30, Verdict::Taken},
    {"the only holder grows past its share", 100, 40, 5, {{"a", 10}}, "a", 31, Verdict::OverShare},
    // One address holds; a newcomer counts itself: two holders, 25 each.
    {"newcomer beside one holder, its share of two", 100, 40, 5, {{"a", 10}}, "b", 25, Verdict::Taken},
    {"newcomer beside one holder asks past its share of two", 100, 40, 5, {{"a", 10}}, "b", 26, Verdict::OverShare},
    {"newcomer beside one holder asks the share of one", 100, 40, 5, {{"a", 10}}, "b", 40, Verdict::OverShare},
    {"newcomer beside two holders, its share of three", 100, 40, 5, {{"a", 5}, {"b", 5}}, "c", 16, Verdict::Taken},
    {"newcomer beside two holders asks the share of two", 100, 40, 5, {{"a", 5}, {"b", 5}}, "c", 17, Verdict::OverShare},
    {"holder of two grows to its share", 100, 40, 5, {{"a", 10}, {"b", 10}}, "a", 15, Verdict::Taken},
    {"holder of two grows past its share", 100, 40, 5, {{"a", 10}, {"b", 10}}, "a", 16, Verdict::OverShare},
    // Nothing is taken back: a holder over its shrunken share stops growing.
    {"holder over its shrunken share", 100, 40, 5, {{"a", 40}, {"b", 10}}, "a", 1, Verdict::OverShare},
    // Twenty holders of 2: the share of 21 (50 / 21 = 2) is raised to the allowance.
    {"newcomer among many, the allowance at least",
     100,
     40,
     5,
     {{"h01", 2}, {"h02", 2}, {"h03", 2}, {"h04", 2}, {"h05", 2}, {"h06", 2}, {"h07", 2}, {"h08", 2}, {"h09", 2}, {"h10", 2},
      {"h11", 2}, {"h12", 2}, {"h13", 2}, {"h14", 2}, {"h15", 2}, {"h16", 2}, {"h17", 2}, {"h18", 2}, {"h19", 2}, {"h20", 2}},
     "x",
     5,
     Verdict::Taken},
    {"newcomer among many, past the allowance",
     100,
     40,
     5,
     {{"h01", 2}, {"h02", 2}, {"h03", 2}, {"h04", 2}, {"h05", 2}, {"h06", 2}, {"h07", 2}, {"h08", 2}, {"h09", 2}, {"h10", 2},
      {"h11", 2}, {"h12", 2}, {"h13", 2}, {"h14", 2}, {"h15", 2}, {"h16", 2}, {"h17", 2}, {"h18", 2}, {"h19", 2}, {"h20", 2}},
     "x",
     6,
     Verdict::OverShare},
    // The shared half is taken (50): what is left is the reserve.
    {"reserve: a newcomer takes its allowance", 100, 40, 5, {{"a", 25}, {"b", 25}}, "c", 5, Verdict::Taken},
    {"reserve: a newcomer past its allowance", 100, 40, 5, {{"a", 25}, {"b", 25}}, "c", 6, Verdict::OverShare},
    {"reserve: a holder up to the shared half", 100, 40, 5, {{"a", 20}, {"b", 20}, {"c", 5}}, "c", 5, Verdict::Taken},
    {"reserve: a holder within its share but past the allowance into the reserve", 100, 40, 5, {{"a", 20}, {"b", 20}, {"c", 5}}, "c", 6,
     Verdict::OverShare},
    // Allowance as large as the pool: anyone may take all of it, the reserve too.
    {"allowance of the whole pool", 10, 10, 10, {}, "a", 10, Verdict::Taken},
    {"more than the pool", 10, 10, 10, {}, "a", 11, Verdict::Full},
    {"pool full, a newcomer asks", 10, 10, 10, {{"a", 10}}, "b", 1, Verdict::Full},
    {"more than is left, whoever asks", 100, 40, 5,
     {{"a", 25}, {"b", 25}, {"c", 5}, {"d", 5}, {"e", 5}, {"f", 5}, {"g", 5}, {"h", 5}, {"i", 5}, {"j", 3}}, "k", 13, Verdict::Full},
    {"near full, a newcomer within its allowance", 100, 40, 5,
     {{"a", 25}, {"b", 25}, {"c", 5}, {"d", 5}, {"e", 5}, {"f", 5}, {"g", 5}, {"h", 5}, {"i", 5}, {"j", 3}}, "k", 5, Verdict::Taken},
};

TEST(FairShare, VerdictsByTheRule)
{
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        FairShare pool(c.capacity, c.most, c.allowance);
        std::size_t used = 0;
        for (const auto &[client, amount] : c.held) {
            ASSERT_EQ(pool.take(client, amount), Verdict::Taken) << "setting up: " << client << " takes " << amount;
            used += amount;
        }
        ASSERT_EQ(pool.used(), used);
        const std::size_t before = pool.usedBy(c.asker);
        const Verdict got = pool.take(c.asker, c.asks);
        EXPECT_EQ(got, c.verdict) << "got " << verdictName(got) << ", expected " << verdictName(c.verdict);
        // Only a take changes what is held.
        const std::size_t taken = got == Verdict::Taken ? c.asks : 0;
        EXPECT_EQ(pool.used(), used + taken);
        EXPECT_EQ(pool.usedBy(c.asker), before + taken);
    }
}

TEST(FairShare, WhatIsGivenBackCountsNoMore)
{
    FairShare pool(100, 40, 5);
    ASSERT_EQ(pool.take("a", 10), Verdict::Taken);
    ASSERT_EQ(pool.take("b", 25), Verdict::Taken);
    // While a holds, b is one of two: 25 at most.
    EXPECT_EQ(pool.take("b", 1), Verdict::OverShare);
    pool.give("a", 4);
    EXPECT_EQ(pool.usedBy("a"), 6u);
    EXPECT_EQ(pool.take("b", 1), Verdict::OverShare);
    // a gives back the rest: b holds alone and may grow to the most per client.
    pool.give("a", 6);
    EXPECT_EQ(pool.usedBy("a"), 0u);
    EXPECT_EQ(pool.used(), 25u);
    EXPECT_EQ(pool.take("b", 15), Verdict::Taken);
    EXPECT_EQ(pool.take("b", 1), Verdict::OverShare);
    // Giving back more than is held gives back what is held; an address that
    // holds nothing gives back nothing.
    pool.give("b", 1000);
    pool.give("nobody", 10);
    EXPECT_EQ(pool.used(), 0u);
    EXPECT_EQ(pool.usedBy("b"), 0u);
    // a is a newcomer again, with the whole share of one.
    EXPECT_EQ(pool.take("a", 40), Verdict::Taken);
}

TEST(FairShare, LargestShare)
{
    EXPECT_EQ(FairShare(100, 40, 5).largestShare(), 40u);      // the most per client
    EXPECT_EQ(FairShare(100, 1000, 5).largestShare(), 50u);    // the shared half
    EXPECT_EQ(FairShare(100, 10, 30).largestShare(), 30u);     // the allowance
    EXPECT_EQ(FairShare(10, 10, 1000).largestShare(), 10u);    // never more than the pool
}

TEST(FairTurns, OneItemOfEachInTurnAndADroppedClientLeavesTheRound)
{
    FairTurns<std::string> turns;
    for (const auto *item : {"a1", "a2", "a3", "a4"})
        turns.push("a", item);
    turns.push("b", "b1");
    turns.push("c", "c1");
    turns.push("c", "c2");
    EXPECT_EQ(turns.size(), 7u);
    std::vector<std::string> taken;
    for (int i = 0; i < 2; ++i)
        taken.push_back(*turns.pop());
    EXPECT_EQ(taken, (std::vector<std::string>{"a1", "b1"}));
    // c's items come out whole and in order; the others' turns go on without it.
    const auto dropped = turns.drop("c");
    EXPECT_EQ(std::vector<std::string>(dropped.begin(), dropped.end()), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_TRUE(turns.drop("c").empty());
    EXPECT_EQ(turns.size(), 3u);
    turns.push("b", "b2");
    while (auto item = turns.pop())
        taken.push_back(*item);
    EXPECT_EQ(taken, (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3", "a4"}));
    EXPECT_EQ(turns.size(), 0u);
}

} // namespace
