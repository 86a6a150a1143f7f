#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace autopatcher {

// One file the client asked the server for, with what the server's creation list promised.
struct RequestedFile
{
    std::uint32_t size = 0; // size of the new version
    std::uint32_t hash = 0; // hash of the new version
    bool patchable = false; // the request carried our hash, so a patch may come instead
    std::uint32_t localSize = 0;
    std::uint32_t localHash = 0;
    std::string path; // absolute path in the install directory
};

// A request's files by name, shared read-only by the parts that check and write them: a request
// may name 100,000 files, and a copy each costs more than the lookups.
using RequestedFiles = std::map<std::string, RequestedFile>;
using SharedRequestedFiles = std::shared_ptr<const RequestedFiles>;

} // namespace autopatcher
