#pragma once

#include <QString>
#include <chrono>

#include "autopatcher/client/PatchSession.h"
#include "platform/Result.h"

// What status line 0 says when a patch run failed: which server and what happened, in the voice
// of the worker's other texts. Texts from the server are GBK bytes with their control characters
// already escaped.
class PatchFailureText
{
public:
    // `server` as the player knows it: the configured host and the port. Empty for an outcome
    // that is no failure.
    static QString Describe(const autopatcher::PatchSession::Outcome& outcome, const QString& server);
    // The failure and the time left until the next try, in whole seconds rounded up.
    static QString WithCountdown(const QString& failure, std::chrono::milliseconds left);
    // Why a file could not be updated, for the player.
    static QString Reason(const platform::Error& error);
};
