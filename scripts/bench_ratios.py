"""Prints subject/baseline time ratios from a Google Benchmark JSON report."""
import json
import sys


def main(pairs_path, report_path):
    pairs = []
    with open(pairs_path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if len(line) == 2:
                pairs.append((line[0], line[1]))
    with open(report_path, encoding="utf-8") as f:
        report = json.load(f)
    times = {b["name"]: b["real_time"] for b in report["benchmarks"]}
    units = {b["name"]: b.get("time_unit", "ns") for b in report["benchmarks"]}
    # Benchmarks that count their heap report "peak_bytes" beside the time.
    peaks = {b["name"]: b["peak_bytes"] for b in report["benchmarks"] if "peak_bytes" in b}
    for subject, baseline in pairs:
        for name, t in sorted(times.items()):
            if name.split("/")[0] != subject:
                continue
            arg = name[len(subject):]
            base = times.get(baseline + arg)
            if base:
                print(f"{name:40s} {t:12.1f} {units[name]:2s}  x{t / base:8.2f} vs {baseline + arg}")
            peak, base_peak = peaks.get(name), peaks.get(baseline + arg)
            if peak and base_peak:
                print(f"{name:40s} {peak / 2**20:9.1f} MiB  x{peak / base_peak:8.2f} peak heap")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
