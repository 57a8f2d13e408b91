#!/usr/bin/env bash
# The main job on built-in sample data: generate a small folder of files, make a torrent of it
# with pellago, print what the torrent holds, and check the data against it; then a real swarm
# on 127.0.0.1: opentracker, a pellago seed and two pellago downloads of about 48 MiB that find
# each other through the tracker alone (HTTP and UDP), compared byte for byte.
set -euo pipefail
build=${1:-build}
pellago="$build/cli/pellago"
work="$build/demo"
rm -rf "$work"
mkdir -p "$work/Sample Album/disc 2"

# Deterministic sample data: odd sizes so the last piece is short.
head -c 3000000 /dev/zero | tr '\0' 'a' > "$work/Sample Album/track01.flac"
seq 1 200000 > "$work/Sample Album/disc 2/track02.txt"
printf 'liner notes\n' > "$work/Sample Album/notes.txt"

echo "== pellago make"
"$pellago" make "$work/Sample Album" -o "$work/sample.torrent" \
    -t http://127.0.0.1:6969/announce --tier http://127.0.0.1:6970/announce,udp://127.0.0.1:6971 \
    --piece-size 65536 --comment "Velkor demo torrent"
echo
echo "== pellago info"
"$pellago" info "$work/sample.torrent"
echo
echo "== pellago check"
"$pellago" check "$work/sample.torrent" "$work"

# ---- A real swarm on 127.0.0.1: one pellago seed, two pellago downloads -----------------------
echo
echo "== a swarm on 127.0.0.1: opentracker, pellago seed and two pellago downloads"
swarm="$work/swarm"
mkdir -p "$swarm/seed"
# Everything started below is stopped when the script ends, however it ends.
cleanup() {
    local pids
    mapfile -t pids < <(jobs -pr)
    [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Deterministic pseudo-random sample data (about 48 MiB in two files of odd sizes).
python3 - "$swarm/seed/Big Sample" <<'PY'
import os, random, sys
root = sys.argv[1]
for rel, size, seed in (("video.bin", 40 * 2**20 + 12345, 1), ("extras/data.bin", 8 * 2**20 + 999, 2)):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(rng.randbytes(n))
            left -= n
PY
# The tracker: free TCP and UDP ports on 127.0.0.1, named in the torrent (main URL over HTTP, a
# second tier over UDP). Debian's opentracker serves only the info hashes of its whitelist.
read -r tracker_port udp_port < <(python3 -c '
import socket
t = socket.socket(); t.bind(("127.0.0.1", 0))
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
print(t.getsockname()[1], u.getsockname()[1])')
"$pellago" make "$swarm/seed/Big Sample" -o "$swarm/big.torrent" \
    -t "http://127.0.0.1:$tracker_port/announce" --tier "udp://127.0.0.1:$udp_port/announce" \
    2>/dev/null
size=$(du -sb --apparent-size "$swarm/seed/Big Sample" | cut -f1)
mkdir -p "$swarm/tracker"
"$pellago" info "$swarm/big.torrent" | sed -nE 's/^info hash: +([0-9A-F]+)$/\1/p' \
    > "$swarm/tracker/whitelist"
# Started by root, opentracker changes its root to its folder and drops to an unprivileged user
# before it reads the whitelist.
if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$swarm/tracker"
    chmod 644 "$swarm/tracker/whitelist"
    whitelist=(-d "$swarm/tracker" -w /whitelist)
else
    whitelist=(-w "$swarm/tracker/whitelist")
fi
opentracker -i 127.0.0.1 -p "$tracker_port" -P "$udp_port" "${whitelist[@]}" \
    > "$swarm/tracker.log" 2>&1 &
tracker_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$tracker_port") 2>/dev/null && break
    sleep 0.1
done
echo "opentracker: pid $tracker_pid, http://127.0.0.1:$tracker_port/announce and" \
    "udp://127.0.0.1:$udp_port/announce"

# Waits (at most 60 s) for a line of a log matching a pattern; prints the first match.
wait_for_line() {  # log, pid, sed pattern with one group
    for _ in $(seq 600); do
        if grep -qE "$3" "$1" 2>/dev/null; then
            sed -nE "s/.*$3.*/\\1/p" "$1" | head -n1
            return 0
        fi
        kill -0 "$2" 2>/dev/null || break
        sleep 0.1
    done
    echo "demo: no line like '$3' in $1:" >&2
    cat "$1" >&2
    return 1
}

# The seed listens on a port the system picks and says which.
"$pellago" seed "$swarm/big.torrent" "$swarm/seed" --bind 127.0.0.1 --port 0 \
    > "$swarm/seed.log" 2>&1 &
seed_pid=$!
seed_port=$(wait_for_line "$swarm/seed.log" $seed_pid 'seeding .* on port ([0-9]+)')
echo "seeder: pid $seed_pid, port $seed_port"

started=$(date +%s.%N)
# No --peer: the leechers learn of the seed and of each other from the tracker, and print each
# tracker's status as it changes (--verbose).
"$pellago" download "$swarm/big.torrent" "$swarm/leecher1" --bind 127.0.0.1 --port 0 \
    --verbose > "$swarm/leecher1.log" 2>&1 &
leech1_pid=$!
leech1_port=$(wait_for_line "$swarm/leecher1.log" $leech1_pid 'listening on port ([0-9]+)')
"$pellago" download "$swarm/big.torrent" "$swarm/leecher2" --bind 127.0.0.1 --port 0 \
    --verbose > "$swarm/leecher2.log" 2>&1 &
leech2_pid=$!
echo "leecher 1: pid $leech1_pid, port $leech1_port; leecher 2: pid $leech2_pid"
tail -n +1 -f "$swarm/leecher1.log" | sed -u 's/^/  [leecher 1] /' &
tail -n +1 -f "$swarm/leecher2.log" | sed -u 's/^/  [leecher 2] /' &

# Hang guard: both downloads must end within 5 minutes.
for _ in $(seq 3000); do
    kill -0 $leech1_pid 2>/dev/null || kill -0 $leech2_pid 2>/dev/null || break
    sleep 0.1
done
if kill -0 $leech1_pid 2>/dev/null || kill -0 $leech2_pid 2>/dev/null; then
    echo "demo: the downloads did not end within 5 minutes" >&2
    exit 1
fi
finished=$(date +%s.%N)
status1=0; wait $leech1_pid || status1=$?
status2=0; wait $leech2_pid || status2=$?
sleep 0.3  # let the tails print the last lines
echo "leecher 1 exit status $status1, leecher 2 exit status $status2"
if [ $status1 -ne 0 ] || [ $status2 -ne 0 ]; then
    echo "demo: a download failed" >&2
    exit 1
fi

echo "== byte-for-byte comparison"
(cd "$swarm/seed/Big Sample" && find . -type f | sort) | while read -r rel; do
    for leecher in leecher1 leecher2; do
        cmp "$swarm/seed/Big Sample/$rel" "$swarm/$leecher/Big Sample/$rel"
    done
    echo "identical in both leechers: $rel"
done
awk -v size="$size" -v t0="$started" -v t1="$finished" 'BEGIN {
    t = t1 - t0; printf "%.1f MiB to each of 2 leechers in %.2f s: %.1f MiB/s per leecher\n",
    size / 1048576, t, size / 1048576 / t }'

echo "== stopping the seeder (Ctrl-C)"
kill -INT $seed_pid
seed_status=0; wait $seed_pid || seed_status=$?
tail -n 2 "$swarm/seed.log"
echo "seeder exit status $seed_status (130: stopped by Ctrl-C)"
