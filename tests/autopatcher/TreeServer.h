#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "AutopatcherPatchContext.h"
#include "ScriptedServer.h"
#include "autopatcher/wire/AutopatcherMessages.h"

// A small honest autopatcher server for tests: lists its files with their hashes, sends deletions
// first, answers a request with a patch when it holds one from the client's version and with the
// whole file otherwise, large payloads in chunks. Hooks let a test damage what it sends.
class TreeServer
{
public:
    struct File
    {
        std::string content;
        std::map<std::uint32_t, std::string> patches; // by the hash of the version they start from
    };

    std::string application = "kmzb";
    std::vector<std::pair<std::string, File>> files;
    std::vector<std::string> deleted;
    std::uint32_t chunkSize = 1 << 20;
    // How patches go out: PC_HASH_1_WITH_PATCH (the new file's hash, then the patch) or
    // PC_HASH_2_WITH_PATCH (the hash of the version patched from first, as RakNet's repository
    // interface describes them).
    std::uint8_t patchKind = PC_HASH_1_WITH_PATCH;
    // Changes a transfer message (ID_FILE_LIST_TRANSFER_FILE or ID_FILE_LIST_REFERENCE_PUSH) before
    // it is sent.
    std::function<void(autopatcher::TransferFile&)> tamper;
    // Drops the connection once this many payload bytes have gone out.
    std::uint64_t disconnectAfter = UINT64_MAX;
    int patchRequests = 0;

    void Add(const std::string& name, const std::string& content);
    // Adds `name` in its new version with a patch from `oldContent` (made by the bsdiff program).
    void AddPatched(const std::string& name, const std::string& oldContent, const std::string& newContent);
    void Handle(ScriptedServer& server, const autopatcher::Bytes& message);

    static std::string MakePatch(const std::string& oldContent, const std::string& newContent);
    static std::uint32_t Hash(const std::string& content);
    // Payload of a patch message: the new file's hash, then the patch.
    static std::string PatchPayload(const std::string& newContent, const std::string& patch);

private:
    void SendFiles(ScriptedServer& server, const autopatcher::PatchRequest& request);
    std::uint64_t m_sent = 0;
};
