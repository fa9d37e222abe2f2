#!/usr/bin/env python3
"""The figures of the benchmarks, from the raw output the scripts keep.

The scripts in bench/ only run things: they leave each load generator's
output and /proc snapshots in a folder, one file a measurement, and this
program turns them into figures: "name: value" lines on standard output (the
table), optionally the same as JSON, and warnings on standard error.

  stats.py run RAW [--results FILE] [--json FILE]
      the figures of bench/run from its folder RAW
  stats.py cluster RAW ROUTE SIZE [--json FILE]
      the figures of bench/cluster
  stats.py across FILE...
      the median of each figure over several tables (bench/median)
  stats.py wrk NAME FILE
      one wrk run's rate, p50, p99 and failed requests, named NAME
      (bench/messenger)

Files in RAW, by name:
  NAME.wrk        wrk's output (only when wrk succeeded)
  NAME.sysbench   sysbench's output
  NAME.ticks      two snapshots (before and after NAME) written by
                  bench_ticks in bench/lib.sh: the "cpu" line of /proc/stat,
                  then "LABEL <the process's /proc/PID/stat>" lines
  NAME.skipped    why NAME was not measured
  NAME.values     one value a line (a count, times, sizes ...)
  warnings        the scripts' own warnings, one a line

Python 3 standard library only.
"""

import json
import os
import re
import statistics
import sys

CLK_TCK = os.sysconf("SC_CLK_TCK")


# --- reading raw output -------------------------------------------------------


def read(raw, name):
    """The text of RAW/NAME, or None when there is no such file."""
    try:
        with open(os.path.join(raw, name), encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return None


def values(raw, name):
    """The lines of RAW/NAME.values, or None."""
    text = read(raw, name + ".values")
    return None if text is None else text.split()


def number(text):
    try:
        return int(text)
    except (TypeError, ValueError):
        pass
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def median(xs):
    """The one median of this project: the middle value, or the mean of the
    two middle values of an even count."""
    return statistics.median(xs)


UNITS_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0, "h": 3600000.0}
UNITS_MIB = {"B": 1 / 1048576, "KB": 1 / 1024, "MB": 1.0, "GB": 1024.0, "TB": 1048576.0}


def with_unit(text, units):
    m = re.fullmatch(r"([0-9.]+)([A-Za-z]*)", text)
    if not m:
        return 0.0
    return float(m.group(1)) * units.get(m.group(2), 1.0)


def parse_wrk(text):
    """wrk's summary: rate, latencies (ms), MiB/s read, answers that were not
    2xx, socket errors, 2xx answers per second and requests in all."""
    r = dict(rps=0.0, p50=0.0, p99=0.0, mb=0.0, non2xx=0, errors=0, total=0, seconds=0.0)
    for line in text.splitlines():
        f = line.split()
        if not f:
            continue
        if f[0] == "50%":
            r["p50"] = with_unit(f[1], UNITS_MS)
        elif f[0] == "99%":
            r["p99"] = with_unit(f[1], UNITS_MS)
        elif f[0] == "Requests/sec:":
            r["rps"] = float(f[1])
        elif len(f) >= 4 and f[1] == "requests" and f[2] == "in":
            r["total"] = int(f[0])
            r["seconds"] = with_unit(f[3].rstrip(","), UNITS_MS) / 1000
        elif f[0] == "Transfer/sec:":
            r["mb"] = with_unit(f[1], UNITS_MIB)
        elif line.strip().startswith("Non-2xx or 3xx responses:"):
            r["non2xx"] = int(f[-1])
        elif f[0] == "Socket" and f[1] == "errors:":
            r["errors"] = sum(int(n) for n in re.findall(r"\d+", line))
    secs = r["seconds"]
    r["ok_rps"] = (r["total"] - r["non2xx"]) / secs if secs > 0 else 0.0
    return r


def parse_sysbench(text):
    """sysbench's queries in all and per second."""
    m = re.search(r"^\s*queries:\s+(\d+)\s+\(([0-9.]+) per sec", text, re.M)
    return (int(m.group(1)), float(m.group(2))) if m else (0, 0.0)


def parse_ticks(text):
    """The snapshots of a .ticks file: for each, the machine's busy and total
    ticks and each labelled process's user and system ticks."""
    snaps = []
    for line in text.splitlines():
        label, _, rest = line.partition(" ")
        if label == "cpu":
            t = [int(x) for x in rest.split()[:7]]
            busy = t[0] + t[1] + t[2] + t[5] + t[6]
            snaps.append({"busy": busy, "total": sum(t)})
        elif snaps:
            after_name = rest.rpartition(")")[2].split()
            # utime and stime are the 14th and 15th fields; the 3rd is the
            # first after the name.
            snaps[-1][label] = int(after_name[11]) + int(after_name[12]) if len(after_name) > 12 else 0
    return snaps


def cpu_per_op(raw, name, ops):
    """CPU time per operation in microseconds over NAME's two snapshots:
    every process's ("all"), each labelled process's, and the busy share of
    all cores; None without the snapshots."""
    text = read(raw, name + ".ticks")
    snaps = parse_ticks(text) if text else []
    if len(snaps) < 2:
        return None
    before, after = snaps[0], snaps[1]
    us = 1e6 / CLK_TCK / ops if ops > 0 else 0.0
    out = {"all": (after["busy"] - before["busy"]) * us}
    for label in after:
        if label not in ("busy", "total"):
            out[label] = (after[label] - before.get(label, 0)) * us
    span = after["total"] - before["total"]
    out["busy_share"] = (after["busy"] - before["busy"]) / span if span > 0 else 0.0
    return out


# --- the table ----------------------------------------------------------------


class Table:
    def __init__(self):
        self.rows = []
        self.warnings = []

    def add(self, name, value):
        self.rows.append((name, value))

    def warn(self, text):
        self.warnings.append(text)

    def write(self, results=None, json_path=None):
        for name, value in self.rows:
            print(f"{name}: {value}")
        for w in self.warnings:
            print(f"bench: warning: {w}", file=sys.stderr)
        if results:
            with open(results, "a", encoding="utf-8") as f:
                for name, value in self.rows:
                    f.write(f"{name}: {value}\n")
                for w in self.warnings:
                    f.write(f"# warning: {w}\n")
        if json_path:
            doc = {"figures": {n: (number(v) if number(v) is not None else v) for n, v in self.rows},
                   "warnings": self.warnings}
            with open(json_path, "w", encoding="utf-8") as f:
                json.dump(doc, f, indent=2)
                f.write("\n")


def ratio(a, b, fmt="%.4f"):
    return fmt % (a / b if b else 0.0)


# --- bench/run ----------------------------------------------------------------

# Routes whose answers are expected to include refusals: the guard's 404s,
# and the 503s of a full hashing queue.
NON2XX_EXPECTED = re.compile(r"^(guard_c\d+|login_1k|login_1m|register)$")


class Run:
    def __init__(self, raw):
        self.raw = raw
        self.t = Table()
        self.wrk = {}

    def skipped(self, name):
        text = read(self.raw, name + ".skipped")
        if text is not None:
            self.t.add(name, text.strip())

    def cpu(self, name, ops, server=True):
        c = cpu_per_op(self.raw, name, ops)
        if c is None:
            return
        self.t.add(f"{name}_cpu_us", "%.1f" % c["all"])
        self.t.add(f"{name}_db_cpu_us", "%.1f" % c.get("db", 0.0))
        if server:
            self.t.add(f"{name}_server_cpu_us", "%.1f" % c.get("server", 0.0))
        self.t.add(f"{name}_busy_share", "%.3f" % c["busy_share"])

    def sysbench(self, name):
        text = read(self.raw, name + ".sysbench")
        return parse_sysbench(text) if text else None

    def route(self, name, *extra):
        """The figures of wrk run NAME: NAME_rps, then those asked for."""
        self.skipped(name)
        text = read(self.raw, name + ".wrk")
        if text is None:
            return None
        w = parse_wrk(text)
        self.wrk[name] = w
        self.t.add(f"{name}_rps", "%.1f" % w["rps"])
        for e in extra:
            if e == "p50":
                self.t.add(f"{name}_p50_ms", "%.3f" % w["p50"])
            elif e == "p99":
                self.t.add(f"{name}_p99_ms", "%.3f" % w["p99"])
            elif e == "cpu":
                self.cpu(name, w["total"])
            elif e == "hash":
                self.hash(name, w)
        if w["errors"]:
            self.t.warn(f"{name}: {w['errors']} socket errors (connect, read, write or time-out)")
        if w["non2xx"] and not NON2XX_EXPECTED.match(name):
            self.t.warn(f"{name}: {w['non2xx']} answers were not 2xx")
        return w

    def hash(self, name, w):
        """What share of the answers were 2xx, and those per second against
        the hashing ceiling; the rest are 503s from the full hashing queue."""
        self.t.add(f"{name}_ok_rps", "%.1f" % w["ok_rps"])
        self.t.add(f"{name}_busy_share", "%.4f" % (1 - w["ok_rps"] / w["rps"] if w["rps"] > 0 else 0))
        if self.hash_ceiling is not None:
            self.t.add(f"{name}_ok_over_hash_ceiling", ratio(w["ok_rps"], self.hash_ceiling))

    def figures(self):
        t, raw = self.t, self.raw
        # The database alone.
        qps_before = None
        s = self.sysbench("db_point_select")
        if s:
            qps_before = round(s[1])
            t.add("db_point_select_qps_before", "%d" % qps_before)
            self.cpu("db_point_select", s[0], server=False)
        insert = self.sysbench("db_insert")
        if insert:
            t.add("db_insert_per_s", "%.0f" % insert[1])
            self.cpu("db_insert", insert[0], server=False)
        ceiling = values(raw, "hash_ceiling")
        self.hash_ceiling = number(ceiling[0]) if ceiling else None
        if self.hash_ceiling is not None:
            t.add("hash_ceiling_per_s", ceiling[0])
        self.skipped("setup")

        # Idle connections.
        fresh = values(raw, "fresh_request_ms")
        if fresh is not None:
            t.add("fresh_request_ms", self.fresh(fresh))
        self.skipped("idle_connections")
        idle = values(raw, "idle_connections")
        rss = values(raw, "idle_rss_kb")
        if idle and rss and len(rss) == 2:
            before, after = float(rss[0]), float(rss[1])
            t.add("idle_connections", idle[0])
            t.add("idle_rss_before_mb", "%.1f" % (before / 1024))
            t.add("idle_rss_after_mb", "%.1f" % (after / 1024))
            t.add("idle_rss_delta_mb", "%.1f" % ((after - before) / 1024))
            t.add("idle_fresh_request_ms", self.fresh(values(raw, "idle_fresh_request_ms") or []))

        self.skipped("guard")
        for c in (1, 64, 1024):
            self.route(f"guard_c{c}", "p50", "p99")
        quiet = self.route("user_info", "p99", "cpu")
        login_1k = self.route("login_1k", "p99", "hash")
        self.route("register", "p99", "hash")
        flood = self.route("user_info_flood", "p99")
        if flood and quiet:
            t.add("user_info_flood_p99_over_quiet", ratio(flood["p99"], quiet["p99"], "%.3f"))
        login_1m = self.route("login_1m", "p99", "hash")
        if login_1m and login_1k:
            t.add("login_1m_over_1k",
                  ratio(login_1m["ok_rps"], login_1k["ok_rps"]) if login_1k["ok_rps"] > 0 else "n/a")
        post = self.route("message_post", "p99", "cpu")
        if post and insert:
            t.add("message_post_ratio", ratio(post["rps"], insert[1]))
        self.route("chat_list", "p99")
        size = values(raw, "history_answer_bytes")
        if size:
            t.add("history_answer_kb", "%.1f" % (float(size[0]) / 1024))
        history = self.route("history", "p99")
        if history:
            t.add("history_mb_per_s", "%.2f" % history["mb"])

        # The database again, and the profile read against it.
        s = self.sysbench("db_point_select_after")
        if s and qps_before is not None:
            qps_after = round(s[1])
            t.add("db_point_select_qps_after", "%d" % qps_after)
            ceiling = round((qps_before + qps_after) / 2)
            t.add("db_point_select_qps", "%d" % ceiling)
            if quiet:
                t.add("user_info_ratio", ratio(quiet["rps"], ceiling))
        for line in (read(raw, "warnings") or "").splitlines():
            t.warn(line)
        return t

    @staticmethod
    def fresh(times):
        """The median of the fresh-request times, or "failed" when one failed."""
        ms = [number(x) for x in times]
        if not ms or None in ms:
            return "failed"
        return "%.3f" % median(ms)


# --- bench/cluster ------------------------------------------------------------


def cluster_figures(raw, route, size):
    t = Table()
    runs = {"direct": [], "baseline": []}
    for kind, rows in runs.items():
        r = 1
        while (text := read(raw, f"{kind}-{r}.wrk")) is not None:
            w = parse_wrk(text)
            if w["non2xx"]:
                t.warn(f"{kind} round {r}: {w['non2xx']} answers were not 2xx")
            c = cpu_per_op(raw, f"{kind}-{r}", w["total"]) or {}
            rows.append((w["rps"], c.get("server", 0.0), c.get("db", 0.0)))
            r += 1
    direct, base = runs["direct"], runs["baseline"]
    for i, d in enumerate(direct):
        line = f"round {i + 1}: direct {d[0]:.1f} ({d[1]:.1f} us, database {d[2]:.1f} us)"
        if i < len(base):
            b = base[i]
            line += f", baseline {b[0]:.1f} ({b[1]:.1f} us, database {b[2]:.1f} us)"
        print(f"bench/cluster: {line}", file=sys.stderr)
    if direct:
        t.add(f"{route}_direct_rps", "%.1f" % median([d[0] for d in direct]))
        t.add(f"{route}_direct_cpu_us_per_request", "%.1f" % median([d[1] for d in direct]))
        t.add(f"{route}_direct_db_cpu_us_per_request", "%.1f" % median([d[2] for d in direct]))
    if direct and base:
        pairs = list(zip(direct, base))
        rate = median([d[0] for d in direct]) / median([b[0] for b in base])
        t.add(f"{route}_baseline_rps", "%.1f" % median([b[0] for b in base]))
        t.add(f"{route}_metrics_ratio", "%.4f" % rate)
        t.add(f"{route}_metrics_round_ratio", "%.4f" % median([d[0] / b[0] for d, b in pairs]))
        t.add(f"{route}_metrics_cost_percent", "%.1f" % ((1 - rate) * 100))
        t.add(f"{route}_baseline_cpu_us_per_request", "%.1f" % median([b[1] for b in base]))
        t.add(f"{route}_baseline_db_cpu_us_per_request", "%.1f" % median([b[2] for b in base]))
        cpu = median([d[1] / b[1] if b[1] else 0.0 for d, b in pairs])
        t.add(f"{route}_metrics_cpu_ratio", "%.4f" % cpu)
        # What the extra CPU time per request costs in rate when the
        # server's CPU is what bounds it.
        t.add(f"{route}_metrics_cpu_cost_percent", "%.1f" % ((1 - 1 / cpu) * 100 if cpu else 0.0))
    for n in sorted({1, size}):
        text = read(raw, f"cluster-{n}.wrk")
        if text is not None:
            t.add(f"cluster_{n}_{route}_rps", "%.1f" % parse_wrk(text)["rps"])
    return t


# --- bench/median -------------------------------------------------------------


def across(paths):
    """Each figure's median over the tables; a figure that is not a number
    (a skipped route, say) as the last table gave it."""
    order, nums, text = [], {}, {}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.startswith("#") or ": " not in line:
                    continue
                name, value = line.rstrip("\n").split(": ", 1)
                if name not in nums:
                    order.append(name)
                    nums[name] = []
                if number(value) is not None:
                    nums[name].append(number(value))
                else:
                    text[name] = value
    for name in order:
        if nums[name]:
            print(f"{name}: {median(nums[name]):g} (median of {len(nums[name])})")
        else:
            print(f"{name}: {text[name]}")


# --- one wrk run (bench/messenger) ---------------------------------------------


def wrk_figures(name, path):
    t = Table()
    with open(path, encoding="utf-8", errors="replace") as f:
        w = parse_wrk(f.read())
    t.add(f"{name}_rps", "%.1f" % w["rps"])
    t.add(f"{name}_p50_ms", "%.2f" % w["p50"])
    t.add(f"{name}_p99_ms", "%.2f" % w["p99"])
    t.add(f"{name}_non2xx", w["non2xx"] + w["errors"])
    return t


# --- command line -------------------------------------------------------------


def option(args, name):
    if name in args:
        i = args.index(name)
        value = args[i + 1]
        del args[i:i + 2]
        return value
    return None


def main(argv):
    args = argv[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    command = args.pop(0)
    results = option(args, "--results")
    json_path = option(args, "--json")
    if command == "run" and len(args) == 1:
        Run(args[0]).figures().write(results, json_path)
    elif command == "cluster" and len(args) == 3:
        cluster_figures(args[0], args[1], int(args[2])).write(results, json_path)
    elif command == "across" and args:
        across(args)
    elif command == "wrk" and len(args) == 2:
        wrk_figures(args[0], args[1]).write(results, json_path)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
