#include "autopatcher/server/RequestFrameReader.h"

#include <algorithm>

namespace autopatcher {

RequestFrameReader::RequestFrameReader(RequestBudget& budget, std::uint32_t maxMessageBytes)
    : m_budget(budget), m_maxMessageBytes(maxMessageBytes)
{
}

RequestFrameReader::~RequestFrameReader()
{
    m_budget.Release(m_charged);
}

bool RequestFrameReader::Charge(std::uint64_t bytes)
{
    if (!m_budget.TryCharge(bytes))
        return false;
    m_charged += bytes;
    return true;
}

RequestFrameReader::Outcome RequestFrameReader::Feed(ByteView bytes,
                                                     const std::function<void(Bytes&&)>& message)
{
    if (m_failed != Outcome::Ok)
        return m_failed;
    while (!bytes.empty()) {
        if (m_prefixBytes < sizeof m_prefix) {
            const std::size_t take = std::min(sizeof m_prefix - m_prefixBytes, bytes.size());
            std::copy_n(bytes.begin(), take, m_prefix + m_prefixBytes);
            m_prefixBytes += take;
            bytes = bytes.subspan(take);
            if (m_prefixBytes < sizeof m_prefix)
                break;
            m_length = std::uint32_t{m_prefix[0]} << 24 | std::uint32_t{m_prefix[1]} << 16 |
                       std::uint32_t{m_prefix[2]} << 8 | m_prefix[3];
            if (m_length > m_maxMessageBytes)
                return m_failed = Outcome::TooLarge;
            // Reserved, not filled: pages of a large message cost memory only as bytes arrive.
            m_message.reserve(m_length);
        }
        const std::size_t take = std::min<std::size_t>(m_length - m_message.size(), bytes.size());
        // Bytes of a message that stays incomplete are charged before they are held, so a
        // connection over the budget is refused before its bytes cost anything.
        if (m_message.size() + take < m_length) {
            const std::uint64_t held = sizeof m_prefix + m_message.size() + take;
            if (held > m_charged && !Charge(held - m_charged))
                return m_failed = Outcome::OverBudget;
        }
        m_message.insert(m_message.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (m_message.size() < m_length)
            break;
        m_budget.Release(m_charged);
        m_charged = 0;
        m_prefixBytes = 0;
        Bytes whole;
        whole.swap(m_message);
        if (m_length > 0) // RakNet cannot send an empty message; one that arrives means nothing
            message(std::move(whole));
    }
    // A length prefix cut short is held too.
    if (m_prefixBytes > 0 && m_prefixBytes < sizeof m_prefix && m_prefixBytes > m_charged &&
        !Charge(m_prefixBytes - m_charged))
        return m_failed = Outcome::OverBudget;
    return Outcome::Ok;
}

} // namespace autopatcher
