#!/usr/bin/env python3
"""Which pages of the desktop program's own file a running process holds.

    bench/desktop_memory/resident_pages.py <pid> [--runs]

reads /proc/<pid>/pagemap over the program's file mappings and prints the
resident MiB per ELF section; with --runs also each run of resident pages in
.text and .rodata with the functions or objects it covers (nm -S) and, in
.rodata, the interface's embedded files it covers (read from the live asset
table). Run it while the long-chat benchmark's window is up.
"""
import bisect
import collections
import re
import struct
import subprocess
import sys

PAGE = 4096


def mappings(pid):
    out, binary = [], None
    for line in open(f"/proc/{pid}/maps"):
        fields = line.split()
        if len(fields) >= 6 and re.search(r"/tamsu-desktop(-e2e)?$", fields[5]):
            start, end = (int(x, 16) for x in fields[0].split("-"))
            out.append((start, end, int(fields[2], 16)))
            binary = fields[5]
    return out, binary


def sections(binary):
    listing = subprocess.run(["readelf", "-SW", binary], capture_output=True, text=True, check=True).stdout
    out = []
    for m in re.finditer(r"\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", listing):
        name, kind, address, offset, size = m.groups()
        if kind != "NOBITS" and int(size, 16) > 0:
            out.append((name, int(address, 16), int(offset, 16), int(size, 16)))
    return out


def symbols(binary):
    listing = subprocess.run(["nm", "--defined-only", "-S", "-C", binary], capture_output=True, text=True,
                             check=True).stdout
    out = []
    for line in listing.splitlines():
        m = re.match(r"([0-9a-f]+) ([0-9a-f]+) (\S) (.*)", line)
        if m and int(m.group(2), 16) > 0:
            out.append((int(m.group(1), 16), int(m.group(2), 16), m.group(4)))
    out.sort()
    return out


def resident_offsets(pid, maps):
    """The file offsets of the program's resident pages."""
    out = set()
    with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for start, end, offset in maps:
            count = (end - start) // PAGE
            pagemap.seek(start // PAGE * 8)
            data = pagemap.read(count * 8)
            for i in range(count):
                if struct.unpack_from("<Q", data, i * 8)[0] >> 63:
                    out.add(offset + i * PAGE)
    return out


def load_base(maps):
    return min(start - offset for start, _, offset in maps)


def asset_entries(pid, base, syms):
    """(address, size, key) of each embedded file's stored bytes, read from the live table."""
    out = []
    with open(f"/proc/{pid}/mem", "rb") as mem:
        for address, size, name in syms:
            if not name.endswith("kEntries"):
                continue
            mem.seek(base + address)
            data = mem.read(size)
            for at in range(0, size - 47, 48):
                key_size, key_ptr, value_size, value_ptr = struct.unpack_from("<QQQQ", data, at)
                mem.seek(key_ptr)
                key = mem.read(min(key_size, 200)).decode(errors="replace")
                out.append((value_ptr - base, value_size, key))
    return sorted(out)


def covering(items, start, end):
    """Names of the (address, size, name) items overlapping [start, end)."""
    starts = [a for a, _, _ in items]
    at = max(bisect.bisect_right(starts, start) - 1, 0)
    names = []
    while at < len(items) and items[at][0] < end:
        a, s, n = items[at]
        if a + s > start:
            overlap = min(end, a + s) - max(start, a)
            names.append((overlap, n))
        at += 1
    return names


def main():
    pid = int(sys.argv[1])
    show_runs = "--runs" in sys.argv
    maps, binary = mappings(pid)
    secs = sections(binary)
    resident = resident_offsets(pid, maps)
    per_section = collections.Counter()
    for offset in resident:
        name = next((n for n, _, o, s in secs if o <= offset + PAGE - 1 and offset < o + s), "?")
        per_section[name] += PAGE
    for name, total in per_section.most_common():
        print(f"{name:24} {total / 2**20:6.2f} MiB")
    print(f"{'all':24} {len(resident) * PAGE / 2**20:6.2f} MiB")
    if not show_runs:
        return
    syms = symbols(binary)
    entries = asset_entries(pid, load_base(maps), syms)
    for name, address, offset, size in secs:
        if name not in (".text", ".rodata"):
            continue
        pages = sorted(o for o in resident if offset <= o + PAGE - 1 and o < offset + size)
        runs = []
        for o in pages:
            if runs and runs[-1][1] == o:
                runs[-1][1] = o + PAGE
            else:
                runs.append([o, o + PAGE])
        print(f"\n{name}: {len(runs)} runs, {len(pages) * PAGE / 2**20:.2f} MiB of {size / 2**20:.2f}")
        for start, end in runs:
            a, b = address + start - offset, address + end - offset
            print(f"  +{start - offset:#9x} {(end - start) // 1024:6} KiB")
            found = covering(entries, a, b) if name == ".rodata" else []
            found += covering(syms, a, b)
            found.sort(reverse=True)
            for overlap, n in found[:6]:
                print(f"      {overlap // 1024:6} KiB  {n[:150]}")
            if len(found) > 6:
                print(f"      … {len(found) - 6} more")


if __name__ == "__main__":
    main()
