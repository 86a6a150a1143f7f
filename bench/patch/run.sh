#!/usr/bin/env bash
# Patch benchmark over loopback: a 300 MB install of 1,000 files (one of 100 MB) installed from
# scratch, then updated after 10% of the files changed slightly; compared with cp -r + sync.
# Also times our patch applier against Debian's bspatch on the 100 MB file's patch.
# Work files go to $BENCH_DIR (default /tmp/bench-patch), removed at the end.
set -euo pipefail
# Runs from the build's bin/ directory, beside the programs it drives.
bindir=$(cd "$(dirname "$0")" && pwd)
bin=$bindir/autopatch
apply=$bindir/patch_apply_bench
work=${BENCH_DIR:-/tmp/bench-patch}
rm -rf "$work"
mkdir -p "$work"
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
rng = random.Random(42)
v1, v2 = os.path.join(work, "v1"), os.path.join(work, "v2")
sizes = [100 * 2**20] + [200 * 2**20 // 999] * 999
changed = set(rng.sample(range(1000), 99)) | {0}   # 10%, the 100 MB file among them
for i, size in enumerate(sizes):
    name = "big/world.pak" if i == 0 else f"data/{i % 20:02d}/file{i:04d}.dat"
    data = bytearray(os.urandom(size))
    for d in (v1, v2):
        os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
    open(os.path.join(v1, name), "wb").write(data)
    if i in changed:
        for _ in range(3):
            at = rng.randrange(0, size - 16)
            data[at:at + 16] = os.urandom(16)
        data += os.urandom(rng.randrange(0, 64))
    open(os.path.join(v2, name), "wb").write(data)
PY

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.2f}')"; }

t0=$(now); "$bin" publish --repo "$work/repo" --app bench "$work/v1" >/dev/null; t1=$(now)
echo "publish v1: $(elapsed "$t0" "$t1") s"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$bin" serve --repo "$work/repo" --port "$port" >"$work/serve.log" 2>&1 &
server=$!
sleep 0.5

sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
t0=$(now); cp -r "$work/v1" "$work/copy"; sync; t1=$(now)
copy=$(elapsed "$t0" "$t1")

fetch() { # dir; prints seconds and peak RSS (KiB)
  local t0 t1
  t0=$(now)
  /usr/bin/time -f %M -o "$work/rss" "$bin" fetch --app bench --host 127.0.0.1 --port "$port" "$1" >/dev/null
  sync
  t1=$(now)
  echo "$(elapsed "$t0" "$t1") $(cat "$work/rss")"
}
mkdir -p "$work/install"
read -r install rss1 < <(fetch "$work/install")
diff -r -q "$work/install" "$work/v1" >/dev/null || { echo "install differs from v1" >&2; exit 1; }

t0=$(now); "$bin" publish --repo "$work/repo" --app bench "$work/v2" >/dev/null; t1=$(now)
echo "publish v2 (100 files changed, the 100 MB one among them): $(elapsed "$t0" "$t1") s"
read -r update rss2 < <(fetch "$work/install")
diff -r -q "$work/install" "$work/v2" >/dev/null || { echo "update differs from v2" >&2; exit 1; }
rss=$(( (rss1 > rss2 ? rss1 : rss2) / 1024 ))

old=$(python3 -c "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())" "$work/v1/big/world.pak")
new=$(python3 -c "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())" "$work/v2/big/world.pak")
payload=$work/repo/apps/bench/patches/$old-$new
tail -c +5 "$payload" >"$work/world.patch"
ours=$("$apply" "$work/v1/big/world.pak" "$work/ours.pak" "$work/world.patch")
t0=$(now); bspatch "$work/v1/big/world.pak" "$work/theirs.pak" "$work/world.patch"; t1=$(now)
theirs=$(elapsed "$t0" "$t1")
cmp -s "$work/ours.pak" "$work/v2/big/world.pak" && cmp -s "$work/theirs.pak" "$work/v2/big/world.pak" ||
  { echo "patched 100 MB file differs" >&2; exit 1; }

mb=$(du -sm "$work/v1" | cut -f1)
python3 - "$install" "$copy" "$update" "$rss" "$ours" "$theirs" "$mb" "$(stat -c %s "$work/world.patch")" <<'PY'
import sys
install, copy, update, rss, ours, theirs, mb, patch = sys.argv[1:]
install, copy, update, ours, theirs = map(float, (install, copy, update, ours, theirs))
print(f"100 MB file: patch {int(patch)} bytes")
print(f"patch: install {install:.2f} s ({int(mb) / install:.0f} MB/s), copy {copy:.2f} s, ratio {install / copy:.2f}; "
      f"update {update:.2f} s; client peak RSS {rss} MB; apply {ours:.2f} s vs bspatch {theirs:.2f} s")
PY
