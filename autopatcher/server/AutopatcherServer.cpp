#include "autopatcher/server/AutopatcherServer.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <unordered_set>

#include <AutopatcherPatchContext.h>

#include "autopatcher/server/ChangelistWriter.h"
#include "autopatcher/server/ClientSession.h"

namespace autopatcher {

namespace {

Bytes ErrorMessage(const std::string& text)
{
    return Encode(RepositoryError{text.substr(0, kMaxErrorChars - 1)});
}

SessionLimits WithinCodec(SessionLimits limits)
{
    limits.maxListEntries = std::min(limits.maxListEntries, kMaxListEntries);
    return limits;
}

} // namespace

AutopatcherServer::AutopatcherServer(VersionStore& store, const SessionLimits& limits, ServerLogs logs)
    : m_store(store), m_limits(WithinCodec(limits)), m_logs(std::move(logs)),
      m_slots(m_limits.maxUsers, m_limits.maxWaiting), m_waitingBudget(m_limits.waitingBytes)
{
}

std::unique_ptr<ConnectionHandler> AutopatcherServer::Accepted(ServerConnection& connection)
{
    return std::make_unique<ClientSession>(connection, *this);
}

void AutopatcherServer::Refused(const std::string& address)
{
    SessionRecord record;
    record.time = std::time(nullptr);
    record.client = address;
    record.end = SessionEnd::Refused;
    Record(record);
}

ChangelistAnswer AutopatcherServer::AnswerChangelist(ByteView request)
{
    ChangelistAnswer answer;
    ChangelistRequest req;
    if (const platform::Status decoded = Decode(request, req); !decoded) {
        answer.messages.push_back(ErrorMessage("bad changelist request: " + decoded.Message()));
        answer.note = "error: bad changelist request: " + decoded.Message();
        return answer;
    }
    answer.application = req.application;
    ChangelistWriter lists(m_limits.maxListEntries);
    platform::Status listed = m_store.ChangesSince(req.application, req.lastUpdateDate, lists);
    if (listed && lists.TooLong())
        listed = platform::Fail("more than " + std::to_string(m_limits.maxListEntries) +
                                " files to list for " + req.application);
    auto messages = listed ? lists.Messages() : platform::Result<std::vector<Bytes>>(listed.Failure());
    if (!messages) {
        answer.messages.push_back(ErrorMessage(messages.Message()));
        answer.note = "error: " + messages.Message();
        return answer;
    }
    answer.messages = std::move(messages).Value();
    answer.note = "changelist " + req.application + " since " +
                  std::to_string(static_cast<long long>(req.lastUpdateDate)) + ": " +
                  std::to_string(lists.ChangedCount()) + " changed, " + std::to_string(lists.DeletedCount()) +
                  " deleted";
    if (lists.ChangedCount() > kRakNetClientListEntries || lists.DeletedCount() > kRakNetClientListEntries)
        answer.note += " (more than RakNet's own client takes)";
    return answer;
}

PatchPlan AutopatcherServer::PlanPatch(ByteView request)
{
    PatchPlan plan;
    PatchRequest req;
    std::optional<std::string> storeError;
    std::optional<double> date;
    std::uint32_t sessionId = 0;
    std::unordered_set<std::string> seen;
    std::size_t patches = 0;
    const auto storeFailed = [&storeError](const std::string& text) {
        storeError = text;
        return platform::Fail(text);
    };
    // The application must exist even for a request that names nothing; it is looked up once
    // its name is read, before the first entry.
    const auto dated = [&]() -> platform::Status {
        if (date)
            return {};
        auto got = m_store.ServerDate(req.application);
        if (!got)
            return storeFailed(got.Message());
        date = got.Value();
        // extra1 names the session (RakNet's client ignores it); counted as before, per request served.
        sessionId = m_nextSessionId++;
        return {};
    };
    std::vector<FileQuery> queries;
    platform::Status decoded = Decode(request, req, [&](const ListEntry& e) -> platform::Status {
        if (const platform::Status ok = dated(); !ok)
            return ok;
        if (seen.insert(e.name).second)
            queries.push_back(FileQuery{e.name, e.Hash(), e.fileLength});
        return {};
    });
    if (decoded && !storeError)
        decoded = dated();
    if (decoded && !queries.empty()) {
        // All at once: the whole request is answered from one published version.
        auto offered = m_store.OfferAll(req.application, queries);
        if (!offered) {
            decoded = storeFailed(offered.Message());
        } else {
            plan.files.reserve(queries.size());
            for (std::size_t i = 0; i < queries.size() && decoded; ++i) {
                FileOffer& offer = offered.Value()[i];
                if (offer.kind != FileOffer::Kind::Whole && offer.kind != FileOffer::Kind::Patch)
                    continue;
                if (offer.length > std::numeric_limits<std::uint32_t>::max()) {
                    decoded = storeFailed(queries[i].name + " is too large to send");
                    break;
                }
                const bool patch = offer.kind == FileOffer::Kind::Patch;
                patches += patch;
                // extra2 0 is bsdiff.
                plan.files.push_back(PlannedFile{
                    std::move(queries[i].name), std::move(offer.content),
                    static_cast<std::uint32_t>(offer.length),
                    static_cast<std::uint8_t>(patch ? PC_HASH_1_WITH_PATCH : PC_WRITE_FILE), sessionId});
            }
        }
    }
    plan.application = req.application;
    plan.setId = req.setId;
    if (!decoded) {
        const std::string text = storeError ? *storeError : "bad patch request: " + decoded.Message();
        plan.error = ErrorMessage(text);
        plan.files.clear();
        plan.note = "error: " + text;
        return plan;
    }
    plan.serverDate = *date;
    plan.note = "patch request " + req.application + " set " + std::to_string(req.setId) + ": " +
                std::to_string(plan.files.size()) + " files, " + std::to_string(patches) + " as patches";
    return plan;
}

void AutopatcherServer::Log(const std::string& address, const std::string& text) const
{
    if (m_logs.events)
        m_logs.events(address + " " + text);
}

void AutopatcherServer::Record(const SessionRecord& record) const
{
    if (m_logs.sessions)
        m_logs.sessions(record.Line());
}

} // namespace autopatcher
