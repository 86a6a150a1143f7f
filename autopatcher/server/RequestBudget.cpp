/*
 * Charges and releases bytes against one limit with an atomic counter shared by all connections.
 */
#include "autopatcher/server/RequestBudget.h"

namespace autopatcher {

bool RequestBudget::TryCharge(std::uint64_t bytes)
{
    std::uint64_t used = m_used.load();
    do {
        // Comparing against the limit minus `bytes` means the sum never wraps. A lost exchange
        // reloads `used` and checks again.
        if (bytes > m_limit || used > m_limit - bytes)
            return false;
    } while (!m_used.compare_exchange_weak(used, used + bytes));
    return true;
}

void RequestBudget::Release(std::uint64_t bytes)
{
    m_used.fetch_sub(bytes);
}

} // namespace autopatcher
