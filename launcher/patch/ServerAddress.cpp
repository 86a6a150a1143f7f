/*
 * Resolves a host name with getaddrinfo and returns its first IPv4 address as dotted text. An
 * empty name, a failed lookup or a list with no usable IPv4 entry gives the loopback address.
 */
#include "ServerAddress.h"

#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

std::string ResolveUpdateServer(std::string_view hostName)
{
    const std::string fallback = "127.0.0.1";
    const std::string host(hostName);
    if (host.empty())
        return fallback;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // A zero return that still yields no list is treated as a failure.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr)
        return fallback;

    std::string address = fallback;
    char text[INET_ADDRSTRLEN] = {};
    for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr)
            continue;
        sockaddr_in ipv4{};
        // Copied out rather than cast, because ai_addr points to a generic sockaddr.
        std::memcpy(&ipv4, entry->ai_addr, sizeof ipv4);
        if (inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text) != nullptr)
            address = text;
        // Only the first IPv4 entry counts; if inet_ntop fails, the fallback stays.
        break;
    }
    freeaddrinfo(result);
    return address;
}
