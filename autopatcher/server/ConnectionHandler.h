#pragma once

#include <string>

#include "autopatcher/server/SessionRecord.h"
#include "autopatcher/wire/AutopatcherMessages.h"

namespace autopatcher {

// The protocol's side of one connection. Every call comes on the connection's strand.
class ConnectionHandler
{
public:
    virtual ~ConnectionHandler() = default;
    virtual void OnMessage(Bytes message) = 0;
    // Work for the client in progress on the server's side (a request being answered or
    // waiting its turn): the connection is not idle however quiet the client is.
    virtual bool WaitingOnServer() const = 0;
    // A transfer not yet completely queued: leaving now would leave it unfinished.
    virtual bool Transferring() const = 0;
    virtual void OnClosed(SessionEnd end, const std::string& why) = 0;
};

} // namespace autopatcher
