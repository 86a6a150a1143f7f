#include "autopatcher/server/ConnectionRules.h"

#include <algorithm>

#include "autopatcher/server/ServerLimits.h"

namespace autopatcher {

ConnectionRules::ConnectionRules(const ConnectionLimits& limits, Clock::time_point opened)
    : m_limits(limits), m_lastMessage(opened), m_lastProgress(opened), m_drainedAt(opened)
{
}

void ConnectionRules::MessageReceived(Clock::time_point now)
{
    m_lastMessage = now;
}

void ConnectionRules::WriteStarted(Clock::time_point now)
{
    m_lastProgress = now;
}

void ConnectionRules::Sent(std::size_t bytes, Clock::time_point now)
{
    m_sentSinceCheck = true;
    if (bytes > 0)
        m_lastProgress = now;
}

void ConnectionRules::HalfClosed(Clock::time_point now)
{
    m_halfClosedAt = now;
}

bool ConnectionRules::AsksKernelQueue(ConnectionPhase phase) const
{
    if (phase == ConnectionPhase::HalfClosed || phase == ConnectionPhase::Closed)
        return false;
    return m_sentSinceCheck || m_kernelQueued > 0;
}

ConnectionRules::Verdict ConnectionRules::Check(const Facts& facts)
{
    if (facts.phase == ConnectionPhase::Closed)
        return Verdict::Keep;
    if (facts.phase == ConnectionPhase::HalfClosed)
        return facts.now - m_halfClosedAt >= m_limits.lingerTime ? Verdict::LingerOver : Verdict::Keep;
    NoteKernelQueue(facts);
    // Bytes the client has not taken yet: ours, or the kernel's.
    const bool bytesWaiting = facts.writing || facts.stagedBytes > 0 || facts.kernelQueued > 0;
    if (bytesWaiting)
        m_drainedAt = facts.now;
    if (Stalled(facts, bytesWaiting))
        return Verdict::CloseStalled;
    const bool owedNothing = !bytesWaiting && !facts.outputQueued && !facts.waitingOnServer &&
                             !facts.transferring && !facts.messagesUnhandled;
    if (!owedNothing)
        return Verdict::Keep;
    const Clock::duration quiet = facts.now - std::max(m_lastMessage, m_drainedAt);
    if (quiet >= m_limits.idleTimeout)
        return Verdict::CloseIdle;
    // A stopping server lets running transfers finish; a client with nothing running, quiet for
    // a moment, is told goodbye.
    if (facts.draining && facts.phase == ConnectionPhase::Open && quiet >= m_limits.lingerTime)
        return Verdict::SayGoodbye;
    return Verdict::Keep;
}

void ConnectionRules::NoteKernelQueue(const Facts& facts)
{
    // The kernel's queue shrinks as the client reads, or as its link carries the bytes.
    if (facts.kernelQueued < m_kernelQueued)
        m_lastProgress = facts.now;
    m_kernelQueued = facts.kernelQueued;
    m_sentSinceCheck = false;
}

bool ConnectionRules::Stalled(const Facts& facts, bool bytesWaiting) const
{
    // A client in a transfer that neither takes bytes nor acknowledges what it has counts too.
    if (!bytesWaiting && !facts.transferring)
        return false;
    return facts.now - std::max(m_lastProgress, m_lastMessage) >= m_limits.stallTimeout;
}

} // namespace autopatcher
