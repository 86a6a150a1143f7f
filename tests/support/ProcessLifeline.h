#pragma once

#include <csignal>
#include <string>
#include <vector>

#include <sys/types.h>

class QProcess;

// Everything a test starts ends with the test process, however that ends (a crash, an _Exit, a
// ctest time-out): the kernel signals the program when the thread that started it ends. That
// thread must live as long as the test: start programs from the test body or its fixture, never
// from a thread the test makes, or they end with that thread. Owners still stop them as usual.

// For a QProcess; call before start().
void EndWithTest(QProcess& process, int signal = SIGKILL);
// For a bare fork: called in the child before exec, `parent` being getpid() taken before the fork.
void EndWithParent(pid_t parent, int signal = SIGKILL);

// Starts `argv` (searched in PATH) beside the test, its output to /dev/null; -1 when it cannot fork.
pid_t SpawnChild(const std::vector<std::string>& argv);
// std::system's stand-in: runs `command` with /bin/sh -c and waits; its wait status, -1 on failure.
// With `output`, the command's standard output is returned there.
int RunShell(const std::string& command, std::string* output = nullptr);

// Asks the program to end (SIGTERM) and kills it when it has not within `graceMs`.
void StopProcess(QProcess& process, int graceMs = 3000);
