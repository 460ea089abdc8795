"""Rows of the table bench/run ends with: one per figure a benchmark folder reports, beside its
floor (what the same work costs without the code under test, or a peer's figure) and the ratio.
Without BENCH_SUMMARY (a folder's run.sh run alone) rows are not kept."""
import json
import os


def add(benchmark, figure, floor="-", ratio=None):
    path = os.environ.get("BENCH_SUMMARY")
    if not path:
        return
    cells = [benchmark, figure, floor, "-" if ratio is None else "%.2f" % ratio]
    with open(path, "a") as f:
        f.write("\t".join(c.replace("\t", " ") for c in cells) + "\n")


def add_json(path):
    """One row per benchmark of a Google Benchmark JSON file, its time per iteration."""
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        add(b["name"], "%.1f %s" % (b["real_time"], b["time_unit"]))


def table(path):
    rows = [line.rstrip("\n").split("\t") for line in open(path) if line.strip()]
    rows = [["benchmark", "figure", "floor", "ratio"]] + rows
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())


if __name__ == "__main__":
    import sys

    {"table": table, "json": add_json}[sys.argv[1]](sys.argv[2])
