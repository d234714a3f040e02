#!/usr/bin/env python3
"""Writes the desktop program's code order from runs of the long-chat benchmark.

The program's link lays out the functions this file lists first, in the order
the runs first entered them, so the code a window runs shares pages instead of
being spread over the whole text, where the kernel maps every page around each
one touched. A function the list misses, or names no longer, only lands among
the rest: an old list costs memory, never a wrong program.

    bench/desktop_memory/code_order.py [build folder]

builds first_touch.c, then CODE_ORDER_ROUNDS times (4) links tamsu-desktop-e2e
with the order so far, runs tamsu_bench_desktop_memory with the recorder
loaded into the program and adds the functions it saw to
app/desktop/backend/program/code_order.txt. Run it again when the order has
drifted far from the code (the program test's bound on the resident code after
a start says so).
"""
import bisect
import os
import struct
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def text_symbols(binary):
    """The program's functions as (address, size, name), by address."""
    listing = subprocess.run(["nm", "--defined-only", "-S", binary], capture_output=True, text=True, check=True)
    symbols = []
    for line in listing.stdout.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[2] in "tTW" and int(fields[1], 16) > 0:
            symbols.append((int(fields[0], 16), int(fields[1], 16), fields[3]))
    symbols.sort()
    return symbols


def first_entered(symbols, offsets):
    """The names of the functions that hold `offsets`, each once, in the order first met."""
    starts = [address for address, _, _ in symbols]
    names, seen = [], set()
    for offset in offsets:
        at = bisect.bisect_right(starts, offset) - 1
        if at < 0:
            continue
        address, size, name = symbols[at]
        if offset < address + size and name not in seen:
            seen.add(name)
            names.append(name)
    return names


def read_offsets(path):
    with open(path, "rb") as log:
        data = log.read()
    # (the top bit marks an address read from the stack, a caller's return address less one)
    return [value & ~(1 << 63) for (value,) in struct.iter_unpack("<Q", data[: len(data) // 8 * 8])]


def record(build, library, work):
    """One run of the benchmark with the recorder loaded: the addresses it logged."""
    logs = os.path.join(work, "logs")
    os.makedirs(logs, exist_ok=True)
    for name in os.listdir(logs):
        os.remove(os.path.join(logs, name))
    env = dict(os.environ, LD_PRELOAD=library, FIRST_TOUCH_LOG=os.path.join(logs, "log"), TAMSU_TEST_SOURCE_DIR=root)
    subprocess.run([os.path.join(build, "bench", "tamsu_bench_desktop_memory")], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    offsets = []
    for name in sorted(os.listdir(logs)):
        offsets += read_offsets(os.path.join(logs, name))
    return offsets


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
    rounds = int(os.environ.get("CODE_ORDER_ROUNDS", "4"))
    program = os.path.join(build, "app", "desktop", "web", "tamsu-desktop-e2e")
    out = os.path.join(root, "app", "desktop", "backend", "program", "code_order.txt")
    names, listed = [], set()
    with tempfile.TemporaryDirectory() as work:
        library = os.path.join(work, "first_touch.so")
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", library,
                        os.path.join(root, "bench", "desktop_memory", "first_touch.c"), "-ldl", "-lpthread"],
                       check=True)
        # A function that runs often but always after another of its page in
        # the same interval goes unseen; once the seen ones are laid out
        # together it sits among code that does not run, and the next round
        # sees it. Each round links the program with the order so far.
        for round in range(1, rounds + 1):
            subprocess.run(["cmake", "--build", build, "--target", "tamsu-desktop-e2e"], check=True,
                           stdout=subprocess.DEVNULL)
            offsets = record(build, library, work)
            if not offsets:
                sys.exit("the run recorded no code of the program")
            new = [name for name in first_entered(text_symbols(program), offsets) if name not in listed]
            names += new
            listed.update(new)
            with open(out, "w") as order:
                order.write("".join(name + "\n" for name in names))
            print(f"round {round}: {len(new)} more functions, {len(names)} in {os.path.relpath(out, root)}")


if __name__ == "__main__":
    main()
