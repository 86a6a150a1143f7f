/*
 * Answers autopatcher requests from the version store. Changelist requests are collected through a
 * ChangelistWriter into list messages, and patch requests become a PatchPlan of whole files or
 * bsdiff patches. ClientSessions made by Accepted call these on the worker pool and send what
 * comes back. The server also holds what all sessions share: the session slots, the budget for
 * waiting requests and the log callbacks. Each plan that reads its application's date takes a
 * session id from an atomic counter, so plans built on different workers get distinct ids.
 */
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

// The files offered for sending, in the order asked, each as a whole file or a patch; a payload
// past the protocol's 32-bit lengths refuses the plan instead.
void PlanFiles(std::vector<FileQuery>& queries, std::vector<FileOffer>& offers, std::uint32_t sessionId,
               PatchPlan& plan)
{
    plan.files.reserve(queries.size());
    // Offers are matched to queries by index, so OfferAll must return at least one offer per
    // query.
    for (std::size_t i = 0; i < queries.size(); ++i) {
        FileOffer& offer = offers[i];
        // Offers of any other kind send nothing, so the plan may list fewer files than were asked.
        if (offer.kind != FileOffer::Kind::Whole && offer.kind != FileOffer::Kind::Patch)
            continue;
        // A single file over 4294967295 bytes refuses the whole plan, even though earlier files
        // were already added.
        if (offer.length > std::numeric_limits<std::uint32_t>::max()) {
            plan.Refuse(PatchPlan::Refusal::FileTooLarge, queries[i].name);
            return;
        }
        const bool patch = offer.kind == FileOffer::Kind::Patch;
        plan.patches += patch;
        // extra2 0 is bsdiff.
        plan.files.push_back(PlannedFile{
            std::move(queries[i].name), std::move(offer.content), static_cast<std::uint32_t>(offer.length),
            static_cast<std::uint8_t>(patch ? PC_HASH_1_WITH_PATCH : PC_WRITE_FILE), sessionId});
    }
}

SessionLimits WithinCodec(SessionLimits limits)
{
    // A configured limit above kMaxListEntries is lowered to kMaxListEntries.
    limits.maxListEntries = std::min(limits.maxListEntries, kMaxListEntries);
    return limits;
}

} // namespace

// Members initialise in declaration order, so the slots and waiting budget are sized from the
// already clamped m_limits.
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

Bytes AutopatcherServer::ErrorReply(const std::string& text)
{
    // Text longer than kMaxErrorChars − 1 characters is cut to that many.
    return Encode(RepositoryError{text.substr(0, kMaxErrorChars - 1)});
}

ChangelistAnswer AutopatcherServer::AnswerChangelist(ByteView request)
{
    ChangelistAnswer answer;
    ChangelistRequest req;
    // A bad request leaves application empty, so the session keeps the application name it had.
    if (const platform::Status decoded = Decode(request, req); !decoded) {
        answer.messages.push_back(ErrorReply("bad changelist request: " + decoded.Message()));
        answer.note = "error: bad changelist request: " + decoded.Message();
        return answer;
    }
    answer.application = req.application;
    ChangelistWriter lists(m_limits.maxListEntries);
    platform::Status listed = m_store.ChangesSince(req.application, req.lastUpdateDate, lists);
    // A list over the limit becomes an error for the client rather than a truncated list.
    if (listed && lists.TooLong())
        listed = platform::Fail("more than " + std::to_string(m_limits.maxListEntries) +
                                " files to list for " + req.application);
    // A failure from the store, the length check or encoding the lists all take the single error
    // path below.
    auto messages = listed ? lists.Messages() : platform::Result<std::vector<Bytes>>(listed.Failure());
    if (!messages) {
        answer.messages.push_back(ErrorReply(messages.Message()));
        answer.note = "error: " + messages.Message();
        return answer;
    }
    answer.messages = std::move(messages).Value();
    answer.note = "changelist " + req.application + " since " +
                  std::to_string(static_cast<long long>(req.lastUpdateDate)) + ": " +
                  std::to_string(lists.ChangedCount()) + " changed, " + std::to_string(lists.DeletedCount()) +
                  " deleted";
    // Only the log note changes; the full lists are still sent.
    if (lists.ChangedCount() > kRakNetClientListEntries || lists.DeletedCount() > kRakNetClientListEntries)
        answer.note += " (more than RakNet's own client takes)";
    return answer;
}

PatchPlan AutopatcherServer::PlanPatch(ByteView request)
{
    PatchPlan plan;
    PatchRequest req;
    std::optional<double> date;
    std::uint32_t sessionId = 0;
    // The application must exist even for a request that names nothing; it is looked up once
    // its name is read, before the first entry.
    const auto dated = [&]() -> platform::Status {
        // The date is looked up at most once per request; later calls return at once.
        if (date)
            return {};
        auto got = m_store.ServerDate(req.application);
        if (!got) {
            plan.Refuse(PatchPlan::Refusal::StoreFailed, got.Message());
            return got.Failure();
        }
        date = got.Value();
        // extra1 names the session (RakNet's client ignores it); counted as before, per request served.
        sessionId = m_nextSessionId++;
        return {};
    };
    std::unordered_set<std::string> seen;
    std::vector<FileQuery> queries;
    // The callback runs once per entry, and a failed date lookup returns failure from it, which
    // stops the decoding.
    const platform::Status decoded = Decode(request, req, [&](const ListEntry& e) -> platform::Status {
        if (const platform::Status ok = dated(); !ok)
            return ok;
        // With a duplicate name, the first entry's hash and length are kept and the later ones are
        // dropped.
        if (seen.insert(e.name).second)
            queries.push_back(FileQuery{e.name, e.Hash(), e.fileLength});
        return {};
    });
    plan.application = req.application;
    plan.setId = req.setId;
    // A store that failed on the way stopped the decoding: its reason is the one the client hears.
    if (plan.Refused())
        return plan;
    if (!decoded) {
        plan.Refuse(PatchPlan::Refusal::BadRequest, decoded.Message());
        return plan;
    }
    // A request with no entries never ran the callback, so the application's date is looked up
    // here instead.
    if (!dated())
        return plan;
    plan.serverDate = *date;
    // With nothing asked, the plan carries only the date, and the session sends a header with zero
    // files.
    if (queries.empty())
        return plan;
    // All at once: the whole request is answered from one published version.
    auto offered = m_store.OfferAll(req.application, queries);
    if (!offered) {
        plan.Refuse(PatchPlan::Refusal::StoreFailed, offered.Message());
        return plan;
    }
    PlanFiles(queries, offered.Value(), sessionId, plan);
    return plan;
}

void AutopatcherServer::Log(const std::string& address, const std::string& text) const
{
    // With no events callback set, the line is dropped.
    if (m_logs.events)
        m_logs.events(address + " " + text);
}

void AutopatcherServer::Record(const SessionRecord& record) const
{
    if (m_logs.sessions)
        m_logs.sessions(record.Line());
}

} // namespace autopatcher
