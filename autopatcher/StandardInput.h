#pragma once

namespace autopatcher {

// RakNet's TCPInterface::Stop closes descriptor 0 once for every unused connection slot (their
// socket field starts as 0), and the core takes a socket numbered 0 for "no socket". A process
// that stops a transport and later starts another one must therefore put descriptor 0 back.
class StandardInput
{
public:
    // Opens /dev/null as descriptor 0 when nothing holds it.
    static void Restore();
};

} // namespace autopatcher
