#!/usr/bin/env bash
# The main job on built-in sample data: generate a small folder of files, make a torrent of it
# with pellago, print what the torrent holds, and check the data against it.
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
