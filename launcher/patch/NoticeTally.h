#pragma once

#include <QString>
#include <array>
#include <cstdint>

#include "autopatcher/client/FileNotice.h"

// A patch try's file notices counted by kind, and which of them get a log line of their own:
// the first kLinesPerKind of each kind, so that an ordinary update lists every file while an
// install of 100,000 files costs a log of bounded size; the counts are in the summary.
class NoticeTally
{
public:
    static constexpr std::uint32_t kLinesPerKind = 100;

    // Counts the notice; true when it gets a line of its own.
    bool Count(autopatcher::FileNotice::Kind kind);
    // The notices counted, by kind in the order a file meets them; empty when there were none.
    QString Summary() const;
    void Reset() { m_counts = {}; }

    // What a notice's own log line says before the file's name (UTF-8).
    static const char* LineWords(autopatcher::FileNotice::Kind kind);

private:
    static constexpr std::size_t kKinds = static_cast<std::size_t>(autopatcher::FileNotice::Kind::Other) + 1;
    std::array<std::uint32_t, kKinds> m_counts{};
};
