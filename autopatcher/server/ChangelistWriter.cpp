/*
 * Gathers a store's change listing into the messages of a changelist answer. Begin records the
 * counts and date and opens only the lists that will have entries, Deleted and Changed add to
 * them, and Messages finishes them in sending order.
 */
#include "autopatcher/server/ChangelistWriter.h"

namespace autopatcher {

bool ChangelistWriter::Begin(double serverDate, std::size_t changed, std::size_t deleted)
{
    m_serverDate = serverDate;
    m_changed = changed;
    m_deleted = deleted;
    // Returning false before opening any list makes every later Deleted and Changed call a no-op.
    if (TooLong())
        return false;
    if (deleted > 0)
        m_deletions.emplace(ListWriter::Deletions(static_cast<std::uint32_t>(deleted)));
    if (changed > 0)
        m_creations.emplace(ListWriter::Creations(static_cast<std::uint32_t>(changed)));
    return true;
}

void ChangelistWriter::Deleted(const std::string& name)
{
    if (m_deletions)
        m_deletions->Add(ListEntry::NameOnly(name));
}

void ChangelistWriter::Changed(const ListedFile& file)
{
    if (m_creations)
        m_creations->Add(ListEntry::WithHash(file.name, file.hash, static_cast<std::uint32_t>(file.size)));
}

platform::Result<std::vector<Bytes>> ChangelistWriter::Messages()
{
    std::vector<Bytes> out;
    if (m_deletions) {
        auto deletions = m_deletions->Finish();
        if (!deletions)
            return deletions.Failure();
        out.push_back(std::move(deletions).Value());
    }
    if (m_creations) {
        auto creations = m_creations->Finish(m_serverDate, 0);
        if (!creations)
            return creations.Failure();
        out.push_back(std::move(creations).Value());
    } else {
        // With nothing changed the answer ends in a dated FINISHED; for example, 3 deletions and 0
        // changes give a deletion list, then FINISHED.
        out.push_back(Encode(Finished{false, m_serverDate}));
    }
    return out;
}

} // namespace autopatcher
