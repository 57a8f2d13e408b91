#!/usr/bin/env bash
# Runs every benchmark and prints its figures; comparisons with other programs are made in the
# same run on the same data, and reported as ratios of wall time (ours / theirs).
#   run_benchmarks.sh [BUILD_DIR] [compare_tools.py options: --only make|check, --size-mib N]
# TRANSFER_MIB sets the size of the loopback transfer comparison (default 1024).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=${BENCH_DIR:-$build/bench-data}
mkdir -p "$work"

echo "== SHA-1 throughput"
"$build/bench/sha1_bench"
if [ -x "$build/bench/bencode_bench" ]; then
    echo "== bencode decode + info hash"
    "$build/bench/bencode_bench"
fi
echo "== peer networking"
"$build/bench/peer_bench"
echo "== seeder memory under peers that send 8 MiB messages"
/usr/bin/python3 "$here/hostile_peers_bench.py" --pellago "$build/cli/pellago" --work "$work"
echo "== idle cost: seeding tasks, idle peers, Stat polling (kernel and libtorrent)"
/usr/bin/python3 "$here/idle_bench.py" --work "$work" --lib "$build/kernel/libVelkorAPI.so" \
    --tasks 100,1000 --window 5 --stat-mib 128
echo "== transfer"
/usr/bin/python3 "$here/transfer_bench.py" --size-mib "${TRANSFER_MIB:-1024}" --work "$work" \
    --pellago "$build/cli/pellago"
echo "== torrent making and checking"
/usr/bin/python3 "$here/compare_tools.py" --pellago "$build/cli/pellago" --work "$work" "${@:2}"
