"""The kernel's folders form layers: each includes only its own folder and those below it."""
import os
import re
import sys

LAYERS = ["platform", "net", "config", "metainfo", "storage", "transfer", "peer", "tracker", "core", "api"]
INCLUDE = re.compile(r'#include "kernel/([a-z_]+)/')


def upward_includes(kernel):
    for rank, layer in enumerate(LAYERS):
        folder = os.path.join(kernel, layer)
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if match and match.group(1) in LAYERS and LAYERS.index(match.group(1)) > rank:
                        yield "%s:%d includes kernel/%s" % (path, number, match.group(1))


if __name__ == "__main__":
    kernel = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "kernel")
    found = list(upward_includes(kernel))
    for line in found:
        print(line)
    sys.exit(1 if found else 0)
