/*
 * Tests the time-out verdicts of ConnectionRules by replaying scripted rows against a fresh rules
 * object. Each Row is a list of Steps that either report an event (a request, a write started,
 * bytes sent, a half-close) or check the verdict for a set of Facts. Play runs the Steps on a
 * clock that moves only by each Step's atMs, so exact boundaries such as 9999 versus 10000 ms can
 * be tested. Small builders compose the Facts, so a row reads as a sentence. The last test checks
 * separately when the rules want the kernel's send-queue size.
 */
#include <chrono>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "autopatcher/server/ConnectionRules.h"
#include "autopatcher/server/ServerLimits.h"

namespace autopatcher {

// Verdicts by name in a failure's message.
void PrintTo(ConnectionRules::Verdict verdict, std::ostream* out)
{
    // The array is indexed by the verdict's integer value, so its order must follow Verdict's
    // enumerators, and a new verdict needs its name added here.
    constexpr const char* kNames[] = {"Keep", "CloseStalled", "CloseIdle", "SayGoodbye", "LingerOver"};
    *out << kNames[static_cast<int>(verdict)];
}

namespace {

using Verdict = ConnectionRules::Verdict;
using Facts = ConnectionRules::Facts;
using Phase = ConnectionPhase;

// Each time-out its own length, so a rule that reads the wrong one fails.
ConnectionLimits Limits()
{
    ConnectionLimits limits;
    // Idle 10 s, stall 20 s, linger 3 s: the rows' boundaries below are these lengths counted from
    // the last event that restarts each clock.
    limits.idleTimeout = std::chrono::seconds(10);
    limits.stallTimeout = std::chrono::seconds(20);
    limits.lingerTime = std::chrono::seconds(3);
    return limits;
}

// The connection's side of the conversation with its rules, at a time in milliseconds after it
// opened.
struct Step
{
    enum Kind
    {
        Message,      // a complete request arrived
        WriteStarted, // bytes handed to the socket
        Sent,         // a write came back with `bytes` taken
        HalfClosed,
        Check, // `facts` at that time; the verdict must be `expected`
    };
    int atMs;
    Kind kind;
    // Read only by Check steps; Play overwrites its `now` with the step's time.
    Facts facts{};
    Verdict expected = Verdict::Keep;
    // Read only by Sent steps.
    std::size_t bytes = 0;
};

Step Event(int atMs, Step::Kind kind, std::size_t bytes = 0)
{
    // Facts and verdict stay at their defaults, because Play ignores them for events.
    return Step{atMs, kind, {}, Verdict::Keep, bytes};
}

Step Check(int atMs, Facts facts, Verdict expected)
{
    return Step{atMs, Step::Check, facts, expected};
}

// The facts of a connection that owes its client nothing.
Facts Quiet()
{
    return Facts{};
}

Facts Transferring()
{
    Facts facts;
    facts.transferring = true;
    return facts;
}

// Also sets outputQueued, so the connection counts as owing its client output.
Facts Staged(std::size_t bytes)
{
    Facts facts;
    facts.stagedBytes = bytes;
    facts.outputQueued = true;
    return facts;
}

// Bytes the kernel still holds; the rules compare this across checks, so a shrinking figure is
// progress and a steady or growing one is not.
Facts InKernel(std::size_t bytes)
{
    Facts facts;
    facts.kernelQueued = bytes;
    return facts;
}

// A pointer to member lets a row set any one boolean fact by name, such as
// With(&Facts::waitingOnServer), on top of other facts.
Facts With(bool Facts::*fact, Facts facts = {})
{
    facts.*fact = true;
    return facts;
}

Facts Draining(Facts facts = {})
{
    facts.draining = true;
    return facts;
}

Facts In(Phase phase, Facts facts = {})
{
    facts.phase = phase;
    return facts;
}

struct Row
{
    const char* name;
    std::vector<Step> steps;
};

// Plays the steps against fresh rules on a clock that only the steps move.
void Play(const Row& row)
{
    const ConnectionLimits limits = Limits();
    // The opening time is fixed at one hour past the clock's epoch, and every step's time is an
    // offset from it, so the real clock is never read.
    const ConnectionRules::Clock::time_point opened{std::chrono::hours(1)};
    ConnectionRules rules(limits, opened);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        const Step& step = row.steps[i];
        const auto now = opened + std::chrono::milliseconds(step.atMs);
        switch (step.kind) {
        case Step::Message:
            rules.MessageReceived(now);
            break;
        case Step::WriteStarted:
            rules.WriteStarted(now);
            break;
        case Step::Sent:
            rules.Sent(step.bytes, now);
            break;
        case Step::HalfClosed:
            rules.HalfClosed(now);
            break;
        case Step::Check: {
            Facts facts = step.facts;
            facts.now = now;
            // The failure message names the row, the step index and its time, because one row
            // holds several checks.
            EXPECT_EQ(rules.Check(facts), step.expected)
                << row.name << ", step " << i << " at " << step.atMs << " ms";
            break;
        }
        }
    }
}

TEST(ConnectionRules, IdleClientsAreClosedAtTheIdleTimeOutAndNotBefore)
{
    // In the third row the kernel queue seen at 7000 ms is smaller than the 500 bytes sent, so the
    // client took bytes at 7000. The idle clock restarts there and runs out at 17000.
    const std::vector<Row> rows = {
        {"quiet from the start",
         {Check(9999, Quiet(), Verdict::Keep), Check(10000, Quiet(), Verdict::CloseIdle)}},
        {"a request restarts the idle clock",
         {Event(6000, Step::Message), Check(15999, Quiet(), Verdict::Keep),
          Check(16000, Quiet(), Verdict::CloseIdle)}},
        {"quiet counts from the last bytes the client took",
         {Event(0, Step::Sent, 500), Check(7000, InKernel(500), Verdict::Keep),
          Check(16999, Quiet(), Verdict::Keep), Check(17000, Quiet(), Verdict::CloseIdle)}},
        {"an answer being made is owed", {Check(30000, With(&Facts::waitingOnServer), Verdict::Keep)}},
        {"a request not yet handled is owed", {Check(30000, With(&Facts::messagesUnhandled), Verdict::Keep)}},
        {"a payload still being read is owed", {Check(15000, With(&Facts::outputQueued), Verdict::Keep)}},
        {"a closing connection still times out", {Check(10000, In(Phase::Closing), Verdict::CloseIdle)}},
    };
    for (const Row& row : rows)
        Play(row);
}

TEST(ConnectionRules, ClientsThatTakeNothingAreStalled)
{
    // The stall clock restarts at the last progress: Sent(1) at 15000 gives 35000. Sent(0) is no
    // progress, so the clock still counts from the write at 0. In the shrinking-kernel row, 9000
    // falls to 4000 at the 18000 check, giving 38000. In the growing row, the last shrink is seen
    // at 5000, giving 25000.
    const std::vector<Row> rows = {
        {"a client taking bytes is not stalled",
         {Event(0, Step::WriteStarted), Event(15000, Step::Sent, 1), Check(34999, Staged(100), Verdict::Keep),
          Check(35000, Staged(100), Verdict::CloseStalled)}},
        {"a write that comes back with nothing is no progress",
         {Event(0, Step::WriteStarted), Event(15000, Step::Sent, 0),
          Check(20000, Staged(100), Verdict::CloseStalled)}},
        {"a write started restarts the stall clock",
         {Event(12000, Step::WriteStarted), Check(31999, Staged(100), Verdict::Keep),
          Check(32000, Staged(100), Verdict::CloseStalled)}},
        {"a write under way with nothing staged waits on the client",
         {Check(20000, With(&Facts::writing), Verdict::CloseStalled)}},
        {"a client in a transfer that takes nothing is stalled",
         {Check(19999, Transferring(), Verdict::Keep), Check(20000, Transferring(), Verdict::CloseStalled)}},
        {"an acknowledgement in a transfer is progress",
         {Event(15000, Step::Message), Check(34999, Transferring(), Verdict::Keep),
          Check(35000, Transferring(), Verdict::CloseStalled)}},
        {"a kernel queue that shrinks is progress",
         {Event(0, Step::Sent, 9000), Check(5000, InKernel(9000), Verdict::Keep),
          Check(18000, InKernel(4000), Verdict::Keep), Check(37999, InKernel(4000), Verdict::Keep),
          Check(38000, InKernel(4000), Verdict::CloseStalled)}},
        {"a kernel queue that stays is no progress",
         {Event(0, Step::Sent, 9000), Check(5000, InKernel(9000), Verdict::Keep),
          Check(20000, InKernel(9000), Verdict::CloseStalled)}},
        {"a kernel queue that grows is no progress",
         {Event(0, Step::Sent, 9000), Check(5000, InKernel(4000), Verdict::Keep),
          Check(10000, InKernel(9000), Verdict::Keep), Check(25000, InKernel(9000), Verdict::CloseStalled)}},
        {"waiting on the server is not stalling",
         {Check(25000, With(&Facts::waitingOnServer), Verdict::Keep)}},
    };
    for (const Row& row : rows)
        Play(row);
}

TEST(ConnectionRules, AStoppingServerSaysGoodbyeOnlyToClientsOwedNothing)
{
    // Goodbye comes only when nothing is owed, at 3000 ms after the last request: a request at
    // 5000 gives 8000. A connection already in Closing is not told twice.
    const std::vector<Row> rows = {
        {"owed nothing, after the linger time",
         {Check(2999, Draining(), Verdict::Keep), Check(3000, Draining(), Verdict::SayGoodbye)}},
        {"the linger time counts from the last request",
         {Event(5000, Step::Message), Check(7999, Draining(), Verdict::Keep),
          Check(8000, Draining(), Verdict::SayGoodbye)}},
        {"not while a transfer runs", {Check(15000, Draining(Transferring()), Verdict::Keep)}},
        {"not while bytes wait",
         {Event(14000, Step::WriteStarted), Check(15000, Draining(Staged(10)), Verdict::Keep)}},
        {"not while an answer is being made",
         {Check(5000, Draining(With(&Facts::waitingOnServer)), Verdict::Keep)}},
        {"not twice", {Check(5000, Draining(In(Phase::Closing)), Verdict::Keep)}},
        {"a server not stopping keeps a quiet client", {Check(5000, Quiet(), Verdict::Keep)}},
    };
    for (const Row& row : rows)
        Play(row);
}

TEST(ConnectionRules, AHalfClosedConnectionLingersForTheLingerTimeOnly)
{
    // The linger counts from the half-close: 1000 plus 3000 gives 4000. At 21000 a half-closed
    // transfer is past the 20 s stall yet is kept, and a Closed connection is always kept.
    const std::vector<Row> rows = {
        {"closed after the linger time",
         {Event(1000, Step::HalfClosed), Check(3999, In(Phase::HalfClosed), Verdict::Keep),
          Check(4000, In(Phase::HalfClosed), Verdict::LingerOver)}},
        {"neither idle nor stalled meanwhile",
         {Event(19000, Step::HalfClosed),
          Check(21000, In(Phase::HalfClosed, Transferring()), Verdict::Keep)}},
        {"a closed connection is left alone",
         {Check(60000, In(Phase::Closed, Transferring()), Verdict::Keep)}},
    };
    for (const Row& row : rows)
        Play(row);
}

TEST(ConnectionRules, AsksTheKernelOnlyWhileSentBytesMayBeQueued)
{
    const ConnectionLimits limits = Limits();
    const ConnectionRules::Clock::time_point opened{};
    ConnectionRules rules(limits, opened);
    Facts facts;
    facts.now = opened;
    EXPECT_FALSE(rules.AsksKernelQueue(Phase::Open)) << "nothing sent yet";
    // Sending is what makes the kernel's queue worth asking about, except once our side is shut.
    rules.Sent(100, opened);
    EXPECT_TRUE(rules.AsksKernelQueue(Phase::Open)) << "just sent";
    EXPECT_TRUE(rules.AsksKernelQueue(Phase::Closing)) << "closing, just sent";
    EXPECT_FALSE(rules.AsksKernelQueue(Phase::HalfClosed)) << "our side shut";
    facts.kernelQueued = 40;
    // Check is called for its effect of recording the reported queue size; its verdict is not
    // tested here.
    rules.Check(facts);
    EXPECT_TRUE(rules.AsksKernelQueue(Phase::Open)) << "bytes still queued";
    facts.kernelQueued = 0;
    rules.Check(facts);
    EXPECT_FALSE(rules.AsksKernelQueue(Phase::Open)) << "queue drained, nothing sent since";
}

} // namespace
} // namespace autopatcher
