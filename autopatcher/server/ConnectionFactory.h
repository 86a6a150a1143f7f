#pragma once

#include <memory>
#include <string>

#include "autopatcher/server/ConnectionHandler.h"

namespace autopatcher {

class ServerConnection;

// Makes the protocol's side of each accepted connection.
class ConnectionFactory
{
public:
    virtual ~ConnectionFactory() = default;
    virtual std::unique_ptr<ConnectionHandler> Accepted(ServerConnection& connection) = 0;
    // A connection closed at once because the server was full.
    virtual void Refused(const std::string& address) = 0;
};

} // namespace autopatcher
