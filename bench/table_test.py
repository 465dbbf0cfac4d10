"""Tests of the benchmark table's judging and its resilience (bench/table.py):
a reference of 0, a missing peer, a failed run or a broken workload must
each leave a row that says why, and the table must go on.

  python3 bench/table_test.py
"""
import contextlib
import io
import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import table  # noqa: E402


def row(ours, ref=None, ref_name="a reference", target=None, kind="ratio", skipped=None, ratio=None):
    t = table.Table()
    t.add("w", "f", ours, "", ref_name if ref_name else None, ref, target, kind=kind, skipped=skipped, ratio=ratio)
    return t.rows[0]


def quietly(fn, *args):
    """Runs fn(*args) with its output captured; (result, printed text)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
        got = fn(*args)
    return got, out.getvalue()


class Judging(unittest.TestCase):
    # (case, row, result text starts with, ratio shown, verdict)
    CASES = [
        ("reference of 0, no target", row(0.02, 0), "no ratio: the reference is 0", None, None),
        ("reference of 0 under a target", row(0.02, 0, target=("<=", 1.0)), "no ratio: the reference is 0",
         None, "unjudged"),
        ("both 0 under a target", row(0, 0, target=(">=", 1.0)), "no ratio: both are 0", None, "unjudged"),
        ("a paired ratio stands though the medians' reference is 0",
         row(5.0, 0, target=("<=", 1.0), ratio=0.8), "met", 0.8, "met"),
        ("a paired ratio of 0 is a ratio, not a missing one",
         row(0.0, 4.0, target=(">=", 0.9), ratio=0.0), "MISSED", 0.0, "beyond"),
        ("peer not installed", row(None, None, target=(">", 1.0), skipped="ruby not installed"),
         "skipped: ruby not installed", None, None),
        ("the reference's run failed", row(3.0, None, target=(">=", 1.0)), "NOT MEASURED (the reference", None,
         "unmeasured"),
        ("our run failed", row(None, 3.0, target=(">=", 1.0)), "NOT MEASURED", None, "unmeasured"),
        ("our run printed NaN", row(math.nan, 3.0), "NOT MEASURED", None, "unmeasured"),
        ("the reference printed infinity", row(1.0, math.inf), "NOT MEASURED (the reference", None, "unmeasured"),
        ("no target: shown, not judged", row(2.0, 4.0), "-", 0.5, None),
        ("within the allowance", row(0.85, 1.0, target=(">=", 0.9)), "MISSED", 0.85, "missed"),
        ("beyond the allowance", row(0.8, 1.0, target=(">=", 0.9)), "MISSED", 0.8, "beyond"),
        ("upper bound beyond", row(1.7, 1.0, target=("<=", 1.5)), "MISSED", 1.7, "beyond"),
        ("absolute target met", row(5.2, ref_name=None, target=("<=", 5.5), kind="absolute"), "met", 5.2, "met"),
        ("Jain within 0.01", row(0.985, ref_name=None, target=(">=", 0.99), kind="jain"), "MISSED", 0.985,
         "missed"),
    ]

    def test_each_case(self):
        for case, r, text, x, verdict in self.CASES:
            with self.subTest(case):
                got_text, got_x, got_verdict = table.Table.judge(r)
                self.assertTrue(got_text.startswith(text), got_text)
                if x is None:
                    self.assertIsNone(got_x)
                else:
                    self.assertAlmostEqual(got_x, x)
                self.assertEqual(got_verdict, verdict)

    def test_the_whole_table_prints_and_counts_only_real_failures(self):
        t = table.Table()
        t.rows = [r for _, r, _, _, _ in self.CASES]
        judged, text = quietly(t.print, "header")
        self.assertEqual(len(judged), len(self.CASES))
        self.assertEqual(text.count("no ratio:"), 3)
        failing, summary = quietly(table.Table.print_misses, judged)
        # Beyond the allowance (3) and not measured (4) fail --check; a
        # reference of 0 is listed but fails nothing.
        self.assertEqual(failing, 7)
        self.assertIn("2 targets cannot be judged, their reference being 0", summary)


class Resilience(unittest.TestCase):
    def test_a_failing_workload_leaves_a_row_and_the_next_runs(self):
        t = table.Table()
        ran = []

        def broken():
            ran.append("broken")
            return {}["missing key"]

        def fine():
            ran.append("fine")
            t.add("3 fine", "figure", 1.0, "ns")

        _, err = quietly(table.run_steps, {broken: "2", fine: "3"}, t)
        self.assertEqual(ran, ["broken", "fine"])
        self.assertEqual([r["workload"] for r in t.rows], ["2 (failed)", "3 fine"])
        self.assertIn("KeyError", t.rows[0]["note"])
        self.assertEqual(table.Table.judge(t.rows[0])[2], "unmeasured")
        self.assertIn("Traceback", err)

    def test_run_json_survives_what_a_run_can_print(self):
        py = sys.executable
        cases = [
            ("a JSON line after other output", [py, "-c", "print('x'); print('{\"a\": 1}')"], {"a": 1}),
            ("a printf of inf, not JSON", [py, "-c", "print('{\"a\": inf}')"], None),
            ("no JSON line, failing", [py, "-c", "import sys; sys.exit(3)"], None),
            ("no such program", ["/nonexistent/bench_workloads"], None),
        ]
        for case, cmd, want in cases:
            with self.subTest(case):
                got, _ = quietly(table.run_json, cmd)
                self.assertEqual(got, want)

    def test_medians_and_paired_ratios_skip_unusable_runs(self):
        runs = [{"k": 2.0}, None, {"k": None}, {"k": math.nan}, {}, {"k": 4.0}]
        self.assertEqual(table.median_of(runs, "k"), 3.0)
        self.assertIsNone(table.median_of([None, {"k": None}], "k"))
        ours = [{"k": 2.0}, {"k": 3.0}, {"k": 1.0}]
        refs = [{"k": 0}, {"k": 1.5}, None]
        self.assertEqual(table.paired_ratio(ours, refs, "k"), 2.0)
        self.assertIsNone(table.paired_ratio(ours, [{"k": 0}] * 3, "k"))

    def test_a_missing_benchmark_binary_gives_no_figures(self):
        (ns, _), _ = quietly(table.gbench, "/nonexistent/bench_threads")
        self.assertEqual(ns, {})


if __name__ == "__main__":
    unittest.main()
