#!/usr/bin/env bash
# Patch benchmark over loopback: a 300 MB install of 1,000 files (one of 100 MB) installed from
# scratch, then updated after 10% of the files changed slightly; compared with cp -r + sync.
# Also times our patch applier against Debian's bspatch on the 100 MB file's patch, and our patch
# maker on a file of $BENCH_MAKE_GIB GiB (default 1): seconds and peak memory per byte of the new
# file, against Debian's bsdiff on the 100 MB file (on the large one too with BENCH_BSDIFF_BIG=1:
# it needs about 9 bytes of memory per byte).
# Work files go to $BENCH_DIR (default /tmp/bench-patch), removed at the end.
set -euo pipefail
# Runs from the build's bin/ directory, beside the programs it drives.
bindir=$(cd "$(dirname "$0")" && pwd)
bin=$bindir/autopatch
apply=$bindir/patch_apply_bench
make=$bindir/patch_make_bench
gib=${BENCH_MAKE_GIB:-1}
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
diff -r -q --exclude=.launcher "$work/install" "$work/v1" >/dev/null || { echo "install differs from v1" >&2; exit 1; }

t0=$(now); "$bin" publish --repo "$work/repo" --app bench "$work/v2" >/dev/null; t1=$(now)
echo "publish v2 (100 files changed, the 100 MB one among them): $(elapsed "$t0" "$t1") s"
read -r update rss2 < <(fetch "$work/install")
diff -r -q --exclude=.launcher "$work/install" "$work/v2" >/dev/null || { echo "update differs from v2" >&2; exit 1; }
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

# Patch making, ours against Debian's bsdiff on the 100 MB file: seconds and peak bytes.
read -r make100 cpu100 peak100 < <("$make" "$work/v1/big/world.pak" "$work/v2/big/world.pak" "$work/ours100.patch")
/usr/bin/time -f "%e %U %S %M" -o "$work/bsdiff.time" bsdiff "$work/v1/big/world.pak" "$work/v2/big/world.pak" "$work/theirs100.patch"
read -r bsdiff100 bsdiffUser100 bsdiffSys100 bsdiffKiB100 <"$work/bsdiff.time"
"$apply" "$work/v1/big/world.pak" "$work/ours100.pak" "$work/ours100.patch" >/dev/null
cmp -s "$work/ours100.pak" "$work/v2/big/world.pak" || { echo "made 100 MB patch gives another file" >&2; exit 1; }
rm -f "$work/ours100.pak"

# The large file: edits, an insertion, a deletion and a block moved from a tenth to nine tenths.
python3 - "$work" "$gib" <<'PY'
import os, random, sys
work, gib = sys.argv[1], int(sys.argv[2])
M = 2**20
size = gib * 1024 * M
rng = random.Random(7)
old, new = os.path.join(work, "big.old"), os.path.join(work, "big.new")
with open(old, "wb") as f:
    for _ in range(size // M):
        f.write(rng.randbytes(M))
def at(fraction):
    return int(size * fraction) // M * M
pieces = [(0, at(.1)), (at(.1) + 8 * M, at(.3)), rng.randbytes(M), (at(.3), at(.6)), (at(.6) + M, at(.9)),
          (at(.1), at(.1) + 8 * M), (at(.9), size), rng.randbytes(64)]
with open(old, "rb") as src, open(new, "wb") as dst:
    for piece in pieces:
        if isinstance(piece, bytes):
            dst.write(piece)
            continue
        src.seek(piece[0])
        for start in range(piece[0], piece[1], M):
            dst.write(src.read(min(M, piece[1] - start)))
with open(new, "r+b") as dst:
    for offset in (5 * M + 11, size // 2 + 3, size - 20 * M + 7):
        dst.seek(offset)
        dst.write(rng.randbytes(16))
PY
bigSize=$(stat -c %s "$work/big.new")
read -r makeBig cpuBig peakBig < <("$make" "$work/big.old" "$work/big.new" "$work/big.patch")
"$apply" "$work/big.old" "$work/big.out" "$work/big.patch" >/dev/null
cmp -s "$work/big.out" "$work/big.new" || { echo "made ${gib} GiB patch gives another file" >&2; exit 1; }
rm -f "$work/big.out"
bsdiffBig=
if [ -n "${BENCH_BSDIFF_BIG:-}" ]; then
  /usr/bin/time -f "%e %U %S %M" -o "$work/bsdiff.time" bsdiff "$work/big.old" "$work/big.new" "$work/theirs.patch"
  read -r bsdiffBigS bsdiffBigUser bsdiffBigSys bsdiffBigKiB <"$work/bsdiff.time"
  bsdiffBig="$bsdiffBigS $(python3 -c "print($bsdiffBigUser + $bsdiffBigSys)") $bsdiffBigKiB $(stat -c %s "$work/theirs.patch")"
fi

mb=$(du -sm "$work/v1" | cut -f1)
python3 - "$install" "$copy" "$update" "$rss" "$ours" "$theirs" "$mb" "$(stat -c %s "$work/world.patch")" \
  "$(stat -c %s "$work/v2/big/world.pak")" "$make100" "$cpu100" "$peak100" "$(stat -c %s "$work/ours100.patch")" \
  "$bsdiff100" "$(python3 -c "print($bsdiffUser100 + $bsdiffSys100)")" "$bsdiffKiB100" "$(stat -c %s "$work/theirs100.patch")" \
  "$gib" "$bigSize" "$makeBig" "$cpuBig" "$peakBig" "$(stat -c %s "$work/big.patch")" "$bsdiffBig" <<'PY'
import sys
(install, copy, update, rss, ours, theirs, mb, patch, size100, make100, cpu100, peak100, patch100, bsdiff100,
 bsdiffCpu100, bsdiffKiB100, bsdiffPatch100, gib, bigSize, makeBig, cpuBig, peakBig, bigPatch, bsdiffBig) = sys.argv[1:]
install, copy, update, ours, theirs = map(float, (install, copy, update, ours, theirs))
size100, bigSize = int(size100), int(bigSize)
make100, makeBig, bsdiff100 = float(make100), float(makeBig), float(bsdiff100)
cpu100, cpuBig, bsdiffCpu100 = float(cpu100), float(cpuBig), float(bsdiffCpu100)
perByte100, perByteBig = int(peak100) / size100, int(peakBig) / bigSize
print(f"100 MB file: patch {int(patch)} bytes")
print(f"make 100 MB: ours {make100:.2f} s ({cpu100:.2f} s of processor), peak {perByte100:.2f} bytes/input byte, "
      f"patch {int(patch100)} bytes; bsdiff {bsdiff100:.2f} s ({bsdiffCpu100:.2f} s of processor), "
      f"peak {int(bsdiffKiB100) * 1024 / size100:.2f} bytes/input byte, patch {int(bsdiffPatch100)} bytes; "
      f"ours/bsdiff processor {cpu100 / bsdiffCpu100:.2f}")
line = (f"make {gib} GiB: ours {makeBig:.2f} s ({cpuBig:.2f} s of processor, {cpuBig * 1e9 / bigSize:.0f} ns/byte), "
        f"peak {perByteBig:.2f} bytes/input byte, patch {int(bigPatch)} bytes")
if bsdiffBig:
    s, cpu, kib, p = bsdiffBig.split()
    line += (f"; bsdiff {float(s):.2f} s ({float(cpu):.2f} s of processor), "
             f"peak {int(kib) * 1024 / bigSize:.2f} bytes/input byte, patch {int(p)} bytes; "
             f"ours/bsdiff {makeBig / float(s):.2f}, processor {cpuBig / float(cpu):.2f}")
print(line)
print(f"patch: install {install:.2f} s ({int(mb) / install:.0f} MB/s), copy {copy:.2f} s, ratio {install / copy:.2f}; "
      f"update {update:.2f} s; client peak RSS {rss} MB; apply {ours:.2f} s vs bspatch {theirs:.2f} s; "
      f"make {makeBig:.2f} s, peak {perByteBig:.2f} bytes/input byte")
PY
