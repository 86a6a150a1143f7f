#pragma once

#include <cstdint>
#include <functional>

#include "autopatcher/server/RequestBudget.h"
#include "autopatcher/support/Bytes.h"

namespace autopatcher {

// The server's side of the framing: cuts a connection's incoming requests into messages (a 32-bit
// big-endian length, then that many bytes). Apart from the client's FrameReader because a server
// holding thousands of connections charges what is still arriving to one shared budget, and
// makes no progress notes. A message that arrives whole in one read costs nothing beyond it; the received
// part of one still arriving is charged to the shared budget until it is complete.
class RequestFrameReader
{
public:
    enum class Outcome
    {
        Ok,
        TooLarge,   // a message announced more than the largest request allowed
        OverBudget, // holding what arrived would exceed the shared budget
    };

    RequestFrameReader(RequestBudget& budget, std::uint32_t maxMessageBytes);
    ~RequestFrameReader();
    RequestFrameReader(const RequestFrameReader&) = delete;
    RequestFrameReader& operator=(const RequestFrameReader&) = delete;

    // Hands every message completed by `bytes` to `message`, in order. After an outcome other
    // than Ok the reader takes nothing more.
    Outcome Feed(ByteView bytes, const std::function<void(Bytes&&)>& message);
    // Bytes of a message still arriving (its length prefix included).
    std::uint64_t Pending() const { return m_charged; }

private:
    bool Charge(std::uint64_t bytes);

    RequestBudget& m_budget;
    const std::uint32_t m_maxMessageBytes;
    std::uint8_t m_prefix[4] = {};
    std::size_t m_prefixBytes = 0;
    std::uint32_t m_length = 0; // of the message being received, once its prefix is complete
    Bytes m_message;            // its bytes so far, reserved to its length
    std::uint64_t m_charged = 0;
    Outcome m_failed = Outcome::Ok;
};

} // namespace autopatcher
