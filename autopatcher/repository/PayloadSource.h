#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/Result.h"

namespace autopatcher {

// The bytes of offered payloads, all a connection needs of a store to send them. `content` is
// what the store put in its offer, opaque to the connection. Calls may block, so they are made on
// worker threads, several at once: implementations are thread-safe.
class PayloadSource
{
public:
    virtual ~PayloadSource() = default;

    // Fills `into` from the payload at `offset`, whole or failing: a short read means the stored
    // content is damaged and must not reach a client.
    virtual platform::Status Read(const std::string& content, std::uint64_t offset,
                                  std::span<std::uint8_t> into) = 0;
    // The content as a file the kernel may send to a client itself (sendfile), sparing the
    // server a copy: a descriptor open for reading, closed by the caller, holding the bytes at
    // the offsets Read takes. A source that keeps no files fails here; Read serves then.
    virtual platform::Result<int> OpenFile(const std::string&)
    {
        return platform::Fail("not kept as a file");
    }
};

} // namespace autopatcher
