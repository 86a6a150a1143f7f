#pragma once

#include <functional>

// A TCP port on 127.0.0.1 that the kernel considers free right now (0 when none could be had).
// Servers whose bind failure goes unreported (RakNet's) are given one rather than a guess.
int FreeLoopbackPort();
// Whether something on 127.0.0.1 accepts a connection on `port`.
bool PortAcceptsConnections(int port);
// Polls `condition` every 20 ms until it holds or `timeoutMs` passed; its last answer.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs);
