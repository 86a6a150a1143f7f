#pragma once

namespace autopatcher {

// RakNet's TCP transport takes a socket numbered 0 for "no socket", and its Stop closes descriptor
// 0 once for every connection slot that holds none. A process that runs transports therefore keeps
// descriptor 0 open on /dev/null, so that neither a socket nor a file of another thread gets it.
class DescriptorZero
{
public:
    // Opens /dev/null as descriptor 0 when nothing holds it. Never replaces what another thread
    // opened meanwhile: a descriptor that turns out not to be 0 is closed again.
    static void Occupy();
};

} // namespace autopatcher
