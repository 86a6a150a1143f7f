#pragma once

#include <chrono>
#include <cstddef>

namespace autopatcher {

struct ConnectionLimits;

// Where a connection is in its life; it only moves forward.
enum class ConnectionPhase
{
    Open,
    Closing,    // nothing more is queued; closed once everything queued has gone out
    HalfClosed, // our side shut, lingering for the client to close its own
    Closed,
};

// When a connection is given up on: idle, stalled, told goodbye by a stopping server, or done
// lingering. Plain state: the connection reports what happened and, at each check, the facts as
// it sees them, with the time each happened at; no clock or socket is read here.
class ConnectionRules
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Verdict
    {
        Keep,
        CloseStalled, // bytes waiting or a transfer running, and nothing taken for the stall time-out
        CloseIdle,    // owed nothing, and no request for the idle time-out
        SayGoodbye,   // the server is stopping and this client, owed nothing, has been quiet a while
        LingerOver,   // half-closed, and the client has not closed its side in time
    };

    // One connection at one check.
    struct Facts
    {
        Clock::time_point now;
        ConnectionPhase phase = ConnectionPhase::Open;
        bool writing = false;           // a write or a kernel send under way, or waiting for the socket
        std::size_t stagedBytes = 0;    // in our memory, ready to write
        std::size_t kernelQueued = 0;   // written, not yet acknowledged by the client (0 unless asked for)
        bool outputQueued = false;      // anything still to send, payloads not yet read included
        bool messagesUnhandled = false; // complete requests not yet handed over
        bool transferring = false;      // a transfer not yet completely queued
        bool waitingOnServer = false;   // a request being answered or waiting its turn
        bool draining = false;          // the server is stopping
    };

    ConnectionRules(const ConnectionLimits& limits, Clock::time_point opened);

    // A complete message from the client.
    void MessageReceived(Clock::time_point now);
    // Bytes were handed to the socket: the stall clock runs from here while they wait.
    void WriteStarted(Clock::time_point now);
    // A write or kernel send came back with `bytes` taken (possibly none).
    void Sent(std::size_t bytes, Clock::time_point now);
    void HalfClosed(Clock::time_point now);

    // Whether the next check needs the kernel's send queue: only while something sent may still
    // be in it, since asking costs a call per connection per check.
    bool AsksKernelQueue(ConnectionPhase phase) const;
    Verdict Check(const Facts& facts);

private:
    void NoteKernelQueue(const Facts& facts);
    bool Stalled(const Facts& facts, bool bytesWaiting) const;

    const ConnectionLimits& m_limits;
    Clock::time_point m_lastMessage;  // last complete message from the client
    Clock::time_point m_lastProgress; // last byte the client took, or the start of a write
    Clock::time_point m_drainedAt;    // last seen with bytes not yet taken by the client
    Clock::time_point m_halfClosedAt;
    std::size_t m_kernelQueued = 0; // at the last check
    bool m_sentSinceCheck = false;
};

} // namespace autopatcher
