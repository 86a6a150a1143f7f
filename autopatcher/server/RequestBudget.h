#pragma once

#include <atomic>
#include <cstdint>

namespace autopatcher {

// Bytes of partly received requests the server holds across all its connections: a peer that
// sends half a large request and waits costs memory, and many such peers must not add up beyond
// what the machine can spare.
class RequestBudget
{
public:
    explicit RequestBudget(std::uint64_t limit) : m_limit(limit) {}

    // Takes `bytes` from the budget, or nothing when that would exceed it.
    bool TryCharge(std::uint64_t bytes);
    void Release(std::uint64_t bytes);
    std::uint64_t Used() const { return m_used.load(); }
    std::uint64_t Limit() const { return m_limit; }

private:
    const std::uint64_t m_limit;
    std::atomic<std::uint64_t> m_used{0};
};

} // namespace autopatcher
