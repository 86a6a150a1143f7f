#!/usr/bin/env python3
"""Runs a program and reaps everything it starts, recording how each process ended.

Programs the launcher starts detached (aria2, the game client, the restarter and through it the
next launcher) leave their parent at once; as a child subreaper this process becomes their parent
instead of init, so their exit status can still be read. Lines written to the log, one per event:
  started PID NAME          the program given on the command line
  ended PID NAME STATUS     any process of the tree; STATUS is the exit code, or -N for signal N
Runs until every process of the tree has ended, or until it is stopped (SIGTERM): then it ends
every process it still has, so that nothing the program started outlives it.
"""
import argparse
import ctypes
import os
import signal
import sys
import time

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid, encoding="utf-8", errors="replace") as f:
            return f.read().strip() or "?"
    except OSError:
        return "?"


def children():
    pid = os.getpid()
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid), encoding="ascii") as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


def reap_ended():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_children(signum, frame):
    """Ends what the tree still holds: SIGTERM, and SIGKILL for what is left after 3 s."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            reap_ended()
            # A process that ends hands its own children to this one: they are signalled too.
            living = children()
            if not living:
                sys.exit(0)
            for child in living:
                try:
                    os.kill(child, sig)
                except OSError:
                    pass
            time.sleep(0.05)
    sys.exit(0)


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
    signal.signal(signal.SIGTERM, end_children)

    log = open(args.log, "a", buffering=1, encoding="utf-8")
    pid = os.fork()
    if pid == 0:
        log.close()
        # The program ends with this process even when it is killed outright.
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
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
