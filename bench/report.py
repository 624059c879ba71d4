"""Prints the table of a bench/run: each figure of the server beside the
baseline (the bare relay server) with their ratio and the goal, from the
JSON lines that bench/loadgen wrote. Usage: report.py RESULTS.jsonl

Results of several servers on one nats-server (CLUSTER=1 bench/run) get a
table of their own instead: the servers together beside one server on the
same nats-server and the baseline. A run that does not apply to a target
(resumes on the relay server, which has no sessions) shows "n/a"."""

import json
import sys


def load(path):
    runs = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("{"):
                r = json.loads(line)
                target = r["target"]
                if target == "server" and r.get("servers", 1) > 1:
                    target = "server%d" % r["servers"]  # several servers, one bus
                runs[(r["scenario"], target)] = r
    return runs


NOT_APPLICABLE = "n/a"


def fmt(v, digits=0):
    if v is None:
        return "-"
    if isinstance(v, str):
        return v
    if isinstance(v, float) and digits:
        return "%.*f" % (digits, v)
    return "{:,}".format(int(round(v)))


def ratio(a, b):
    if not isinstance(a, (int, float)) or not isinstance(b, (int, float)) or b == 0:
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


# Figures of the cluster table: (scenarios, label, key, digits).
CLUSTER_FIGURES = [
    (("idle",), "sessions held", "sessions_alive", 0),
    (("idle",), "resident memory per session (KB, sum over servers)", "rss_per_session_kb", 2),
    (("idle",), "resident memory total (MB, sum over servers)", "rss_mb", 1),
    (("idle",), "hellos (baseline: upgrades) per second", "hello_per_s", 0),
    (("hello-v2", "hello-v1"), "hellos per second", "hello_per_s", 0),
    (("hello-v2", "hello-v1"), "hellos per target CPU second", "hello_per_cpu_s", 0),
    (("hello-v2", "hello-v1"), "target CPU cores busy (sum over servers)", "target_cpu_during_hellos", 2),
    (("hello-v2", "hello-v1"), "nats-server CPU cores busy", "nats_cpu_during_hellos", 2),
    (("calls", "rooms50", "room1000"), "paced: delivered per second", "delivered_per_s", 0),
    (("calls", "rooms50", "room1000"), "paced: delivered / expected", "delivery_ratio", 3),
    (("calls", "rooms50", "room1000"), "paced: copies sent but not delivered", "undelivered_paced", 0),
    (("calls", "rooms50", "room1000"), "paced: latency p50 (ms)", "p50_ms", 2),
    (("calls", "rooms50", "room1000"), "paced: latency p99 (ms)", "p99_ms", 2),
    (("calls", "rooms50", "room1000"), "paced: latency p99.9 (ms)", "p999_ms", 2),
    (("calls", "rooms50", "room1000"), "paced: target CPU cores busy (sum over servers)", "target_cpu_paced", 2),
    (("calls", "rooms50", "room1000"), "paced: nats-server CPU cores busy", "nats_cpu_paced", 2),
    (("calls", "rooms50", "room1000"), "saturated: delivered per second", "max_delivered_per_s", 0),
    (("calls", "rooms50", "room1000"), "saturated: latency p99 (ms)", "max_p99_ms", 2),
    (("calls", "rooms50", "room1000"), "saturated: target CPU cores busy (sum over servers)",
     "target_cpu_saturated", 2),
    (("calls", "rooms50", "room1000"), "saturated: nats-server CPU cores busy", "nats_cpu_saturated", 2),
    (("resume",), "resumes per second", "resume_per_s", 0),
    (("resume",), "resumes per target CPU second", "resume_per_cpu_s", 0),
    (("resume",), "resume latency p50 (ms)", "resume_p50_ms", 2),
    (("resume",), "resume latency p99 (ms)", "resume_p99_ms", 2),
    (("resume",), "target CPU cores busy (sum over servers)", "target_cpu_during_resumes", 2),
    (("resume",), "nats-server CPU cores busy", "nats_cpu_during_resumes", 2),
    (("resume",), "resumes that failed", "resume_failed", 0),
    (("resume",), "of those: answered with another session", "resume_other_session", 0),
    (("resume",), "messages to resumed sessions: sent", "after_resume_sent", 0),
    (("resume",), "messages to resumed sessions: delivered", "after_resume_delivered", 0),
]

# Counts and CPU shares: shown side by side, never as ratios.
PLAIN_KEYS = ("delivery_ratio", "undelivered_paced", "resume_failed", "resume_other_session",
              "after_resume_sent", "after_resume_delivered")


def cluster_table(runs, cluster):
    """The table of `cluster` (a target such as "server2") beside one server
    on the same nats-server and the baseline."""
    count = int(cluster[len("server"):])
    order = ("idle", "hello-v2", "hello-v1", "calls", "rooms50", "room1000", "resume")
    scenarios = [sc for sc in order if (sc, cluster) in runs]
    scenarios += sorted({k[0] for k in runs if k[1] == cluster} - set(scenarios))
    names = {2: "Two", 3: "Three", 4: "Four"}
    print("%s servers on one nats-server, joined over gRPC (clients alternate between the servers, so calls "
          "and rooms cross servers; resume: each session resumes on the next server, which then serves it "
          "from the server that holds it, on one server the same server; CPU and memory are sums over the "
          "servers; the baseline is a single relay server, which has no cluster and no sessions to resume)"
          % names.get(count, str(count)))
    print()
    header = ("scenario", "figure", "%d servers" % count, "1 server", "baseline", "%d servers / 1 server" % count,
              "%d servers / baseline" % count)
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for sc in scenarios:
        def get(target, key):
            r = runs.get((sc, target), {})
            return NOT_APPLICABLE if r.get("not_applicable") else r.get(key)
        kind = sc if sc in order else "calls"  # other scenarios: the message figures
        for kinds, label, key, digits in CLUSTER_FIGURES:
            if kind not in kinds:
                continue
            c, s, b = get(cluster, key), get("server", key), get("baseline", key)
            if all(v in (None, NOT_APPLICABLE) for v in (c, s, b)):
                continue
            plain = "CPU" in label or key in PLAIN_KEYS  # no ratios of these
            print("| " + " | ".join((sc, label, fmt(c, digits), fmt(s, digits), fmt(b, digits),
                                     "-" if plain else ratio(c, s), "-" if plain else ratio(c, b))) + " |")
    for sc in scenarios:
        vals = [NOT_APPLICABLE if runs.get((sc, t), {}).get("not_applicable") else runs.get((sc, t), {}).get("errors")
                for t in (cluster, "server", "baseline")]
        print("| " + " | ".join((sc, "errors") + tuple(fmt(v) for v in vals) + ("-", "-")) + " |")
        for t, name in ((cluster, "%d servers" % count), ("server", "1 server"), ("baseline", "baseline")):
            if runs.get((sc, t), {}).get("failed_run"):
                print("| %s | RUN FAILED (%s) |  |  |  |  |  |" % (sc, name))


def main():
    runs = load(sys.argv[1])
    clusters = sorted({k[1] for k in runs if k[1].startswith("server") and k[1] != "server"})
    if clusters:
        for i, cluster in enumerate(clusters):
            if i:
                print()
            cluster_table(runs, cluster)
        return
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
