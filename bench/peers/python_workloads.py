"""The comparison workloads in CPython, for bench/table.py.

One run measures one case and prints one JSON object, in the same form as
bench_workloads:
  python3 python_workloads.py blocking --threads T --seconds S
  python3 python_workloads.py pingpong --seconds S
  python3 python_workloads.py create_join --seconds S
  python3 python_workloads.py preempt --samples N
  python3 python_workloads.py fairness --threads T --seconds S
  python3 python_workloads.py qpingpong --seconds S
  python3 python_workloads.py pipeline --items N [--producers P --consumers C --capacity K --kind fifo|priority]
  python3 python_workloads.py rlock --seconds S
  python3 python_workloads.py convoy --cpu K --io 0|1 --seconds S
"""
import json
import math
import os
import queue
import resource
import subprocess
import sys
import threading
import time

BATCH = 256  # calls between two updates of a thread's published count


def args():
    a = {}
    it = iter(sys.argv[2:])
    for k in it:
        a[k.lstrip("-")] = next(it)
    return a


def switches():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_nvcsw, u.ru_nivcsw


def window(counts, seconds):
    """Warm up, then what the workers did in `seconds` (ops, seconds, switches)."""
    time.sleep(0.1)
    n0, t0, s0 = sum(counts), time.perf_counter(), switches()
    time.sleep(seconds)
    n1, t1, s1 = sum(counts), time.perf_counter(), switches()
    return n1 - n0, t1 - t0, (s1[0] - s0[0], s1[1] - s0[1])


def blocking(a):
    threads, seconds = int(a["threads"]), float(a["seconds"])
    counts = [0] * threads
    stop = [False]

    def worker(i):
        fd = os.open("/dev/null", os.O_WRONLY)
        write, byte = os.write, b"x"
        while not stop[0]:
            for _ in range(BATCH):
                write(fd, byte)
            counts[i] += BATCH
        os.close(fd)

    ts = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    ops, secs, sw = window(counts, seconds)
    stop[0] = True
    for t in ts:
        t.join()
    return {"workload": "blocking", "impl": "python", "threads": threads, "calls_per_s": ops / secs,
            "calls_total": sum(counts), "voluntary_switches_per_call": sw[0] / ops,
            "involuntary_switches_per_call": sw[1] / ops}


def round_trips_per_s(trip, secs):
    """Runs trip() in batches of 64 for `secs` seconds; trips per second."""
    n, t0 = 0, time.perf_counter()
    limit = t0 + secs
    while True:
        for _ in range(64):
            trip()
        n += 64
        now = time.perf_counter()
        if now >= limit:
            return n / (now - t0)


def pingpong(a):
    seconds = float(a["seconds"])
    cond = threading.Condition()
    state = {"turn": 0, "stop": False}

    def partner():
        with cond:
            while True:
                while state["turn"] == 0 and not state["stop"]:
                    cond.wait()
                if state["stop"]:
                    return
                state["turn"] = 0
                cond.notify()

    t = threading.Thread(target=partner)
    t.start()

    def trip():
        with cond:
            state["turn"] = 1
            cond.notify()
            while state["turn"] == 1:
                cond.wait()

    round_trips_per_s(trip, 0.1)
    per_s = round_trips_per_s(trip, seconds)
    with cond:
        state["stop"] = True
        cond.notify()
    t.join()
    return {"workload": "pingpong", "impl": "python.Condition", "round_trips_per_s": per_s,
            "us_per_round_trip": 1e6 / per_s}


def create_join(a):
    seconds = float(a["seconds"])

    def nothing():
        pass

    def run(secs):
        n, t0 = 0, time.perf_counter()
        while time.perf_counter() - t0 < secs:
            for _ in range(16):
                t = threading.Thread(target=nothing)
                t.start()
                t.join()
            n += 16
        return (time.perf_counter() - t0) / n

    run(0.1)
    return {"workload": "create_join", "impl": "python", "us_per_op": run(seconds) * 1e6}


def spin(stop, counts=None, i=0):
    if counts is None:
        x = 0
        while not stop[0]:
            x += 1
    else:
        while not stop[0]:
            counts[i] += 1


def preempt(a):
    samples = int(a["samples"])
    stop = [False]
    cpu = threading.Thread(target=spin, args=(stop,))
    cpu.start()
    late = []
    for i in range(samples + 1):
        t0 = time.perf_counter()
        time.sleep(0.010)
        if i > 0:
            late.append((time.perf_counter() - t0) * 1e3 - 10.0)
    stop[0] = True
    cpu.join()
    late.sort()

    def pct(p):
        return late[min(len(late) - 1, math.ceil(p * len(late)) - 1)]

    return {"workload": "preempt", "impl": "python", "interval_ms": sys.getswitchinterval() * 1e3,
            "samples": len(late), "p50_ms": pct(0.5), "p99_ms": pct(0.99), "max_ms": late[-1]}


def fairness(a):
    threads, seconds = int(a["threads"]), float(a["seconds"])
    stop = [False]
    counts = [0] * threads
    ts = [threading.Thread(target=spin, args=(stop, counts, i)) for i in range(threads)]
    for t in ts:
        t.start()
    time.sleep(0.2)
    before = list(counts)
    time.sleep(seconds)
    after = list(counts)
    stop[0] = True
    for t in ts:
        t.join()
    work = [y - x for x, y in zip(before, after)]
    jain = sum(work) ** 2 / (threads * sum(x * x for x in work))
    return {"workload": "fairness", "impl": "python", "threads": threads, "jain": jain, "work": work}


def quantile(sorted_xs, p):
    return sorted_xs[min(len(sorted_xs) - 1, max(0, math.ceil(p * len(sorted_xs)) - 1))]


def convoy(a):
    """One thread writes 1 byte to a pipe in a loop beside K CPU-bound
    threads; `cat`, a process of its own, drains the pipe, so that the reader
    never needs the interpreter's lock. The return wait is the whole os.write
    call (the 1-byte write itself is about a microsecond of it): the
    interpreter gives no hook between the write's return and the lock."""
    cpu, io, seconds = int(a["cpu"]), a.get("io", "1") != "0", float(a["seconds"])
    stop, measuring = [False], [False]
    counts, calls, waits = [0] * max(cpu, 1), [0], []
    ts = [threading.Thread(target=spin, args=(stop, counts, i)) for i in range(cpu)]
    drain = None
    if io:
        drain = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        fd = drain.stdin.fileno()

        def writer():
            write, byte, clock = os.write, b"x", time.perf_counter_ns
            while not stop[0]:
                t0 = clock()
                write(fd, byte)
                t1 = clock()
                calls[0] += 1
                if measuring[0]:
                    waits.append(t1 - t0)

        ts.append(threading.Thread(target=writer))
    for t in ts:
        t.start()
    time.sleep(0.2)
    measuring[0] = True
    c0, n0, t0 = sum(counts), calls[0], time.perf_counter()
    time.sleep(seconds)
    c1, n1, t1 = sum(counts), calls[0], time.perf_counter()
    measuring[0] = False
    stop[0] = True
    for t in ts:
        t.join()
    if drain:
        drain.stdin.close()
        drain.wait()
    waits.sort()
    secs = t1 - t0
    return {"workload": "convoy", "impl": "python", "cpu_threads": cpu, "io": int(io),
            "interval_ms": sys.getswitchinterval() * 1e3,
            "io_calls_per_s": (n1 - n0) / secs if io else None,
            "wait_p50_us": quantile(waits, 0.5) / 1e3 if waits else None,
            "wait_p99_us": quantile(waits, 0.99) / 1e3 if waits else None, "wait_samples": len(waits),
            "cpu_ops_per_s": (c1 - c0) / secs if cpu else None}


def qpingpong(a):
    """Two threads pass a value back and forth through two queue.Queue."""
    seconds = float(a["seconds"])
    there, back = queue.Queue(), queue.Queue()

    def partner():
        while there.get() is not None:
            back.put(True)

    t = threading.Thread(target=partner)
    t.start()

    def trip():
        there.put(True)
        back.get()

    round_trips_per_s(trip, 0.1)
    per_s = round_trips_per_s(trip, seconds)
    there.put(None)
    t.join()
    return {"workload": "qpingpong", "impl": "python.queue.Queue", "round_trips_per_s": per_s,
            "us_per_round_trip": 1e6 / per_s}


def pipeline(a):
    """Producers and consumers through one bounded queue.Queue (or PriorityQueue,
    each producer's values cycling through 8 priorities), shut down at the end."""
    producers, consumers = int(a.get("producers", 4)), int(a.get("consumers", 4))
    per_producer = int(a.get("items", 200000)) // producers
    by_priority = a.get("kind", "fifo") == "priority"
    capacity = int(a.get("capacity", 64))
    q = queue.PriorityQueue(maxsize=capacity) if by_priority else queue.Queue(maxsize=capacity)
    done = object()

    def produce():
        put = q.put
        if by_priority:
            for i in range(per_producer):
                put((i % 8, i))
        else:
            for i in range(per_producer):
                put(i)

    def consume():
        get = q.get
        if by_priority:
            while get()[0] != 8:  # the end markers come after every value
                pass
        else:
            while get() is not done:
                pass

    t0 = time.perf_counter()
    cs = [threading.Thread(target=consume) for _ in range(consumers)]
    ps = [threading.Thread(target=produce) for _ in range(producers)]
    for t in cs + ps:
        t.start()
    for t in ps:
        t.join()
    for _ in cs:  # one end marker per consumer (queue.Queue.shutdown is 3.13 and later)
        q.put((8, 0) if by_priority else done)
    for t in cs:
        t.join()
    moved = per_producer * producers
    return {"workload": "pipeline", "impl": "python.queue.PriorityQueue" if by_priority else "python.queue.Queue",
            "items": moved, "items_per_s": moved / (time.perf_counter() - t0)}


def rlock(a):
    """An uncontended threading.RLock: acquire and release in one thread."""
    seconds = float(a["seconds"])
    lock = threading.RLock()
    acquire, release = lock.acquire, lock.release
    n, t0 = 0, time.perf_counter()
    while True:
        for _ in range(1000):
            acquire()
            release()
        n += 1000
        t = time.perf_counter()
        if t - t0 >= seconds:
            break
    return {"workload": "rlock", "impl": "python.threading.RLock", "ns_per_lock_unlock": (t - t0) * 1e9 / n}


def main():
    what = sys.argv[1]
    fn = {"blocking": blocking, "pingpong": pingpong, "create_join": create_join, "preempt": preempt,
          "fairness": fairness, "qpingpong": qpingpong, "pipeline": pipeline, "rlock": rlock, "convoy": convoy}[what]
    print(json.dumps(fn(args())), flush=True)


if __name__ == "__main__":
    main()
