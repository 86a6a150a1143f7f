#pragma once

#include "FileListTransferCBInterface.h"

class CPatchProgress;

// Turns the autopatcher's per-file notices into the status texts, the two fractions and the
// file counts of the patch run. Called only on the patch worker thread, inside Receive.
class TestCB : public RakNet::FileListTransferCBInterface
{
public:
    explicit TestCB(CPatchProgress& progress) : m_progress(progress) {}

    // Always false: the library releases the file data itself.
    bool OnFile(OnFileStruct* onFileStruct) override;
    void OnFileProgress(FileProgressStruct* fps) override;

private:
    CPatchProgress& m_progress;
};
