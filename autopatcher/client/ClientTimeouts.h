#pragma once

#include <chrono>

namespace autopatcher {

// How long a patch run waits on the server before it gives up on this try.
struct ClientTimeouts
{
    // Refused, unreachable, or no answer within it: the run cannot connect.
    std::chrono::milliseconds connect{10000};
    // How long the server may stay silent once the request is out.
    std::chrono::milliseconds stall{60000};
};

} // namespace autopatcher
