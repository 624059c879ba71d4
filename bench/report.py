"""Prints the table of a bench/run: each figure of the server beside the
baseline (the bare relay server) with their ratio and the goal, from the
JSON lines that bench/loadgen wrote. Usage: report.py RESULTS.jsonl"""

import json
import sys


def load(path):
    runs = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("{"):
                r = json.loads(line)
                runs[(r["scenario"], r["target"])] = r
    return runs


def fmt(v, digits=0):
    if v is None:
        return "-"
    if isinstance(v, float) and digits:
        return "%.*f" % (digits, v)
    return "{:,}".format(int(round(v)))


def ratio(a, b):
    if a is None or b in (None, 0):
        return "-"
    return "%.2f" % (a / b)


def goal_max(value, limit, unit):
    if value is None:
        return "-"
    if value <= limit:
        return "met (≤ %g %s)" % (limit, unit)
    return "MISSED by %.1f %s (+%d%%)" % (value - limit, unit, round(100 * (value - limit) / limit))


def goal_min(value, limit, unit):
    if value is None:
        return "-"
    if value >= limit:
        return "met (≥ %s %s)" % (fmt(limit), unit)
    return "MISSED by %s %s (-%d%%)" % (fmt(limit - value), unit, round(100 * (limit - value) / limit))


# A one-thread Node relay on the ws library, measured with this load
# generator on the 2-core build machine: the figures to beat.
NODE_SATURATED = {"calls": 50000, "rooms50": 90000, "room1000": 89000}


def main():
    runs = load(sys.argv[1])
    rows = []

    def get(scenario, target, key):
        return runs.get((scenario, target), {}).get(key)

    def row(scenario, label, key, digits=0, goal=None, with_ratio=True):
        s, b = get(scenario, "server", key), get(scenario, "baseline", key)
        if s is None and b is None:
            return
        rows.append((scenario, label, fmt(s, digits), fmt(b, digits), ratio(s, b) if with_ratio else "-",
                     goal(s, b) if goal else ""))

    idle = "idle"
    if (idle, "server") in runs:
        row(idle, "sessions held", "sessions_alive")
        row(idle, "resident memory per session (KB)", "rss_per_session_kb", 2,
            lambda s, b: "server: %s; baseline: %s" % (goal_max(s, 6, "KB"), goal_max(b, 4, "KB")))
        row(idle, "resident memory total (MB)", "rss_mb", 1)
        row(idle, "hellos (baseline: upgrades) per second", "hello_per_s")
    for sc, name in (("hello-v2", 'hello "2.0"'), ("hello-v1", 'hello "1.0", fake backend')):
        row(sc, name + " per second", "hello_per_s")
        row(sc, name + " per target CPU second", "hello_per_cpu_s",
            goal=(lambda s, b: goal_min(s, 5000, "per core")) if sc == "hello-v2" else None)
        row(sc, "target CPU cores busy", "target_cpu_during_hellos", 2, with_ratio=False)
    for sc in ("calls", "rooms50", "room1000"):
        if (sc, "server") not in runs and (sc, "baseline") not in runs:
            continue
        row(sc, "paced: delivered per second", "delivered_per_s")
        row(sc, "paced: delivered / expected", "delivery_ratio", 3, with_ratio=False)
        row(sc, "paced: latency p50 (ms)", "p50_ms", 2)
        row(sc, "paced: latency p99 (ms)", "p99_ms", 2,
            lambda s, b: goal_max(s, 10, "ms"))
        row(sc, "paced: latency p99.9 (ms)", "p999_ms", 2)
        node = NODE_SATURATED[sc]
        row(sc, "saturated: delivered per second", "max_delivered_per_s",
            goal=lambda s, b, node=node: "server: %s; baseline: %s" % (
                goal_min(s, node, "msgs/s"), goal_min(b, 1.5 * node, "msgs/s")))
        row(sc, "saturated: latency p99 (ms)", "max_p99_ms", 2)
        row(sc, "target CPU cores busy (saturated)", "target_cpu_saturated", 2, with_ratio=False)
        row(sc, "load generator CPU cores busy (saturated)", "loadgen_cpu_saturated", 2, with_ratio=False)
    for sc in sorted({k[0] for k in runs}):
        row(sc, "errors", "errors", with_ratio=False)
        for t in ("server", "baseline"):
            if runs.get((sc, t), {}).get("failed_run"):
                rows.append((sc, "RUN FAILED (%s)" % t, "", "", "", ""))

    header = ("scenario", "figure", "server", "baseline", "server/baseline", "goal")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    main()
