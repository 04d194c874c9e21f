#!/usr/bin/env python3
"""Where the group benchmark's process spends its CPU, from a perf recording (group-bench.sh).

  perf-summary.py map EXE RUNTIME_BASE     a perf map of the EXE's functions (perf sees Wine's PE
                                           images as anonymous code and looks for /tmp/perf-PID.map)
  perf-summary.py sum MAIN_TID [TOP] < "perf script -F tid,ip,sym,dso" output
"""
import collections
import os
import re
import subprocess
import sys

FRAME = re.compile(r"^\s*([0-9a-f]+)\s+(.*?)\s+\((.*)\)\s*$")
WINE_UNIX = ("ntdll.so", "win32u.so")


def write_map(exe, runtime_base):
    headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True, text=True).stdout
    found = re.search(r"^ImageBase\s+([0-9a-fA-F]+)", headers, re.M)
    shift = int(runtime_base, 16) - (int(found.group(1), 16) if found else int(runtime_base, 16))
    names = subprocess.run(["x86_64-w64-mingw32-nm", "-n", "-C", exe], capture_output=True, text=True).stdout
    code = []
    for line in names.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in ("t", "T"):
            code.append((int(parts[0], 16), parts[2]))
    for (start, name), (following, _) in zip(code, code[1:] + [(code[-1][0] + 16, "")]):
        if following > start:
            print("%x %x %s" % (start + shift, following - start, name))


def short(name):
    # the arguments make C++ names unreadable in a table; the qualified name is enough
    name = name.replace("(anonymous namespace)", "{anon}")
    if name.startswith("decltype"):  # a return type in front of the name
        depth = 0
        for i, c in enumerate(name):
            depth += c == "("
            depth -= c == ")"
            if c == ")" and depth == 0:
                name = name[i + 1:].lstrip()
                break
    depth = 0
    for i, c in enumerate(name):
        if c in "<(" and not (c == "(" and depth == 0 and i > 0):
            depth += 1
        elif c in ">)":
            depth -= 1
        elif c == "(" and depth == 0:
            name = name[:i]
            break
    return name if len(name) <= 100 else name[:97] + "..."


def read_samples(stream):
    tid, frames = None, []
    for line in stream:
        if not line.strip():
            if tid is not None:
                yield tid, frames
            tid, frames = None, []
        elif not line.startswith("\t"):  # the sample's line: its thread id
            tid, frames = int(line.split()[0]), []
        else:
            match = FRAME.match(line)
            if match:
                frames.append((match.group(2), os.path.basename(match.group(3))))
    if tid is not None:
        yield tid, frames


def charged_to(frames):
    """The call a sample's time serves: Wine's Unix side (and the kernel and libc under it) goes to
    the outermost named entry of ntdll.so; else the leaf's function or module."""
    if not frames:
        return "(no stack)"
    unix = [sym for sym, dso in frames if dso in WINE_UNIX and not sym.startswith("[")]
    if unix:
        return "Wine unix side: " + unix[-1]
    sym, dso = frames[0]
    if dso.startswith("perf-") or dso.endswith(".exe"):
        return "EXE " + short(sym)
    if dso.endswith(".dll"):
        return dso + " (Wine PE code)"
    if any(d in WINE_UNIX for _, d in frames):
        return "Wine unix side (unnamed)"
    return "%s %s" % (dso, sym)


def summarise(main_tid, top):
    by_call, by_leaf, threads = collections.Counter(), collections.Counter(), collections.Counter()
    per_thread = collections.defaultdict(collections.Counter)
    total = 0
    for tid, frames in read_samples(sys.stdin):
        total += 1
        threads["main thread" if tid == main_tid else "other threads"] += 1
        by_call[charged_to(frames)] += 1
        per_thread[tid][charged_to(frames)] += 1
        if frames:
            sym, dso = frames[0]
            by_leaf["%s [%s]" % (short(sym) if not sym.startswith("[") else sym, dso)] += 1
    if not total:
        print("  no samples")
        return
    print("  %d samples; %s" % (total, ", ".join("%s %.0f %%" % (k, 100.0 * v / total) for k, v in threads.most_common())))
    print("  charged to (Wine's Unix side, kernel and libc under it, go to the Wine call they serve):")
    for name, count in by_call.most_common(top):
        print("    %5.1f %%  %s" % (100.0 * count / total, name))
    print("  self (leaf function):")
    for name, count in by_leaf.most_common(top):
        print("    %5.1f %%  %s" % (100.0 * count / total, name))
    print("  by Linux thread (the main thread's id is the process's), with its three largest charges:")
    for tid, calls in sorted(per_thread.items(), key=lambda item: -sum(item[1].values()))[:6]:
        share = 100.0 * sum(calls.values()) / total
        print("    %5.1f %%  %s%s" % (share, tid, " (main)" if tid == main_tid else ""))
        for name, count in calls.most_common(3):
            print("             %5.1f %%  %s" % (100.0 * count / total, name))


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "map":
        write_map(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 3 and sys.argv[1] == "sum":
        summarise(int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 15)
    else:
        sys.exit(__doc__)
