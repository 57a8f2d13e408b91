#!/bin/bash
# Fails the build when the wrapper exports anything but its designed names: the kernel's 115
# exports without their VLK_ prefix (the kernel's export list) and the eleven single-download
# functions.
set -eu
lib=$1
kernel_list=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
want=$( (grep -o '^VLK_EXPORT_ENTRY(VLK_[A-Za-z]*_[A-Za-z0-9]*)$' "$kernel_list" |
            sed 's/^VLK_EXPORT_ENTRY(VLK_//; s/)$//'
         printf '%s\n' GetinitInfo SetDownInfo StartDownLoad GetDownloadRate GetUploadRate \
             GetToTalFileSize GetTotalFileHaveSize GetTotalPeerCount GetPeerData SetMaxPeerCnt \
             OnExit) | sort -u)
if [ "$(printf '%s\n' "$want" | wc -l)" -ne 126 ]; then
    echo "error: the wrapper's designed list must hold 126 names" >&2
    exit 1
fi
if [ "$actual" != "$want" ]; then
    echo "error: $lib exports differ from the designed names:" >&2
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$actual") >&2 || true
    exit 1
fi
