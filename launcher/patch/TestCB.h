#pragma once

#include "autopatcher/client/FileNotice.h"

class CPatchProgress;

// Turns the patch run's per-file notices into the status texts, the two fractions and the file
// counts of the patch run. Called only on the patch worker thread, while the run receives.
class TestCB
{
public:
    explicit TestCB(CPatchProgress& progress) : m_progress(progress) {}

    void OnFile(const autopatcher::FileNotice& notice);
    void OnFileProgress(const autopatcher::FileProgress& progress);

private:
    CPatchProgress& m_progress;
};
