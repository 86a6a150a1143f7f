#!/usr/bin/env python3
"""Our autopatcher against an rsync daemon on 127.0.0.1, serving the same trees.

Cases: a first install (300 MB in 1,000 files), an update after 10% of the files changed slightly,
a run over an unchanged install (against rsync's quick check), an install of 100,000 small files
and one of a 2 GiB file. Before them, the wall time of fetching one small file (what a run costs
beyond its transfer) is printed for both, median of 21. Each case runs as interleaved pairs (the order alternating), every result
is checked by SHA-256 against its source tree, and the last line gives each case's median ratio:
  rsync: install R1, update R2, unchanged R3, 100k files R4, 2 GiB R5 (ours/rsync, median of N)
--quick shrinks the trees and runs each pair once (the ctest smoke run uses it).
"""
import argparse
import ctypes
import grp
import hashlib
import os
import pwd
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

BINDIR = os.path.dirname(os.path.realpath(__file__))
AUTOPATCH = os.path.join(BINDIR, "autopatch")
STATE_FOLDER = ".launcher"  # the client's own state, not part of the game

FULL = dict(files=1000, mb=300, many=100_000, big_mib=2048, repeat=5)
QUICK = dict(files=100, mb=20, many=2_000, big_mib=32, repeat=1)


def end_with_parent():
    # The servers go with this script however it ends, even killed outright.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, what):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise Failure(f"{what} ended at start (exit {proc.returncode})")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise Failure(f"{what} does not listen on port {port}")


def write_random(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(rng.randbytes(n))
            left -= n


def make_game(v1, v2, files, total_bytes):
    """v1, and v2 with 10% of the files changed slightly; unchanged files keep v1's mtime so that
    rsync's quick check sees them as equal, as it would after installing v1 with rsync -a."""
    rng = random.Random(42)
    average = total_bytes // files
    changed = set(rng.sample(range(files), max(1, files // 10)))
    for i in range(files):
        name = f"data/{i % 20:02d}/file{i:04d}.dat"
        size = max(64, int(average * rng.uniform(0.5, 1.5)))
        data = bytearray(rng.randbytes(size))
        for d in (v1, v2):
            os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
        with open(os.path.join(v1, name), "wb") as f:
            f.write(data)
        if i in changed:
            for _ in range(3):
                at = rng.randrange(0, size - 16)
                data[at:at + 16] = rng.randbytes(16)
            data += rng.randbytes(rng.randrange(0, 64))
        with open(os.path.join(v2, name), "wb") as f:
            f.write(data)
        st = os.stat(os.path.join(v1, name))
        # A changed file is newer, as a new release's would be: rsync's quick check compares size
        # and whole seconds, and a same-size change within the second would pass it unseen.
        later = 0 if i not in changed else 10 * 10**9
        os.utime(os.path.join(v2, name), ns=(st.st_atime_ns, st.st_mtime_ns + later))


def make_many(root, count):
    rng = random.Random(7)
    for i in range(count):
        path = os.path.join(root, f"m{i // 1000:03d}", f"f{i:06d}.bin")
        if i % 1000 == 0:
            os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.randrange(100, 2000)))


def tree_digest(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        if dirpath == root and STATE_FOLDER in dirnames:
            dirnames.remove(STATE_FOLDER)
        for name in filenames:
            path = os.path.join(dirpath, name)
            h = hashlib.sha256()
            with open(path, "rb") as f:
                while chunk := f.read(1 << 20):
                    h.update(chunk)
            out[os.path.relpath(path, root)] = h.hexdigest()
    return out


class Bench:
    def __init__(self, work, sizes):
        self.work = work
        self.sizes = sizes
        self.procs = []
        self.digests = {}
        self.tree_bytes = {}
        self.runs = 0

    def start(self, argv, port, what, log):
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                                preexec_fn=end_with_parent)
        self.procs.append(proc)
        wait_for_port(port, proc, what)

    def stop_all(self):
        for proc in self.procs:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()

    def prepare(self):
        w, s = self.work, self.sizes
        trees = {"v1": f"{w}/trees/v1", "game": f"{w}/trees/v2", "many": f"{w}/trees/many",
                 "big": f"{w}/trees/big", "one": f"{w}/trees/one"}
        t0 = time.monotonic()
        make_game(trees["v1"], trees["game"], s["files"], s["mb"] * 10**6)
        make_many(trees["many"], s["many"])
        write_random(f"{trees['big']}/big.pak", s["big_mib"] << 20, random.Random(9))
        write_random(f"{trees['one']}/one.cfg", 100, random.Random(11))
        print(f"trees made in {time.monotonic() - t0:.1f} s", flush=True)
        for app, tree in trees.items():
            self.digests[app] = tree_digest(tree)
            self.tree_bytes[app] = sum(os.path.getsize(os.path.join(d, f))
                                       for d, _, files in os.walk(tree) for f in files)
        t0 = time.monotonic()
        repo = f"{w}/repo"
        # "game" gets v1 then v2, so the update is served as patches.
        for app, tree in [("v1", trees["v1"]), ("game", trees["v1"]), ("game", trees["game"]),
                          ("many", trees["many"]), ("big", trees["big"]), ("one", trees["one"])]:
            done = subprocess.run([AUTOPATCH, "publish", "--repo", repo, "--app", app, tree],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if done.returncode != 0:
                raise Failure(f"publish {app}: {done.stderr.strip()}")
        print(f"published in {time.monotonic() - t0:.1f} s", flush=True)

        self.our_port = free_port()
        self.start([AUTOPATCH, "serve", "--repo", repo, "--port", str(self.our_port), "--host", "127.0.0.1"],
                   self.our_port, "autopatch serve", open(f"{w}/serve.log", "w"))
        self.rsync_port = free_port()
        user, group = pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name
        with open(f"{w}/rsyncd.conf", "w") as conf:
            conf.write(f"use chroot = no\nuid = {user}\ngid = {group}\nmax connections = 0\n")
            for app, tree in trees.items():
                conf.write(f"[{app}]\npath = {tree}\nread only = yes\n")
        self.start(["rsync", "--daemon", "--no-detach", f"--config={w}/rsyncd.conf", f"--port={self.rsync_port}",
                    "--address=127.0.0.1", f"--log-file={w}/rsyncd.log"],
                   self.rsync_port, "rsync daemon", open(f"{w}/rsyncd.out", "w"))

    def fresh_dir(self, who):
        self.runs += 1
        path = f"{self.work}/installs/{who}{self.runs}"
        os.makedirs(path)
        return path

    def ours(self, app, target, extra=()):
        argv = [AUTOPATCH, "fetch", "--app", app, "--host", "127.0.0.1", "--port", str(self.our_port),
                *extra, target]
        return self.timed(argv, "autopatch fetch")

    def rsync(self, app, target):
        argv = ["rsync", "-a", "--delete", f"rsync://127.0.0.1:{self.rsync_port}/{app}/", target + "/"]
        return self.timed(argv, "rsync")

    @staticmethod
    def timed(argv, what):
        t0 = time.perf_counter()
        done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        seconds = time.perf_counter() - t0
        if done.returncode != 0:
            raise Failure(f"{what} failed (exit {done.returncode}): {done.stderr.strip()[-300:]}")
        return seconds

    def check(self, app, target, who):
        if tree_digest(target) != self.digests[app]:
            raise Failure(f"{who}: {target} differs from the {app} tree")

    # Each case returns (ours seconds, rsync seconds) for one pair, ours first when `ours_first`.
    def pair(self, ours_first, run_ours, run_rsync, app):
        # Each run starts with nothing left to write back from the one before, and with as much
        # memory as it will fill just freed: this machine hands memory that stays free to its host,
        # and taking it back costs several times the run (2 GiB: 1.7 s became 4 s), so whichever
        # program ran first after a case that freed little came out slower.
        def settled(run):
            warm = bytearray(b"\1") * (self.tree_bytes[app] + (256 << 20))
            del warm
            os.sync()
            return run()

        if ours_first:
            return settled(run_ours), settled(run_rsync)
        r = settled(run_rsync)
        return settled(run_ours), r

    def install_case(self, app):
        # Installs no later case runs over are removed once checked: no use keeping 2 GiB of them.
        keep = app == "game"

        def run_ours():
            d = self.fresh_dir("ours")
            s = self.ours(app, d)
            self.check(app, d, "ours")
            if keep:
                self.last_ours = d
            else:
                shutil.rmtree(d)
            return s

        def run_rsync():
            d = self.fresh_dir("rsync")
            s = self.rsync(app, d)
            self.check(app, d, "rsync")
            if keep:
                self.last_rsync = d
            else:
                shutil.rmtree(d)
            return s

        return run_ours, run_rsync

    def unchanged_case(self):
        def run_ours():
            s = self.ours("game", self.last_ours)
            self.check("game", self.last_ours, "ours")
            return s

        def run_rsync():
            s = self.rsync("game", self.last_rsync)
            self.check("game", self.last_rsync, "rsync")
            return s

        return run_ours, run_rsync

    def update_case(self):
        def run_ours():
            d = self.fresh_dir("ours")
            self.ours("v1", d)  # each installed the old version its own way
            s = self.ours("game", d)
            self.check("game", d, "ours")
            return s

        def run_rsync():
            d = self.fresh_dir("rsync")
            self.rsync("v1", d)
            s = self.rsync("game", d)
            self.check("game", d, "rsync")
            return s

        return run_ours, run_rsync

    def one_file(self, times=21):
        """Median wall time of a fresh install of one 100-byte file: ours, rsync."""
        ours, theirs = [], []
        for i in range(times):
            o, r = self.pair(i % 2 == 0, *self.install_case("one"), app="one")
            ours.append(o)
            theirs.append(r)
        return statistics.median(ours), statistics.median(theirs)

    def clean_installs(self):
        shutil.rmtree(f"{self.work}/installs", ignore_errors=True)
        os.makedirs(f"{self.work}/installs")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small trees, one pair per case")
    parser.add_argument("--repeat", type=int, help="pairs per case (default 5, 1 with --quick)")
    parser.add_argument("--only", help="comma-separated cases to run (install, update, unchanged, many, big); "
                        "unchanged and update run over an install, so they bring it along")
    parser.add_argument("--dir", default=os.environ.get("BENCH_DIR", "/tmp/bench-rsync"),
                        help="work directory, removed at the end")
    args = parser.parse_args()
    if not shutil.which("rsync"):
        print("bench_rsync: rsync is not installed (tools/setup installs it)", file=sys.stderr)
        return 77
    sizes = dict(QUICK if args.quick else FULL)
    if args.repeat:
        sizes["repeat"] = args.repeat
    work = os.path.abspath(args.dir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # ctest ends a test that runs too long with SIGTERM: clean up all the same.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    bench = Bench(work, sizes)
    print(f"load before: {os.getloadavg()[0]:.2f}; install {sizes['mb']} MB / {sizes['files']} files, "
          f"{sizes['many']} small files, {sizes['big_mib']} MiB file, {sizes['repeat']} pair(s) per case",
          flush=True)
    labels = [("install", "install"), ("update", "update"), ("unchanged", "unchanged"),
              ("many", f"{sizes['many'] // 1000}k files"), ("big", f"{sizes['big_mib'] // 1024} GiB"
                                                             if sizes["big_mib"] >= 1024 else
                                                             f"{sizes['big_mib']} MiB")]
    ratios = {key: [] for key, _ in labels}
    chosen = {key for key, _ in labels}
    if args.only:
        chosen = set(args.only.split(","))
        unknown = chosen - {key for key, _ in labels}
        if unknown:
            parser.error(f"unknown case(s): {', '.join(sorted(unknown))}")
        if chosen & {"update", "unchanged"}:
            chosen.add("install")
    labels = [(key, label) for key, label in labels if key in chosen]
    failed = {}
    try:
        bench.prepare()
        o, r = bench.one_file()
        print(f"one file: ours {o * 1000:.1f} ms, rsync {r * 1000:.1f} ms, ratio {o / r:.2f} (wall, median of 21)",
              flush=True)
        bench.clean_installs()
        for i in range(sizes["repeat"]):
            ours_first = i % 2 == 0
            bench.clean_installs()
            cases = [("install", "game", bench.install_case("game")), ("unchanged", "game", None),
                     ("update", "game", bench.update_case()), ("many", "many", bench.install_case("many")),
                     ("big", "big", bench.install_case("big"))]
            for key, app, runners in cases:
                if key in failed or key not in chosen:
                    continue
                if key == "unchanged":
                    if "install" in failed:
                        failed[key] = "no install to run over"
                        continue
                    runners = bench.unchanged_case()
                try:
                    o, r = bench.pair(ours_first, *runners, app=app)
                except Failure as e:
                    failed[key] = str(e)
                    print(f"{key}: {e}", flush=True)
                    continue
                ratios[key].append((o, r))
                print(f"{key} #{i + 1}: ours {o:.3f} s, rsync {r:.3f} s, ratio {o / r:.2f}", flush=True)
            bench.clean_installs()
    finally:
        bench.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    parts = []
    for key, label in labels:
        if key in failed or not ratios[key]:
            parts.append(f"{label} failed")
            continue
        ours = statistics.median(o for o, _ in ratios[key])
        theirs = statistics.median(r for _, r in ratios[key])
        ratio = statistics.median(o / r for o, r in ratios[key])
        print(f"{label}: ours {ours:.3f} s, rsync {theirs:.3f} s (medians)")
        parts.append(f"{label} {ratio:.2f}")
    print(f"load after: {os.getloadavg()[0]:.2f}")
    print(f"rsync: {', '.join(parts)} (ours/rsync, median of {sizes['repeat']})")
    for key, why in failed.items():
        print(f"{key} failed: {why}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
