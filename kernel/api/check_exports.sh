#!/bin/bash
# Fails the build when the kernel exports anything but the designed VLK_ names: every exported
# name must be listed in exports.txt (the families built so far), every listed name must be
# exported, and every listed name must be declared in the public header. The binding list
# velkor_exports.inc must name exactly the exports the header declares, in its order.
set -eu
lib=$1
expected=$2
header=$(dirname "$expected")/velkor.h
binding=$(dirname "$expected")/velkor_exports.inc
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
declared=$(grep -o 'VLK_[A-Za-z]*_[A-Za-z0-9]*(' "$header" | tr -d '(' | sort -u)
undeclared=$(comm -23 <(printf '%s\n' "$want") <(printf '%s\n' "$declared"))
if [ -n "$undeclared" ]; then
    echo "error: exported but not declared in velkor.h:" >&2
    printf '%s\n' "$undeclared" >&2
    exit 1
fi
if [ "$(printf '%s\n' "$declared" | wc -l)" -ne 115 ]; then
    echo "error: velkor.h must declare the 115 exports (112 designed, 3 last-error texts)" >&2
    exit 1
fi
in_header=$(grep -o '^VLK_EXPORT [^(]*(' "$header" | grep -o 'VLK_[A-Za-z]*_[A-Za-z0-9]*($' | tr -d '(')
in_binding=$(grep -o '^VLK_EXPORT_ENTRY(VLK_[A-Za-z]*_[A-Za-z0-9]*)$' "$binding" |
    sed 's/^VLK_EXPORT_ENTRY(//; s/)$//')
if [ "$in_header" != "$in_binding" ]; then
    echo "error: $binding differs from the exports declared in velkor.h:" >&2
    diff <(printf '%s\n' "$in_header") <(printf '%s\n' "$in_binding") >&2 || true
    exit 1
fi
