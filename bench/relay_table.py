#!/usr/bin/env python3
"""The table of relay throughput runs (JSON lines of relay_load.py): one row per label, size
and number of domains with the median over its runs (min-max when there were several), then
the ratio of each label's median messages per second to the reference label's in the same
case (above 1.0: faster than the reference).

usage: relay_table.py REFERENCE_LABEL FILE...
"""
import json
import statistics
import sys


def size_text(size):
    if size >= 1 << 20 and size % (1 << 20) == 0:
        return "%d MB" % (size >> 20)
    if size >= 1 << 10 and size % (1 << 10) == 0:
        return "%d KB" % (size >> 10)
    return "%d B" % size


def cell(values, digits=3):
    if not values:
        return "-"
    middle = "%.*g" % (digits, statistics.median(values))
    if len(values) == 1:
        return middle
    return "%s (%.*g-%.*g)" % (middle, digits, min(values), digits, max(values))


def read_runs(paths):
    runs = []
    for path in paths:
        with open(path) as lines:
            runs += [json.loads(line) for line in lines if line.strip().startswith("{")]
    return runs


def grouped(runs):
    cases = {}
    for run in runs:
        key = (run["size"], run["domains"], run["label"])
        cases.setdefault(key, []).append(run)
    return cases


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    reference = sys.argv[1]
    cases = grouped(read_runs(sys.argv[2:]))
    print("| label | size | domains | n | runs | failed | msg/s | MB/s | relay s | "
          "injected after s | server CPU ms/msg |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for (size, domains, label), runs in sorted(cases.items()):
        good = [r for r in runs if "error" not in r]
        print("| %s | %s | %d | %d | %d | %d | %s | %s | %s | %s | %s |" % (
            label, size_text(size), domains, runs[0]["n"], len(runs), len(runs) - len(good),
            cell([r["msgs_per_s"] for r in good]), cell([r["mb_per_s"] for r in good]),
            cell([r["relay_s"] for r in good]),
            cell([r["inject_s"] for r in good if "inject_s" in r]),
            cell([r["server_cpu_ms_per_msg"] for r in good if "server_cpu_ms_per_msg" in r])))
        for r in runs:
            if "error" in r:
                print("|  | error: %s |" % r["error"].replace("|", "/"))
    print()
    print("| case | %s |" % " | ".join("%s / %s" % (label, reference) for label in
                                        sorted({k[2] for k in cases} - {reference})))
    others = sorted({k[2] for k in cases} - {reference})
    print("|---|%s" % ("---|" * len(others)))
    for size, domains in sorted({(k[0], k[1]) for k in cases}):
        ratios = []
        base = [r["msgs_per_s"] for r in cases.get((size, domains, reference), [])
                if "error" not in r]
        for label in others:
            mine = [r["msgs_per_s"] for r in cases.get((size, domains, label), [])
                    if "error" not in r]
            if base and mine:
                ratios.append("%.2fx" % (statistics.median(mine) / statistics.median(base)))
            else:
                ratios.append("-")
        print("| %s, %d domain%s | %s |" % (size_text(size), domains, "" if domains == 1 else "s",
                                            " | ".join(ratios)))


if __name__ == "__main__":
    main()
