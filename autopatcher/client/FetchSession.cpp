/*
 * Runs one patch session for a directory and turns its events and outcome into text lines and an
 * exit code. Run copies the caller's options into PatchSession::Options and passes itself as the
 * event receiver, so OnFile and OnTemporaryFilesRemoved write through m_out while the session
 * runs. m_out must therefore be set before the session starts. Result.exitCode starts at 1, so
 * only Finished (0) and RestartNeeded (3) change it.
 */
#include "autopatcher/client/FetchSession.h"

namespace autopatcher {

std::string FetchSession::NoticeLine(const FileNotice& notice)
{
    const std::string& name = notice.name;
    // The Other kind, and any kind not listed here, falls through to the generic "notice" line
    // below.
    switch (notice.kind) {
    case FileNotice::Kind::Downloaded:
        return "received " + name;
    case FileNotice::Kind::DownloadedPatch:
        return "received patch " + name;
    case FileNotice::Kind::Written:
        return "written " + name;
    case FileNotice::Kind::Patched:
        return "patched " + name;
    case FileNotice::Kind::CopyOnRestart:
        return "in use, replaced on restart " + name;
    case FileNotice::Kind::WriteFailure:
        return "write failure " + name;
    case FileNotice::Kind::PatchTargetMissing:
        return "patch target missing " + name;
    case FileNotice::Kind::PatchFailure:
        return "patch failure " + name;
    case FileNotice::Kind::ChecksumFailure:
        return "checksum failure " + name;
    case FileNotice::Kind::Other:
        break;
    }
    return "notice " + name;
}

void FetchSession::OnTemporaryFilesRemoved(int count)
{
    m_out("removed " + std::to_string(count) + " temporary file(s) of an interrupted run");
}

void FetchSession::OnFile(const FileNotice& notice)
{
    m_out(NoticeLine(notice));
}

FetchSession::Result FetchSession::Run(const Options& options, const LineSink& out)
{
    // Set first: the session calls OnFile and OnTemporaryFilesRemoved during the Run call below,
    // and both write through m_out.
    m_out = out;
    PatchSession::Options session;
    session.application = options.application;
    session.host = options.host;
    session.port = options.port;
    session.directory = options.directory;
    // The restart command file always sits inside the target directory, e.g. "/opt/app" gives
    // "/opt/app/" followed by RestartScript::kCommandFileName.
    session.restartFile = options.directory + "/" + RestartScript::kCommandFileName;
    session.restartProgram = options.restartProgram;
    session.lastUpdateDate = options.lastUpdateDate;
    session.timeouts = options.timeouts;
    session.verify = options.verify;
    const PatchSession::Outcome outcome = PatchSession().Run(session, *this);

    Result result;
    result.message = outcome.detail;
    result.hashedBytes = outcome.hashedBytes;
    // Reported whatever the end state, before the per-end lines.
    if (!outcome.hashCacheProblem.empty())
        m_out("hash cache " + outcome.hashCacheProblem);
    switch (outcome.end) {
    case PatchSession::End::Finished:
        result.exitCode = 0;
        break;
    case PatchSession::End::RestartNeeded:
        result.exitCode = 3;
        break;
    // Leaves exitCode at its default of 1 and prints one line per file that failed, with that
    // file's reason.
    case PatchSession::End::FilesNotUpdated:
        for (const auto& [name, why] : outcome.failedFiles)
            m_out("not updated " + name + ": " + why.message);
        break;
    // Also keeps exit code 1, but prefixes the message so the last line shows a repository error.
    case PatchSession::End::RepositoryError:
        result.message = "repository error: " + outcome.detail;
        break;
    default:
        break;
    }
    return result;
}

} // namespace autopatcher
