#!/bin/bash
# Fails the build when the kernel exports anything but the designed VLK_ names, or when a
# name listed in exports.txt (the families built so far) is missing.
set -eu
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
stray=$(printf '%s\n' "$actual" | grep -v '^VLK_' || true)
if [ -n "$stray" ]; then
    echo "error: $lib exports names outside the VLK_ interface:" >&2
    printf '%s\n' "$stray" >&2
    exit 1
fi
want=$(grep -v '^#' "$expected" | sed '/^$/d' | sort -u)
if [ "$actual" != "$want" ]; then
    echo "error: $lib exports differ from $expected:" >&2
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$actual") >&2 || true
    exit 1
fi
