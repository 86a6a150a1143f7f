/*
 * Starts and stops child processes for tests so that none outlives the test process: each start
 * path has the child call EndWithParent, which asks the kernel to signal it when its parent thread
 * ends. SpawnChild and RunShell fork directly, EndWithTest hooks the same call into a QProcess,
 * and StopProcess ends a QProcess, moving from SIGTERM to SIGKILL.
 */
#include "ProcessLifeline.h"

#include <QProcess>
#include <cerrno>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

void EndWithTest(QProcess& process, int signal)
{
    // getpid is taken here in the parent, since the modifier runs in the child, where getpid would
    // give the child's own id.
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent, signal] { EndWithParent(parent, signal); });
}

void EndWithParent(pid_t parent, int signal)
{
    ::prctl(PR_SET_PDEATHSIG, signal);
    // The test may have ended between the fork and the line above: nobody would signal us then.
    if (::getppid() != parent)
        ::_exit(127);
}

pid_t SpawnChild(const std::vector<std::string>& argv)
{
    std::vector<char*> arguments;
    for (const auto& a : argv)
        arguments.push_back(const_cast<char*>(a.c_str()));
    arguments.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        EndWithParent(parent);
        // Standard output and error go to /dev/null; standard input is inherited unchanged.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(arguments[0], arguments.data());
        ::_exit(127);
    }
    return pid;
}

int RunShell(const std::string& command, std::string* output)
{
    int pipeFds[2] = {-1, -1};
    // O_CLOEXEC keeps the original pipe ends out of the shell; only the dup2 copy on descriptor 1
    // survives the exec.
    if (output && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        EndWithParent(parent);
        if (output)
            ::dup2(pipeFds[1], 1);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The parent closes its write end, so read sees end of file once the child and anything it
    // started close theirs.
    if (output)
        ::close(pipeFds[1]);
    if (pid < 0) {
        if (output)
            ::close(pipeFds[0]);
        return -1;
    }
    if (output) {
        char buffer[4096];
        ssize_t n = 0;
        // Reading to end of file before waitpid keeps a child from blocking on a full pipe; EINTR
        // just retries the read.
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                output->append(buffer, static_cast<std::size_t>(n));
        ::close(pipeFds[0]);
    }
    int status = -1;
    // waitpid is retried on EINTR; the raw wait status is returned for WIFEXITED and its like.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

void StopProcess(QProcess& process, int graceMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    // If the process has still not finished after kill and a second wait, the call returns anyway.
    if (!process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished(graceMs);
    }
}
