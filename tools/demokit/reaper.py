#!/usr/bin/env python3
"""Runs a program and reaps everything it starts, recording how each process ended.

Programs the launcher starts detached (the restarter, and through it the next launcher) leave
their parent at once; as a child subreaper this process becomes their parent instead of init, so
their exit status can still be read. Lines written to the log, one per event:
  started PID NAME          the program given on the command line
  ended PID NAME STATUS     any process of the tree; STATUS is the exit code, or -N for signal N
Runs until every process of the tree has ended, or until it is stopped (SIGTERM).
"""
import argparse
import ctypes
import os
import signal
import sys

PR_SET_CHILD_SUBREAPER = 36


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid, encoding="utf-8", errors="replace") as f:
            return f.read().strip() or "?"
    except OSError:
        return "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log", required=True)
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    program = args.program[1:] if args.program[:1] == ["--"] else args.program
    if not program:
        parser.error("no program to run")

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("reaper: cannot become a child subreaper: %s" % os.strerror(ctypes.get_errno()), file=sys.stderr)
        return 1
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    log = open(args.log, "a", buffering=1, encoding="utf-8")
    pid = os.fork()
    if pid == 0:
        log.close()
        try:
            os.execvp(program[0], program)
        except OSError as error:
            print("reaper: cannot start %s: %s" % (program[0], error), file=sys.stderr)
        os._exit(127)
    log.write("started %d %s\n" % (pid, os.path.basename(program[0])))

    while True:
        try:
            # Looked at before it is reaped: the name is gone once the process is.
            info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOWAIT)
        except ChildProcessError:
            return 0
        except InterruptedError:
            continue
        if info is None:
            continue
        name = process_name(info.si_pid)
        _, status = os.waitpid(info.si_pid, 0)
        code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
        log.write("ended %d %s %d\n" % (info.si_pid, name, code))


if __name__ == "__main__":
    sys.exit(main())
