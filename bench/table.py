#!/usr/bin/env python3
"""Runs every comparison workload once (each case a few times, interleaved)
and prints one table: workload, this project's figure, each reference, the
ratio, the target and whether it is met.

  python3 bench/table.py --build build-release [--full] [--check]

--full   the long form of the fairness run (4 s) and more preemption samples.
--check  exit 1 when a figure misses its target by more than its noise
         allowance (see ALLOWANCE below and docs/performance.md).
--only   some workloads only, e.g. --only 1,7 (for a quick look).
Without --check the exit status is 0 whatever the figures are: the table
measures, it does not gate.

Peers (CPython, Ruby) run when their interpreter is on PATH; otherwise their
rows say "skipped". Results also go to <build>/bench/results.json.
"""
import argparse
import json
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "peers")

# How far past its target a figure may land before --check fails: runs on a
# shared machine vary by about this much from one run to the next.
ALLOWANCE = {"ratio": 0.10, "jain": 0.01, "absolute": 0.10}

# The futex operations that wake: FUTEX_WAKE (1), FUTEX_WAKE_OP (5) and
# FUTEX_WAKE_BITSET (10), each also with FUTEX_PRIVATE_FLAG (128), which is
# what glibc's mutexes and condition variables use.
FUTEX_WAKE_OPS = (1, 129, 5, 133, 10, 138)


# ---- running things ------------------------------------------------------

def run_json(cmd, env=None, timeout=300):
    """Runs `cmd` and returns the last JSON line of its output (None on failure)."""
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                           env={**os.environ, **(env or {})})
    except (OSError, subprocess.TimeoutExpired) as e:
        print(f"  ({' '.join(cmd[:3])}: {e})", file=sys.stderr)
        return None
    got = last_json(p.stdout)
    if got is not None:
        return got
    print(f"  ({' '.join(cmd[:3])} exited {p.returncode}: {p.stderr.strip()[-300:]})", file=sys.stderr)
    return None


def gbench(binary, extra=()):
    """Runs a Google Benchmark binary; {run name: median ns per iteration}.

    The console output, with the library's banner, is not shown: the figures
    come from the JSON file."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        cmd = [binary, f"--benchmark_out={out.name}", "--benchmark_out_format=json",
               "--benchmark_color=false", *extra]
        try:
            p = subprocess.run(cmd, capture_output=True, text=True)
        except OSError as e:
            print(f"  ({os.path.basename(binary)}: {e})", file=sys.stderr)
            return {}, ""
        if p.returncode != 0:
            print(f"  ({os.path.basename(binary)} exited {p.returncode}: {p.stderr.strip()[-300:]})",
                  file=sys.stderr)
        try:
            data = json.load(open(out.name))
        except (OSError, ValueError):
            return {}, p.stdout
    ns = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        unit = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        name = b["run_name"].split("/repeats:")[0].split("/real_time")[0]
        ns[name] = b["real_time"] * unit
        # Counters in ns (a figure and its reference measured together).
        for key, v in b.items():
            if key.endswith("_ns") and isinstance(v, (int, float)):
                ns[f"{name}:{key}"] = v
    gbench.build_type = data.get("context", {}).get("library_build_type", "?")
    return ns, p.stdout


gbench.build_type = "?"


def last_json(text):
    """The last line of `text` that is a JSON object, or None."""
    for line in reversed(text.splitlines()):
        if line.startswith("{"):
            try:
                got = json.loads(line)
            except ValueError:
                return None
            return got if isinstance(got, dict) else None
    return None


def perf_futex_wakes(cmd):
    """(FUTEX_WAKE calls of the whole run of `cmd`, its output's last JSON
    line), or None when perf cannot count them.

    Only perf counts them: strace stops the process at each futex call it
    traces, which changes the very contention counted (at T = 2 the bare
    model measured 0.0015 wakes per call under strace --seccomp-bpf against
    0.64 under perf)."""
    if not shutil.which("perf"):
        return None
    wake_ops = " || ".join(f"op == {op}" for op in FUTEX_WAKE_OPS)
    with tempfile.NamedTemporaryFile(suffix=".txt") as out:
        full = ["perf", "stat", "-x,", "-o", out.name, "-e", "syscalls:sys_enter_futex",
                "--filter", wake_ops, "--", *cmd]
        try:
            p = subprocess.run(full, capture_output=True, text=True, timeout=300)
            lines = open(out.name).read().splitlines()
        except (OSError, subprocess.TimeoutExpired):
            return None
    counts = [int(f[0]) for f in (line.split(",") for line in lines)
              if len(f) > 2 and "sys_enter_futex" in f[2] and f[0].strip().isdigit()]
    if p.returncode != 0 or not counts:
        return None
    return counts[0], last_json(p.stdout)


def paired_ratio(ours, refs, key):
    """The median of the ratios of runs made in the same round: the machine's
    load drifts between rounds, and a ratio within one round cancels most of
    it."""
    ratios = [a[key] / b[key] for a, b in zip(ours, refs)
              if a and b and finite(a.get(key)) and finite(b.get(key)) and b[key] != 0]
    return statistics.median(ratios) if ratios else None


def finite(v):
    """Whether `v` is a number that can be shown and compared (not None, a
    NaN or an infinity that a run printed after dividing by nothing)."""
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def usable_cores():
    """The cores this process may run on (its CPU affinity, as taskset or a
    container sets it), which is what the workloads get, not the machine's."""
    return len(os.sched_getaffinity(0))


def median_of(results, key):
    values = [r[key] for r in results if r and finite(r.get(key))]
    return statistics.median(values) if values else None


# ---- the table -----------------------------------------------------------

class Table:
    def __init__(self):
        self.rows = []

    def add(self, workload, figure, ours, unit, ref_name=None, ref=None, target=None, kind="ratio",
            skipped=None, scale=1.0, note="", ratio=None):
        """One figure beside one reference.

        target: (op, x): the ratio ours/ref (or, with no reference, the figure
        itself) must satisfy `op x`, op one of "<=", ">=", "<", ">"."""
        self.rows.append(dict(workload=workload, figure=figure, ours=ours, unit=unit, ref_name=ref_name,
                              ref=ref, target=target, kind=kind, skipped=skipped, scale=scale, note=note,
                              ratio=ratio))

    @staticmethod
    def judge(row):
        """(text of the result, value compared or None, verdict).

        verdict: "met"; "missed" (within the noise allowance); "beyond" (past
        it); "unmeasured" (a run failed or printed no number: --check fails);
        "unjudged" (a target against a reference of 0, where no ratio exists:
        it is listed, and --check does not count it as a miss); None (no
        target, or skipped). A reference of 0 is a real reading for counts
        such as context switches, so it never stops the table."""
        if row["skipped"]:
            return "skipped: " + row["skipped"], None, None
        ours, ref, target = row["ours"], row["ref"], row["target"]
        if not finite(ours):
            return "NOT MEASURED", None, "unmeasured"
        if row["ref_name"]:
            if not finite(ref):
                return "NOT MEASURED (the reference's run failed)", None, "unmeasured"
            if finite(row["ratio"]):
                x = row["ratio"]
            elif ref == 0:
                why = "both are 0" if ours == 0 else "the reference is 0"
                return f"no ratio: {why}", None, "unjudged" if target else None
            else:
                x = ours / ref
        else:
            x = ours
        if not target:
            return "-", x, None
        op, t = target
        met = {"<=": x <= t, ">=": x >= t, "<": x < t, ">": x > t}[op]
        if met:
            return "met", x, "met"
        a = ALLOWANCE[row["kind"]]
        if row["kind"] == "jain":
            beyond = x < t - a
        elif op in ("<=", "<"):
            beyond = x > t * (1 + a)
        else:
            beyond = x < t / (1 + a)
        return "MISSED", x, "beyond" if beyond else "missed"

    @staticmethod
    def fmt(v, unit, scale=1.0):
        if v is None:
            return "-"
        v = v * scale
        if unit in ("/s",):
            for div, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
                if abs(v) >= div:
                    return f"{v / div:.2f} {suffix}/s"
            return f"{v:.1f} /s"
        if unit == "s":  # a duration spanning decades (a wait's p50 and p99): its own unit each
            for mul, suffix in ((1, "s"), (1e3, "ms"), (1e6, "us")):
                if abs(v) * mul >= 1:
                    return f"{v * mul:.3g} {suffix}"
            return f"{v * 1e9:.3g} ns"
        return f"{v:.3g} {unit}".strip()

    def print(self, header):
        cols = ["workload", "figure", "this project", "reference", "value", "ratio", "target", "result"]
        widths = [22, 40, 13, 32, 13, 8, 10, 0]
        print(header)
        print()
        print(" ".join(c.ljust(w) for c, w in zip(cols, widths)).rstrip())
        print(" ".join("-" * (w or 7) for w in widths))
        last = None
        judged = []
        for row in self.rows:
            result, x, verdict = self.judge(row)
            ratio = f"{x:.2f}x" if (x is not None and row["ref_name"]) else ""
            target = ""
            if row["target"]:
                op, t = row["target"]
                target = f"{op} {t:g}{'x' if row['ref_name'] else ''}"
            line = [row["workload"] if row["workload"] != last else "", row["figure"],
                    self.fmt(row["ours"], row["unit"], row["scale"]), row["ref_name"] or "",
                    self.fmt(row["ref"], row["unit"], row["scale"]) if row["ref_name"] else "",
                    ratio, target, result + (f"  ({row['note']})" if row["note"] else "")]
            last = row["workload"]
            print(" ".join(str(c).ljust(w) for c, w in zip(line, widths)).rstrip())
            judged.append((row, x, verdict))
        return judged

    @staticmethod
    def print_misses(judged):
        """Lists again the figures that miss, were not measured or could not
        be judged; returns how many fail --check (beyond the allowance, or
        not measured)."""
        misses = [(row, x) for row, x, v in judged if v in ("missed", "beyond", "unmeasured")]
        unjudged = [row for row, _, v in judged if v == "unjudged"]
        if misses:
            print(f"\n{len(misses)} figures miss their target or were not measured:")
            for row, x in misses:
                if x is None:
                    print(f"  {row['workload']}: {row['figure']}: not measured (a run failed; see above)")
                    continue
                shown = f"{x:.2f}x {row['ref_name']}" if row["ref_name"] else Table.fmt(x, row["unit"], row["scale"])
                op, t = row["target"]
                print(f"  {row['workload']}: {row['figure']}: {shown}, target {op} {t:g}")
        else:
            print("\nevery measured figure meets its target")
        if unjudged:
            print(f"\n{len(unjudged)} targets cannot be judged, their reference being 0:")
            for row in unjudged:
                print(f"  {row['workload']}: {row['figure']} against {row['ref_name']}")
        return sum(1 for _, _, v in judged if v in ("beyond", "unmeasured"))


# ---- workloads -------------------------------------------------------------

class Runner:
    def __init__(self, build, full):
        self.bench = os.path.join(build, "bench")
        self.full = full
        self.python = shutil.which("python3")
        self.ruby = shutil.which("ruby")
        self.perf_ok = perf_futex_wakes(["true"]) is not None
        self.t = Table()
        self.results = {}

    def ours(self, *args):
        return [os.path.join(self.bench, "bench_workloads"), *map(str, args)]

    def peer(self, which, *args):
        if which == "python":
            return [self.python, os.path.join(PEERS, "python_workloads.py"), *map(str, args)] if self.python else None
        return [self.ruby, os.path.join(PEERS, "ruby_workloads.rb"), *map(str, args)] if self.ruby else None

    def missing(self, which):
        return None if (self.python if which == "python" else self.ruby) else f"{which} not installed"

    def peer_missing(self, impl):
        """Why a row against `impl` has no figure when `impl` is a peer that is not installed, else None."""
        return self.missing(impl) if impl in ("python", "ruby") else None

    def blocking_cmd(self, impl, threads, seconds):
        """The command of workload 1 for `impl` (ours, a reference or a peer), or None for a missing peer."""
        if impl in ("python", "ruby"):
            return self.peer(impl, "blocking", "--threads", threads, "--seconds", seconds)
        return self.ours("blocking", "--impl", impl, "--threads", threads, "--seconds", seconds)

    def interleaved(self, cases, reps=3):
        """Runs each (key, cmd) `reps` times, round-robin, so that load drift
        hits every case alike; {key: [results]}."""
        out = {k: [] for k, _ in cases}
        for _ in range(reps):
            for k, cmd in cases:
                if cmd:
                    out[k].append(run_json(cmd))
        return out

    # 1. short blocking calls
    def blocking(self):
        print("1. short blocking calls ...", file=sys.stderr)
        impls = {"kest": None, "model": "bare master-lock model", "mutex": "one plain mutex outside the call",
                 "nolock": "no lock", "python": "CPython os.write", "ruby": "Ruby syswrite"}
        cases = [((impl, T), self.blocking_cmd(impl, T, 0.4)) for T in (1, 2, 4, 8) for impl in impls]
        # Contended locks switch between regimes (hand-over or the releaser
        # taking the lock straight back) from run to run: more runs here.
        res = self.interleaved(cases, reps=5)
        self.results["blocking"] = {f"{k[0]}/T={k[1]}": v for k, v in res.items()}
        # With more threads than two, Ruby's lock lets a thread back from its
        # call run on while others wait: the target there is to lead it.
        targets = {"model": (">=", 0.9), "python": (">=", 1.5), "ruby": (">", 1.0)}
        for T in (1, 2, 4, 8):
            ours = median_of(res[("kest", T)], "calls_per_s")
            for impl, name in impls.items():
                if impl == "kest":
                    continue
                target = (">=", 1.2) if impl == "ruby" and T >= 4 else targets.get(impl)
                self.t.add("1 blocking calls", f"T={T} calls/s", ours, "/s", name,
                           median_of(res[(impl, T)], "calls_per_s"), target, skipped=self.peer_missing(impl),
                           ratio=paired_ratio(res[("kest", T)], res[(impl, T)], "calls_per_s"))
            # What the algorithm itself allows against CPython: a bound on
            # the ratio above, for this machine and run.
            self.t.add("1 blocking calls", f"T={T} the bare model's calls/s", median_of(res[("model", T)], "calls_per_s"),
                       "/s", "CPython os.write", median_of(res[("python", T)], "calls_per_s"),
                       skipped=self.missing("python"), note="bound",
                       ratio=paired_ratio(res[("model", T)], res[("python", T)], "calls_per_s"))
        # How evenly the threads shared the calls (Jain's index of each
        # thread's count), beside the bare model's.
        for T in (2, 4, 8):
            ours = median_of(res[("kest", T)], "jain")
            self.t.add("1 blocking calls", f"T={T} Jain's index of the threads' calls", ours, "",
                       target=(">=", 0.99), kind="jain")
            self.t.add("1 blocking calls", f"T={T} Jain's index of the threads' calls", ours, "",
                       impls["model"], median_of(res[("model", T)], "jain"))
        # What the calls cost in context switches (voluntary and involuntary,
        # over the measured window) and in FUTEX_WAKE calls (perf, the whole
        # run), beside the bare model and Ruby; at T = 8 also the plain mutex
        # and CPython.
        for run in res.values():
            for r in run:
                if r and finite(r.get("voluntary_switches_per_call")) and finite(r.get("involuntary_switches_per_call")):
                    r["switches_per_call"] = r["voluntary_switches_per_call"] + r["involuntary_switches_per_call"]
        counted = {T: ("model", "ruby") + (("mutex", "python") if T == 8 else ()) for T in (2, 4, 8)}
        for T, refs in counted.items():
            ours = median_of(res[("kest", T)], "switches_per_call")
            for impl in refs:
                self.t.add("1 blocking calls", f"T={T} context switches/call", ours, "", impls[impl],
                           median_of(res[(impl, T)], "switches_per_call"), skipped=self.peer_missing(impl))
        wake_cases = [((impl, T), cmd) for T, refs in counted.items() for impl in ("kest",) + refs
                      for cmd in [self.blocking_cmd(impl, T, 0.5)] if cmd and self.perf_ok]
        wakes = {key: [] for key, _ in wake_cases}
        for _ in range(3):
            for key, cmd in wake_cases:
                got = perf_futex_wakes(cmd)
                if got and got[1] and finite(got[1].get("calls_total")) and got[1]["calls_total"] > 0:
                    wakes[key].append({"wakes_per_call": got[0] / got[1]["calls_total"]})
        self.results["futex_wakes_per_call"] = {f"{k[0]}/T={k[1]}": v for k, v in wakes.items()}
        no_perf = None if self.perf_ok else "perf cannot count syscalls:sys_enter_futex here"
        for T, refs in counted.items():
            ours = median_of(wakes.get(("kest", T), []), "wakes_per_call")
            for impl in refs:
                self.t.add("1 blocking calls", f"T={T} futex wakes/call", ours, "", impls[impl],
                           median_of(wakes.get((impl, T), []), "wakes_per_call"),
                           skipped=no_perf or self.peer_missing(impl))

    # 2 and 3. uncontended costs and the yield hand-over (Google Benchmark)
    def micro(self):
        print("2-3. uncontended costs and hand-over ...", file=sys.stderr)
        extra = ["--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
                 "--benchmark_min_time=0.2"]
        th, _ = gbench(os.path.join(self.bench, "bench_threads"), extra)
        rt, _ = gbench(os.path.join(self.bench, "bench_runtime"),
                       extra + ["--benchmark_filter=poll_nothing_pending|atomic_acquire_load|field_walk|boundary_check"])
        self.results["micro_ns"] = {**th, **rt}
        w = "2 uncontended"
        self.t.add(w, "blocking section enter+leave", th.get("blocking_section/enter_leave"), "ns",
                   "three mutex lock+unlock pairs", th.get("reference/three_mutex_pairs"), ("<=", 1.0))
        self.t.add(w, "yield, nobody waiting (thread_yield)", th.get("thread_yield/nobody_waiting"), "ns",
                   "a call plus an acquire load", th.get("reference/atomic_load_call"), ("<=", 2.0))
        self.t.add(w, "the kest_thread_yield primitive", th.get("kest_thread_yield/nobody_waiting"), "ns",
                   "a call plus an acquire load", th.get("reference/atomic_load_call"),
                   note="adds the caller check and pending actions")
        self.t.add(w, "interrupt hook, nothing posted", th.get("interrupt_hook/nothing_posted"), "ns",
                   "a call plus an acquire load", th.get("reference/atomic_load_call"), ("<=", 2.0))
        self.t.add(w, "kest_poll, nothing pending", rt.get("poll_nothing_pending"), "ns",
                   "one acquire load", rt.get("atomic_acquire_load"), ("<=", 1.5))
        # Measured together, in alternating batches (runtime_bench.cpp).
        self.t.add(w, "list walk, kest_field (checking off)", rt.get("field_walk/checking_off:figure_ns"),
                   "ns", "the same raw loads", rt.get("field_walk/checking_off:reference_ns"), ("<=", 1.05))
        # The host's caller checks (the caller holds the runtime, or is in a
        # blocking section to leave), against copies of the same paths without
        # them (boundary_check_bench.cpp), measured together.
        self.t.add(w, "3-field allocation, caller checked", rt.get("boundary_check/alloc_3_fields:figure_ns"),
                   "ns", "the same path without the check", rt.get("boundary_check/alloc_3_fields:reference_ns"),
                   ("<=", 1.05))
        self.t.add(w, "enter+leave, host hooks, callers checked", rt.get("boundary_check/enter_leave:figure_ns"),
                   "ns", "the same path without the checks", rt.get("boundary_check/enter_leave:reference_ns"),
                   ("<=", 1.05))
        # The events' flag test, against copies of the same paths without it
        # (bench/threads/event_check_bench.cpp), and what a hook and the
        # statistics cost once on.
        # Measured together, in alternating batches (event_check_bench.cpp).
        self.t.add(w, "enter+leave, no event hook", th.get("event_check/enter_leave:figure_ns"), "ns",
                   "the same path without the flag test", th.get("event_check/enter_leave:reference_ns"),
                   ("<=", 1.05))
        self.t.add(w, "yield, nobody waiting, no event hook", th.get("event_check/yield_nobody_waiting:figure_ns"),
                   "ns", "the same path without the flag test",
                   th.get("event_check/yield_nobody_waiting:reference_ns"), ("<=", 1.05))
        # The interrupt check on the way back into the runtime, and kest_poll,
        # against copies without it (interrupt_check_bench.cpp), measured together.
        self.t.add(w, "enter+leave, no interrupt queued", th.get("interrupt_check/enter_leave:figure_ns"), "ns",
                   "the same path without the interrupt check", th.get("interrupt_check/enter_leave:reference_ns"),
                   ("<=", 1.05))
        self.t.add(w, "kest_poll, nothing pending (interrupts on)", th.get("interrupt_check/poll_nothing_pending:figure_ns"),
                   "ns", "a copy of kest_poll", th.get("interrupt_check/poll_nothing_pending:reference_ns"),
                   ("<=", 1.05))
        self.t.add(w, "enter+leave, one event hook", th.get("blocking_section/enter_leave_one_hook"), "ns",
                   "no event hook", th.get("blocking_section/enter_leave"))
        self.t.add(w, "enter+leave, statistics on", th.get("blocking_section/enter_leave_stats_on"), "ns",
                   "no event hook", th.get("blocking_section/enter_leave"))
        # The histograms with statistics on: both measured together, and
        # their difference against its 10 ns budget.
        with_h = th.get("stats_histograms/enter_leave:figure_ns")
        without_h = th.get("stats_histograms/enter_leave:reference_ns")
        self.t.add(w, "enter+leave, statistics on", with_h, "ns", "statistics on without histograms",
                   without_h)
        self.t.add(w, "histogram update per enter+leave",
                   with_h - without_h if with_h is not None and without_h is not None else None, "ns",
                   target=("<=", 10), kind="absolute")
        w = "3 yield hand-over"
        self.t.add(w, "round trip", th.get("handover/kest_yield_round_trip"), "us", "bare master-lock model",
                   th.get("handover/model_round_trip"), ("<=", 1.1), scale=1e-3)
        self.t.add(w, "round trip", th.get("handover/kest_yield_round_trip"), "us",
                   "plain C condvar ping-pong", th.get("handover/condvar_ping_pong"), scale=1e-3)

    # 4. ping-pong through a mutex and a condition
    def pingpong(self):
        print("4. ping-pong ...", file=sys.stderr)
        cases = [("kest", self.ours("pingpong", "--impl", "kest", "--seconds", 0.5)),
                 ("condvar", self.ours("pingpong", "--impl", "condvar", "--seconds", 0.5)),
                 ("python", self.peer("python", "pingpong", "--seconds", 0.5)),
                 ("ruby_cv", self.peer("ruby", "pingpong", "--impl", "condition", "--seconds", 0.5)),
                 ("ruby_queue", self.peer("ruby", "pingpong", "--impl", "queue", "--seconds", 0.5))]
        res = self.interleaved(cases)
        self.results["pingpong"] = res
        ours = median_of(res["kest"], "us_per_round_trip")
        w = "4 mutex+condition"
        self.t.add(w, "ping-pong round trip", ours, "us", "plain C condvar ping-pong",
                   median_of(res["condvar"], "us_per_round_trip"), ("<=", 1.1),
                   ratio=paired_ratio(res["kest"], res["condvar"], "us_per_round_trip"))
        for key, name, who in (("python", "CPython threading.Condition", "python"),
                               ("ruby_cv", "Ruby ConditionVariable", "ruby"), ("ruby_queue", "Ruby Queue", "ruby")):
            self.t.add(w, "ping-pong round trip", ours, "us", name, median_of(res[key], "us_per_round_trip"),
                       ("<", 1.0), skipped=self.missing(who),
                       ratio=paired_ratio(res["kest"], res[key], "us_per_round_trip"))

    # 5. create + join
    def create_join(self):
        print("5. create+join ...", file=sys.stderr)
        ns, _ = gbench(os.path.join(self.bench, "bench_module_create_join"))
        peers = self.interleaved([("python", self.peer("python", "create_join", "--seconds", 0.5)),
                                  ("ruby", self.peer("ruby", "create_join", "--seconds", 0.5))])
        self.results["create_join"] = {"ns": ns, "peers": peers}
        ours = ns.get("kest thread create+join")
        ours = ours / 1e3 if ours else None
        pt = ns.get("pthread_create+pthread_join")
        w = "5 create+join"
        self.t.add(w, "round trip", ours, "us", "bare pthread_create+join", pt / 1e3 if pt else None, ("<=", 1.2))
        self.t.add(w, "round trip", ours, "us", "CPython Thread start+join", median_of(peers["python"], "us_per_op"),
                   ("<", 1.0), skipped=self.missing("python"))
        self.t.add(w, "round trip", ours, "us", "Ruby Thread.new+join", median_of(peers["ruby"], "us_per_op"),
                   ("<", 1.0), skipped=self.missing("ruby"))
        self.t.add(w, "bare pthread round trip", pt / 1e3 if pt else None, "us", "Ruby Thread.new+join",
                   median_of(peers["ruby"], "us_per_op"), skipped=self.missing("ruby"), note="bound")

    # 6. preemption latency and fairness
    def preemption(self):
        print("6. preemption and fairness ...", file=sys.stderr)
        samples = 100 if self.full else 40
        w = "6 preemption"
        default = run_json(self.ours("preempt", "--samples", samples))
        five = run_json(self.ours("preempt", "--samples", samples * 3, "--interval-ms", 5))
        py = run_json(self.peer("python", "preempt", "--samples", samples)) if self.python else None
        rb = run_json(self.peer("ruby", "preempt", "--samples", samples)) if self.ruby else None
        self.results["preempt"] = {"default": default, "5ms": five, "python": py, "ruby": rb}
        for q in ("p50", "p99", "max"):
            ours = default and default.get(f"{q}_ms")
            self.t.add(w, f"50 ms interval: {q} late", ours, "ms", "CPython (5 ms interval)",
                       py and py.get(f"{q}_ms"), skipped=self.missing("python"))
            self.t.add(w, f"50 ms interval: {q} late", ours, "ms", "Ruby", rb and rb.get(f"{q}_ms"),
                       skipped=self.missing("ruby"))
        skip5 = five.get("skipped") if five else "the 5 ms run failed"
        for q in ("p50", "max"):
            self.t.add(w, f"5 ms interval: {q} late", five and five.get(f"{q}_ms"), "ms", skipped=skip5)
        p99 = five and five.get("p99_ms")
        self.t.add(w, "5 ms interval: p99 late", p99, "ms", target=("<=", 5.5), kind="absolute", skipped=skip5,
                   note="1.1x the interval")
        self.t.add(w, "5 ms interval: p99 late", p99, "ms", "CPython p99", py and py.get("p99_ms"), ("<=", 1.0),
                   skipped=skip5 or self.missing("python"))
        for label, r in (("50 ms", default), ("5 ms", five)):
            cpu = r.get("tick_cpu_percent") if r else None
            self.t.add(w, f"{label} interval: tick thread, % of a CPU", cpu if cpu is None or cpu >= 0 else None,
                       "%", skipped=skip5 if label == "5 ms" else None)

        seconds = 4 if self.full else 2
        # One run each: a run is long enough to be its own average.
        fair = {k: [run_json(cmd)] if cmd else [] for k, cmd in
                (("kest", self.ours("fairness", "--threads", 4, "--seconds", seconds)),
                 ("python", self.peer("python", "fairness", "--threads", 4, "--seconds", seconds)),
                 ("ruby", self.peer("ruby", "fairness", "--threads", 4, "--seconds", seconds)))}
        self.results["fairness"] = fair
        w = f"6 fairness ({seconds} s)"
        self.t.add(w, "Jain's index, 4 CPU-bound threads", median_of(fair["kest"], "jain"), "", target=(">=", 0.99),
                   kind="jain")
        for key, name in (("python", "CPython"), ("ruby", "Ruby")):
            self.t.add(w, "Jain's index, 4 CPU-bound threads", median_of(fair["kest"], "jain"), "", name,
                       median_of(fair[key], "jain"), skipped=self.missing(key))

    # 7. domains
    def domains(self):
        print("7. domains ...", file=sys.stderr)
        cases = [((kind, d), self.ours("domains", "--kind", kind, "--domains", d, "--seconds", 0.5))
                 for kind in ("blocking", "alloc") for d in (1, 2, 4, 8)]
        res = self.interleaved(cases)
        self.results["domains"] = {f"{k[0]}/D={k[1]}": v for k, v in res.items()}
        cores = usable_cores()
        for kind, label in (("blocking", "4 threads of blocking calls"), ("alloc", "one allocating loop")):
            w = "7 domains"
            base = median_of(res[(kind, 1)], "ops_per_s")
            for d in (1, 2, 4, 8):
                agg = median_of(res[(kind, d)], "ops_per_s")
                unit = "/s"
                if d == 1:
                    self.t.add(w, f"{label}: D=1", agg, unit)
                    continue
                target, skip = None, None
                if kind == "alloc" and d == 4:
                    target = (">=", 2.5)
                    if cores < 8:
                        skip = f"target applies with 8 or more usable cores; this process may use {cores}"
                self.t.add(w, f"{label}: D={d}", agg, unit, "D=1 (scaling)", base, target, skipped=skip,
                           ratio=paired_ratio(res[(kind, d)], res[(kind, 1)], "ops_per_s"))

    # 8. scale
    def scale(self):
        print("8. 10,000 parked threads ...", file=sys.stderr)
        r = run_json([os.path.join(self.bench, "bench_module_parked_threads"), "--benchmark_color=false"],
                     timeout=600)
        self.results["parked"] = r
        w = "8 scale"
        if not r:
            self.t.add(w, "10,000 parked threads", None, "")
            return
        self.t.add(w, "resident memory per parked thread", r["resident_kib_per_thread"], "KiB",
                   target=("<", 32), kind="absolute")
        self.t.add(w, "resident memory per parked thread", r["resident_kib_per_thread"], "KiB",
                   "per parked bare pthread", r["bare_kib_per_thread"])
        # Each new thread starts while its creator holds the runtime, and
        # parks on a condition: how much the master lock adds to the start.
        self.t.add(w, "creating a thread that parks, per thread", r.get("create_park_us_per_thread"), "us",
                   "a bare pthread that parks", r.get("bare_create_park_us_per_thread"))
        per = (r["collect_parked_us"] - r["collect_none_us"]) / r["parked"]
        self.t.add(w, "collection time per parked thread", per, "us", target=("<", 1.0), kind="absolute")


    # 9. the synchronization kit: queues, a priority queue, a semaphore, mutexes, thread-local values
    def kit(self):
        print("9. synchronization kit ...", file=sys.stderr)
        kit = os.path.join(self.bench, "bench_kit_workloads")
        items = 200000
        cases = [("kest_pp", [kit, "qpingpong", "--seconds", "0.5"]),
                 ("kest_pp_held", [kit, "qpingpong", "--seconds", "0.5", "--hold-us", "100"]),
                 ("python_pp", self.peer("python", "qpingpong", "--seconds", 0.5)),
                 ("ruby_pp", self.peer("ruby", "pingpong", "--impl", "queue", "--seconds", 0.5)),
                 ("kest_pipe", [kit, "pipeline", "--items", str(items)]),
                 ("python_pipe", self.peer("python", "pipeline", "--items", items)),
                 ("ruby_pipe", self.peer("ruby", "pipeline", "--items", items)),
                 ("kest_prio", [kit, "pipeline", "--items", str(items), "--kind", "priority"]),
                 ("python_prio", self.peer("python", "pipeline", "--items", items, "--kind", "priority")),
                 ("ruby_prio", self.peer("ruby", "pipeline", "--items", items, "--kind", "priority")),
                 ("python_rlock", self.peer("python", "rlock", "--seconds", 0.3)),
                 ("ruby_rlock", self.peer("ruby", "rlock", "--seconds", 0.3))]
        res = self.interleaved(cases)
        self.results["kit"] = res
        w = "9 synchronization kit"
        ours = median_of(res["kest_pp"], "us_per_round_trip")
        for key, name, who in (("python_pp", "CPython queue.Queue", "python"), ("ruby_pp", "Ruby Queue", "ruby")):
            self.t.add(w, "queue ping-pong round trip", ours, "us", name, median_of(res[key], "us_per_round_trip"),
                       ("<", 1.0), skipped=self.missing(who),
                       ratio=paired_ratio(res["kest_pp"], res[key], "us_per_round_trip"))
        # Each thread sleeps once a round trip, in its pop, and is woken
        # once: two switches. A push that woke the partner while the pusher
        # kept the runtime would add a third (the partner sleeping again, for
        # the runtime).
        self.t.add(w, "queue ping-pong: context switches per round trip",
                   median_of(res["kest_pp"], "switches_per_round_trip"), "")
        self.t.add(w, "the same, pusher keeps the runtime 100 us: switches",
                   median_of(res["kest_pp_held"], "switches_per_round_trip"), "", target=("<=", 2.1),
                   kind="absolute")
        ours = median_of(res["kest_pipe"], "items_per_s")
        for key, name, who in (("python_pipe", "CPython queue.Queue(64)", "python"),
                               ("ruby_pipe", "Ruby SizedQueue(64)", "ruby")):
            self.t.add(w, "4x4 through a queue of 64, items/s", ours, "/s", name, median_of(res[key], "items_per_s"),
                       skipped=self.missing(who), ratio=paired_ratio(res["kest_pipe"], res[key], "items_per_s"))
        ours = median_of(res["kest_prio"], "items_per_s")
        for key, name, who in (("python_prio", "CPython queue.PriorityQueue(64)", "python"),
                               ("ruby_prio", "Ruby Mutex+CV heap(64)", "ruby")):
            self.t.add(w, "4x4 through a priority queue, items/s", ours, "/s", name,
                       median_of(res[key], "items_per_s"), skipped=self.missing(who),
                       ratio=paired_ratio(res["kest_prio"], res[key], "items_per_s"))
        ns, _ = gbench(os.path.join(self.bench, "bench_module_kit_micro"))
        self.results["kit_micro_ns"] = ns
        # The peers' figures include their interpreter's loop around each pair.
        for key, name, who in (("python_rlock", "CPython threading.RLock", "python"),
                               ("ruby_rlock", "Ruby Monitor", "ruby")):
            self.t.add(w, "recursive mutex lock+unlock, uncontended", ns.get("recursive mutex lock+unlock"), "ns",
                       name, median_of(res[key], "ns_per_lock_unlock"), ("<", 1.0), skipped=self.missing(who))
        self.t.add(w, "mutex lock+unlock, uncontended", ns.get("module mutex lock+unlock"), "ns",
                   "pthread mutex lock+unlock", ns.get("mutex lock+unlock"))
        self.t.add(w, "semaphore acquire+release, uncontended", ns.get("semaphore acquire+release"), "ns",
                   "pthread mutex lock+unlock", ns.get("mutex lock+unlock"))
        self.t.add(w, "thread-local get", ns.get("thread-local get"), "ns", "C++ thread_local read",
                   ns.get("thread_local read"))

    # 11. waits that end: a timed wait's overrun, an interrupt's delivery
    def interrupts(self):
        print("11. timeouts and interrupts ...", file=sys.stderr)
        r = run_json([os.path.join(self.bench, "bench_module_interrupt_latency")])
        self.results["interrupts"] = r
        w = "11 waits that end"
        if r is None:
            self.t.add(w, "timed condition wait, beyond its 1 ms timeout", None, "us")
            return
        for q in ("p50", "p99"):
            self.t.add(w, f"timed condition wait, beyond its 1 ms timeout, {q}", r[f"overrun_{q}_us"], "us",
                       f"pthread_cond_clockwait, {q}", r[f"overrun_ref_{q}_us"])
        for q in ("p50", "p99"):
            self.t.add(w, f"interrupt reaching a condition wait, {q}", r[f"cond_{q}_us"], "us",
                       f"pthread_cond_signal wake-up, {q}", r[f"wake_{q}_us"])
            self.t.add(w, f"interrupt reaching kest_blocking_call (EINTR), {q}", r[f"call_{q}_us"], "us",
                       f"pthread_cond_signal wake-up, {q}", r[f"wake_{q}_us"])


    # 10. what the trace costs a domain's stop
    def trace_stop(self):
        print("10. a domain's stop with the trace on ...", file=sys.stderr)
        r = run_json([os.path.join(self.bench, "bench_trace_domain_stop")], timeout=600)
        self.results["trace_domain_stop"] = r
        w = "10 trace"
        if not r:
            self.t.add(w, "domain stop with the trace on", None, "")
            return
        self.t.add(w, "empty domain spawn+join, trace on", r["spawn_join_ms_on"], "ms", "trace off",
                   r["spawn_join_ms_off"])
        self.t.add(w, "spawn+join: more than with the trace off", (r["spawn_join_ms_on"] - r["spawn_join_ms_off"]),
                   "ms", target=("<", 5.0), kind="absolute")
        self.t.add(w, "collection in domain 0 meanwhile", r["collect_ms_on"], "ms", "trace off",
                   r["collect_ms_off"])
        self.t.add(w, "collection: more than with the trace off", r["collect_ms_on"] - r["collect_ms_off"], "ms",
                   target=("<", 5.0), kind="absolute")
        self.t.add(w, "a holder's write: runtime held", r.get("write_held_ms"), "ms",
                   "the whole write (held before)", r.get("write_whole_ms"), target=("<", 0.1))


    # 12. the convoy: one thread of I/O beside K CPU-bound threads
    def convoy(self):
        print("12. the convoy ...", file=sys.stderr)
        # At the default interval a round holds few hand-overs (K of them per
        # K intervals), so its window is longer; Ruby's 100 ms quantum too.
        long_s, short_s = 2.0, 1.0
        intervals = (("default", None, long_s), ("5 ms", 5, short_s))  # (label, --interval-ms, seconds)
        cases = [(("alone", 0, 1), self.ours("convoy", "--cpu", 0, "--io", 1, "--seconds", 0.5)),
                 (("python", 0, 1), self.peer("python", "convoy", "--cpu", 0, "--io", 1, "--seconds", 0.5)),
                 (("ruby", 0, 1), self.peer("ruby", "convoy", "--cpu", 0, "--io", 1, "--seconds", 0.5))]
        for K in (1, 3):
            for io in (1, 0):
                for label, ms, secs in intervals:
                    extra = ("--interval-ms", ms) if ms else ()
                    cases.append(((label, K, io), self.ours("convoy", "--cpu", K, "--io", io, "--seconds", secs,
                                                            *extra)))
                cases.append((("python", K, io), self.peer("python", "convoy", "--cpu", K, "--io", io,
                                                           "--seconds", short_s)))
                cases.append((("ruby", K, io), self.peer("ruby", "convoy", "--cpu", K, "--io", io,
                                                         "--seconds", long_s)))
        res = self.interleaved(cases)
        self.results["convoy"] = {f"{k[0]}/K={k[1]}/io={k[2]}": v for k, v in res.items()}
        w = "12 convoy"
        peers = (("python", "CPython (5 ms interval)"), ("ruby", "Ruby (100 ms quantum)"))
        ours_alone = median_of(res[("alone", 0, 1)], "io_calls_per_s")
        for who, name in peers:
            self.t.add(w, "I/O calls/s, no CPU-bound thread", ours_alone, "/s", name,
                       median_of(res[(who, 0, 1)], "io_calls_per_s"), skipped=self.missing(who),
                       ratio=paired_ratio(res[("alone", 0, 1)], res[(who, 0, 1)], "io_calls_per_s"))
        # The targets hold at the default interval; the 5 ms rows show what a
        # shorter interval buys and costs.
        calls_target = {("default", 1, "python"): (">=", 1.5), ("default", 3, "python"): (">=", 10),
                        ("default", 3, "ruby"): (">=", 10)}
        for label, _, _ in intervals:
            for K in (1, 3):
                io_runs, alone_runs = res[(label, K, 1)], res[(label, K, 0)]
                head = f"{label}, K={K}:"
                ours = median_of(io_runs, "io_calls_per_s")
                for who, name in peers:
                    self.t.add(w, f"{head} I/O calls/s", ours, "/s", name, median_of(res[(who, K, 1)], "io_calls_per_s"),
                               calls_target.get((label, K, who)), skipped=self.missing(who),
                               ratio=paired_ratio(io_runs, res[(who, K, 1)], "io_calls_per_s"))
                for q in ("p50", "p99"):
                    key = f"wait_{q}_us"
                    for who, name in peers:
                        self.t.add(w, f"{head} return wait {q}", median_of(io_runs, key), "s", name,
                                   median_of(res[(who, K, 1)], key), skipped=self.missing(who), scale=1e-6,
                                   ratio=paired_ratio(io_runs, res[(who, K, 1)], key))
                self.t.add(w, f"{head} CPU threads' work/s", median_of(io_runs, "cpu_ops_per_s"), "/s",
                           "the same with no I/O thread", median_of(alone_runs, "cpu_ops_per_s"),
                           (">=", 0.95) if label == "default" else None,
                           ratio=paired_ratio(io_runs, alone_runs, "cpu_ops_per_s"))
                # What the I/O thread itself holds of the runtime: the rest of
                # what the CPU-bound threads lose is the hand-overs' cost.
                self.t.add(w, f"{head} I/O thread's hold of the runtime", median_of(io_runs, "io_holding_share"), "%",
                           scale=100)
        # What the peers' own CPU-bound threads keep beside their I/O thread.
        for K in (1, 3):
            for who, name in peers:
                self.t.add(w, f"{name.split()[0]}, K={K}: CPU threads' work/s", median_of(res[(who, K, 1)], "cpu_ops_per_s"),
                           "/s", "the same with no I/O thread", median_of(res[(who, K, 0)], "cpu_ops_per_s"),
                           skipped=self.missing(who), note="peer",
                           ratio=paired_ratio(res[(who, K, 1)], res[(who, K, 0)], "cpu_ops_per_s"))


def run_steps(steps, table):
    """Runs each workload step in turn ({step: its number}, in order). A step
    that fails (a driver error, output of an unexpected form) leaves one row
    saying so, which --check counts as not measured, and the next step runs:
    one broken workload never costs the rest of the table."""
    for step, number in steps.items():
        try:
            step()
        except Exception as e:  # noqa: BLE001 - any failure of one workload
            traceback.print_exc(file=sys.stderr)
            table.add(f"{number} (failed)", "the workload's run", None, "",
                      note=f"the driver failed: {type(e).__name__}: {e}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build-release")
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--only", default="1,2,4,5,6,7,8,9,10,11,12",
                    help="comma-separated workload numbers to run (2 includes 3); default all")
    a = ap.parse_args()
    load_at_start = os.getloadavg()[0]
    r = Runner(a.build, a.full)
    steps = {"1": r.blocking, "2": r.micro, "3": r.micro, "4": r.pingpong, "5": r.create_join, "6": r.preemption,
             "7": r.domains, "8": r.scale, "9": r.kit, "10": r.trace_stop, "11": r.interrupts, "12": r.convoy}
    wanted = [n.strip() for n in a.only.split(",") if n.strip()]
    unknown = [n for n in wanted if n not in steps]
    if unknown:
        ap.error(f"--only: no workload {', '.join(unknown)} (there are {', '.join(steps)})")
    chosen = {}
    for n in wanted:
        chosen.setdefault(steps[n], n)  # 2 and 3 are one step
    run_steps(chosen, r.t)

    def version(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True).stdout.split("\n")[0].strip()
        except OSError:
            return "not installed"

    usable = usable_cores()
    header = (f"kest-threads benchmark table: {os.cpu_count()} cores ({usable} usable), {platform.machine()}, "
              f"Linux {platform.release()}, load average {load_at_start:.1f} at the start, "
              f"{os.getloadavg()[0]:.1f} at the end\n"
              f"peers: {version([r.python, '--version']) if r.python else 'CPython not installed'}; "
              f"{version([r.ruby, '--version']) if r.ruby else 'Ruby not installed'}\n"
              "each figure: the median of interleaved runs (5 for workload 1, 3 for the others, one for preemption "
              "and fairness) or of Google Benchmark repetitions;\n"
              "ratio = this project / reference; for interleaved runs, the median of the ratios within a round")
    judged = r.t.print(header)
    print()
    if gbench.build_type != "?":
        print(f"Google Benchmark figures (2, 3, 5): the Debian library reports its own build type as "
              f"'{gbench.build_type}'; its banner is left out here. The timed loops are inlined from its header "
              f"into this project's Release code, so figure and reference pay the same harness cost.")
    beyond = Table.print_misses(judged)
    os.makedirs(r.bench, exist_ok=True)
    with open(os.path.join(r.bench, "results.json"), "w") as f:
        json.dump({"cores": os.cpu_count(), "usable_cores": usable_cores(),
                   "load_average": {"start": load_at_start, "end": os.getloadavg()[0]}, "rows": r.t.rows,
                   "raw": r.results}, f, indent=1, default=str)
    if a.check:
        if beyond:
            print(f"\nbench-check: {beyond} figures were not measured or miss their target by more than the noise allowance "
                  f"({ALLOWANCE})")
            return 1
        print("\nbench-check: every figure within its target or its noise allowance")
    return 0


if __name__ == "__main__":
    sys.exit(main())
