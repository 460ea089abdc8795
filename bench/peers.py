"""What the folders' run.sh scripts share when they set our figures beside a peer's or a floor's:
the pairs of Google Benchmark results, and the wall time and peak memory of a peer program.
Rows go to the summary (see summary.py)."""
import json
import os
import subprocess
import sys
import time

import summary


def load(path, whole_names=False):
    """The benchmarks of a Google Benchmark JSON file by name; without the name's arguments
    ("BM_X/8" as "BM_X") unless whole_names."""
    runs = json.load(open(path))["benchmarks"]
    return {b["name"] if whole_names else b["name"].split("/")[0]: b for b in runs}


def compare(runs, rows, width, suffix=""):
    """For each (ours, theirs, what) of rows, our time beside theirs and the ratio; a pair with a
    benchmark missing or failed is skipped. `suffix` ends both names."""

    def t(name):
        b = runs.get(name + suffix)
        return None if b is None or b.get("error_occurred") else (b["real_time"], b["time_unit"])

    print()
    for ours, theirs, what in rows:
        a, b = t(ours), t(theirs)
        if a is None or b is None:
            print("%-*s skipped" % (width, what))
            continue
        print("%-*s %10.1f %s vs %10.1f %s   ratio %.2f" % (width, what, a[0], a[1], b[0], b[1], a[0] / b[0]))
        summary.add(what, "%.1f %s" % a, "%.1f %s" % b, a[0] / b[0])


def run(argv):
    """Runs argv to its end, its output dropped: the wall time in s and the peak memory in KiB.
    Ends the script when the program fails."""
    t = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit("%s failed" % argv[0])
    return time.perf_counter() - t, usage.ru_maxrss


def best_time(argv, times, before=None):
    """The least wall time in s of `times` runs of argv, `before` called ahead of each."""
    best = float("inf")
    for _ in range(times):
        if before:
            before()
        best = min(best, run(argv)[0])
    return best


def time_and_memory(what, row, peer, ours_ms, floor_ms, ours_rss, theirs_rss):
    """Prints our time and peak memory (KiB) beside the peer's, and adds both rows (`row`, and
    `row`, peak memory) to the summary."""
    print()
    print("%s: %8.1f ms   %s: %8.1f ms   ratio %.2f" % (what, ours_ms, peer, floor_ms, ours_ms / floor_ms))
    print("%-*s %8.1f MiB  %s: %8.1f MiB  ratio %.3f" % (len(what) + 1, "peak memory:", ours_rss / 1024, peer,
                                                        theirs_rss / 1024, ours_rss / theirs_rss))
    summary.add(row, "%.1f ms" % ours_ms, "%.1f ms %s" % (floor_ms, peer), ours_ms / floor_ms)
    summary.add(row + ", peak memory", "%.1f MiB" % (ours_rss / 1024), "%.1f MiB %s" % (theirs_rss / 1024, peer),
                ours_rss / theirs_rss)
