#!/usr/bin/env python3
"""Totals of a callgrind output file, for bench/path_bench.sh.

    callgrind_counts.py FILE [CONNS]

Prints the instructions executed (Ir) and the calls into the C allocator
(malloc, calloc, realloc, aligned allocations), each divided by CONNS when
given. operator new and the rest of C++ allocate through malloc, so the calls
to malloc count every allocation of a program that uses the C library's
allocator.

Callgrind names functions once ("cfn=(7) malloc") and refers to them by
number later ("cfn=(7)"); a "calls=N ..." line after a cfn line counts N calls
from the current function into that one.
"""
import re
import sys

ALLOCATORS = {"malloc", "calloc", "realloc", "posix_memalign", "aligned_alloc", "memalign"}


def counts(path):
    names = {}
    total = None
    allocs = 0
    target = None
    name_re = re.compile(r"^c?fn=\((\d+)\)(?: (.*))?$")
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith(("fn=", "cfn=")):
                m = name_re.match(line.rstrip("\n"))
                if not m:
                    continue
                ident, name = m.group(1), m.group(2)
                if name is not None:
                    names[ident] = name
                if line.startswith("cfn="):
                    target = names.get(ident, "")
                continue
            if line.startswith("calls="):
                if target is not None and target.split("'")[0] in ALLOCATORS:
                    allocs += int(line[6:].split()[0])
                target = None
                continue
            if line.startswith(("totals:", "summary:")):
                total = int(line.split()[1])
    return total, allocs


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    total, allocs = counts(sys.argv[1])
    if total is None:
        sys.exit("no totals in " + sys.argv[1])
    conns = int(sys.argv[2]) if len(sys.argv) == 3 else 1
    print(f"{total / conns:.0f} {allocs / conns:.1f}")


if __name__ == "__main__":
    main()
