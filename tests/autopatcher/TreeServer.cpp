/*
 * An honest autopatcher server's logic, plugged into ScriptedServer as its handler. Handle answers
 * a changelist request with an optional deletion list and then a creation list of hashes and
 * sizes. A patch request goes to SendFiles, which sends a transfer header and Finished, then each
 * requested file. A file goes as a patch if the client's hash matches a stored patch origin, and
 * as its whole content otherwise. Payloads above chunkSize are cut into chunks. m_sent counts
 * payload bytes across all requests, so disconnectAfter spans a whole connection.
 */
#include "TreeServer.h"

#include <unistd.h>

#include "MessageIdentifiers.h"
#include "ProcessLifeline.h"
#include "ScopedInstallDir.h"

using namespace autopatcher;

namespace {

autopatcher::Bytes ToBytes(const std::string& s)
{
    return {s.begin(), s.end()};
}

// 0x01020304 becomes the bytes 01 02 03 04.
std::string BigEndian(std::uint32_t h)
{
    return {static_cast<char>(h >> 24), static_cast<char>(h >> 16), static_cast<char>(h >> 8),
            static_cast<char>(h)};
}

} // namespace

std::uint32_t TreeServer::Hash(const std::string& content)
{
    return autopatcher::HashBytes(
        autopatcher::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

std::string TreeServer::MakePatch(const std::string& oldContent, const std::string& newContent)
{
    // Returns an empty string if the scratch directory cannot be made or bsdiff exits nonzero.
    ScopedInstallDir dir("treeserver");
    if (!dir.IsValid())
        return {};
    const std::string oldFile = dir.Write("old", oldContent).string();
    const std::string newFile = dir.Write("new", newContent).string();
    // Paths are single-quoted so spaces survive the shell.
    const std::string command =
        "bsdiff '" + oldFile + "' '" + newFile + "' '" + dir.Path("patch").string() + "'";
    return RunShell(command) == 0 ? dir.Read("patch") : std::string();
}

std::string TreeServer::PatchPayload(const std::string& newContent, const std::string& patch)
{
    return BigEndian(Hash(newContent)) + patch;
}

void TreeServer::Add(const std::string& name, const std::string& content)
{
    files.push_back({name, File{content, {}}});
}

void TreeServer::AddPatched(const std::string& name, const std::string& oldContent,
                            const std::string& newContent)
{
    File file{newContent, {}};
    // Keyed by the old content's hash, so only a client holding exactly oldContent gets this
    // patch.
    file.patches[Hash(oldContent)] = MakePatch(oldContent, newContent);
    files.push_back({name, file});
}

void TreeServer::Handle(ScriptedServer& server, const autopatcher::Bytes& message)
{
    // ScriptedServer skips empty messages, so message[0] exists.
    switch (message[0]) {
    case ID_AUTOPATCHER_GET_CHANGELIST_SINCE_DATE: {
        autopatcher::ChangelistRequest request;
        (void)autopatcher::Decode(autopatcher::ByteView(message), request);
        if (request.application != application) {
            server.Send(autopatcher::Encode(autopatcher::RepositoryError{
                "ERROR: " + request.application + " not found in UpdateApplicationFiles\n"}));
            return;
        }
        // Deletions go out only when there are any, and always before the creation list.
        if (!deleted.empty()) {
            autopatcher::DeletionList list;
            for (const std::string& name : deleted)
                list.files.push_back(autopatcher::ListEntry::NameOnly(name));
            server.Send(autopatcher::Encode(list));
        }
        autopatcher::CreationList list;
        for (const auto& [name, file] : files)
            list.files.push_back(autopatcher::ListEntry::WithHash(
                name, Hash(file.content), static_cast<std::uint32_t>(file.content.size())));
        list.serverDate = 1797079186.0;
        server.Send(autopatcher::Encode(list));
        return;
    }
    case ID_AUTOPATCHER_GET_PATCH: {
        autopatcher::PatchRequest request;
        if (autopatcher::Decode(autopatcher::ByteView(message), request)) {
            // Only requests that decode are counted.
            ++patchRequests;
            SendFiles(server, request);
        }
        return;
    }
    default:
        return;
    }
}

void TreeServer::SendFiles(ScriptedServer& server, const autopatcher::PatchRequest& request)
{
    std::vector<autopatcher::TransferFile> out;
    std::uint32_t total = 0;
    // Files follow request order, and setIndex counts from 0 in that order; names not held are
    // skipped.
    for (const autopatcher::ListEntry& entry : request.files) {
        for (const auto& [name, file] : files) {
            if (name != entry.name)
                continue;
            autopatcher::TransferFile f;
            f.setId = request.setId;
            f.name = name;
            f.setIndex = static_cast<std::uint32_t>(out.size());
            const auto hash = entry.Hash();
            // An entry without a hash gets the whole file.
            const auto patch = hash ? file.patches.find(*hash) : file.patches.end();
            std::string payload = file.content;
            f.context.op = PC_WRITE_FILE;
            if (patch != file.patches.end()) {
                payload = PatchPayload(file.content, patch->second);
                // For HASH_2 the origin hash goes in front of the new hash: 8 bytes, then the
                // patch.
                if (patchKind == PC_HASH_2_WITH_PATCH)
                    payload = BigEndian(patch->first) + payload;
                f.context.op = patchKind;
            }
            f.data = ToBytes(payload);
            f.dataLength = static_cast<std::uint32_t>(payload.size());
            // The total adds full payload sizes, not chunk sizes.
            total += f.dataLength;
            out.push_back(f);
        }
    }
    server.Send(autopatcher::Encode(
        autopatcher::TransferHeader{request.setId, static_cast<std::uint32_t>(out.size()), total}));
    server.Send(autopatcher::Encode(autopatcher::Finished{true, 1797079186.0}));
    for (autopatcher::TransferFile& f : out) {
        const autopatcher::Bytes payload = f.data;
        std::uint32_t offset = 0;
        do {
            autopatcher::TransferFile m = f;
            // Example: a 2.5 MiB payload with 1 MiB chunks gives chunks at 0, 1 MiB and 2 MiB of
            // 1, 1 and 0.5 MiB, done only on the last. An empty payload still sends one message
            // with done set.
            m.chunked = payload.size() > chunkSize;
            const std::uint32_t length =
                m.chunked
                    ? std::min<std::uint32_t>(chunkSize, static_cast<std::uint32_t>(payload.size()) - offset)
                    : static_cast<std::uint32_t>(payload.size());
            m.chunkOffset = offset;
            m.data.assign(payload.begin() + offset, payload.begin() + offset + length);
            m.done = offset + length == payload.size();
            // tamper runs after done is set, so it may change any field; the length counted below
            // stays the one computed above.
            if (tamper)
                tamper(m);
            // Checked before sending, so the chunk that would cross the limit is not sent. With a
            // 1.5 MiB limit and 1 MiB chunks, the second chunk triggers the disconnect.
            if (m_sent + length > disconnectAfter) {
                server.Disconnect();
                return;
            }
            server.Send(autopatcher::Encode(m));
            m_sent += length;
            offset += length;
        } while (offset < payload.size());
    }
}
