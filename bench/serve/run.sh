#!/usr/bin/env bash
# Server benchmark over loopback: one `autopatch serve` publishing a 30 MB tree of 200 files.
#   1. 200 load clients at once fetch all of it;
#   2. the same while 50 stalled clients and 2,000 idle connections are held;
#   3. 10,000 idle connections held while 20 clients fetch.
# Each run has a fresh server, so its peak resident memory is that run's. The load client
# (serve_load) and the server share the machine. Work files go to $BENCH_DIR (default
# /tmp/bench-serve), removed at the end.
#   --postgres   the tree published to a throw-away PostgreSQL cluster (Unix socket only, in the
#                work directory) and served from it.
set -euo pipefail
bindir=$(cd "$(dirname "$0")" && pwd)
bin=$bindir/autopatch
load=$bindir/serve_load
work=${BENCH_DIR:-/tmp/bench-serve}
postgres=0
for arg in "$@"; do
  case $arg in
  --postgres) postgres=1 ;;
  *) echo "usage: tools/bench serve [--postgres]" >&2; exit 2 ;;
  esac
done
rm -rf "$work"
mkdir -p "$work"
server=
pg_dir=$work/pg
pg_bin=
as_pg=()
cleanup() {
  [ -n "$server" ] && kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null
  if [ -n "$pg_bin" ] && [ -f "$pg_dir/data/postmaster.pid" ]; then
    "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w stop >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

store=(--repo "$work/repo")
if ((postgres)); then
  # Debian keeps the server programs per major version, outside PATH.
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -x "$pg_bin/initdb" ] || { echo "serve: PostgreSQL's initdb is not installed (tools/setup installs it)" >&2; exit 1; }
  mkdir -p "$pg_dir"
  # PostgreSQL refuses to run as root; root runs it as nobody.
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody "$pg_dir"
    as_pg=(runuser -u nobody --)
  fi
  "${as_pg[@]}" "$pg_bin/initdb" -D "$pg_dir/data" -U postgres -E SQL_ASCII --locale=C --auth=trust --no-sync \
    >"$work/postgres.log" 2>&1 || { echo "serve: initdb failed:" >&2; cat "$work/postgres.log" >&2; exit 1; }
  "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -o "-k $pg_dir -c listen_addresses=" \
    -w start >>"$work/postgres.log" 2>&1 || { echo "serve: PostgreSQL did not start:" >&2; cat "$pg_dir/server.log" >&2; exit 1; }
  conninfo="host=$pg_dir user=postgres dbname=postgres"
  "$bin" init --postgres "$conninfo" >/dev/null
  store=(--postgres "$conninfo")
fi

python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
weights = [rng.lognormvariate(0, 1) for _ in range(200)]
scale = 30_000_000 / sum(weights)
for i, w in enumerate(weights):
    path = os.path.join(root, f"pack{i % 10}", f"file{i:03d}.dat")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(os.urandom(max(1, int(w * scale))))
PY
"$bin" publish "${store[@]}" --app bench "$work/tree" >/dev/null
mb=$(du -sb "$work/tree" | cut -f1)

# run NAME LOAD-FLAGS... ; leaves "seconds p99 mb_per_s rss_mb" in $work/NAME.result
run() {
  local name=$1; shift
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$bin" serve "${store[@]}" --port "$port" --max-connections 10100 \
    >"$work/$name.serve.log" 2>"$work/$name.sessions.log" &
  server=$!
  for _ in $(seq 100); do
    grep -q serving "$work/$name.serve.log" 2>/dev/null && break
    sleep 0.05
  done
  local line
  line=$("$load" --port "$port" --app bench "$@") || { echo "serve: $name: the load client failed: $line" >&2; exit 1; }
  local rss
  rss=$(awk '/VmHWM/ {print int($2 / 1024)}' "/proc/$server/status")
  kill -INT "$server"
  wait "$server" || true
  server=
  echo "$name: $line server_peak_rss_mb=$rss"
  python3 - "$line" "$rss" >"$work/$name.result" <<'PY'
import sys
fields = dict(kv.split("=") for kv in sys.argv[1].split())
print(fields["seconds"], fields["p99"], fields["mb_per_s"], sys.argv[2])
PY
}

run plain --fetch 200
run attacked --fetch 200 --stalled 50 --idle 2000
run idle --fetch 20 --idle 10000

python3 - "$work" "$mb" "$postgres" <<'PY'
import sys
work, tree, postgres = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
def result(name):
    s, p99, rate, rss = open(f"{work}/{name}.result").read().split()
    return float(s), float(p99), float(rate), int(rss)
s1, p99, rate, rss1 = result("plain")
s2, _, _, rss2 = result("attacked")
_, _, _, rss3 = result("idle")
ratio = s1 / s2
missed = []
if rate < 1000: missed.append(f"aggregate {rate:.0f} MB/s < 1000")
if ratio < 0.8: missed.append(f"ratio under attack {ratio:.2f} < 0.8")
for name, rss in (("plain", rss1), ("attacked", rss2), ("idle", rss3)):
    if rss >= 300: missed.append(f"{name} run peak RSS {rss} MB >= 300")
print("goals: " + ("all met" if not missed else "missed: " + "; ".join(missed)))
label = "serve --postgres" if postgres else "serve"
print(f"{label}: 200 clients {s1:.2f} s ({rate:.0f} MB/s), p99 {p99:.2f} s, server peak RSS {rss1} MB; "
      f"under attack {s2:.2f} s (ratio {ratio:.2f}), RSS {rss2} MB; 10000 idle held, RSS {rss3} MB")
sys.exit(1 if missed else 0)
PY
