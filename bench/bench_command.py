"""The tarnwick command's own costs: its start, and writing records.

Start: a child process runs what the console script runs (`import re, sys`,
`from tarnwick.harvest import main`, main(argv)) for a scrape, until the
browser is asked to start: the harvest module's `webdriver` is a double whose
first use ends the process. That is the interpreter, the imports and the
argument parsing, the session look-up, and the progress set-up. It is compared
with `python -c pass` in the same run (median of several). Target: at most
0.3 s more.

Writing: 10,000 records as csv and as ndjson (encode_records, and
write_records to a file: encode, write, fsync, rename) against json.dumps of
the same list. Target: at most 1.5 times json.dumps.

    cd /tmp && PYTHONPATH=<stage> python <checkout>/bench/bench_command.py [--runs N]
"""
import argparse
import copy
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))  # the story factory

import graphql_factory  # noqa: E402
import tarnwick.gleanwork as gleanwork  # noqa: E402
import tarnwick.harvest as harvest  # noqa: E402

TARGET_START = 0.3
TARGET_WRITE_RATIO = 1.5

UNTIL_BROWSER = r"""
import re, sys, os
from tarnwick.harvest import main
import tarnwick.harvest as harvest

class AskedToStart:
    def __getattr__(self, name):
        os._exit(0)

harvest.webdriver = AskedToStart()
sys.exit(main(["scrape", "https://www.facebook.com/somepage", "--posts", "100", "--format", "csv", "--quiet"]))
"""


def wall(argv, env):
    start = time.perf_counter()
    subprocess.run(argv, env=env, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def bench_start(runs):
    env = dict(os.environ)
    env.pop("TARNWICK_EMAIL", None)
    env.pop("TARNWICK_PASSWORD", None)
    with tempfile.TemporaryDirectory() as config:
        env["XDG_CONFIG_HOME"] = config
        bare, command = [], []
        for _ in range(runs):  # interleaved, so both see the same machine
            bare.append(wall([sys.executable, "-c", "pass"], env))
            command.append(wall([sys.executable, "-c", UNTIL_BROWSER], env))
    bare_median, command_median = statistics.median(bare), statistics.median(command)
    overhead = command_median - bare_median
    print(f"start until the browser is asked for: {command_median * 1000:7.1f} ms  "
          f"(python -c pass {bare_median * 1000:.1f} ms; median of {runs})")
    print(f"  the command's own start:            {overhead * 1000:7.1f} ms  "
          f"target <= {TARGET_START * 1000:.0f} ms  {'ok' if overhead <= TARGET_START else 'OVER'}")


def make_records(n):
    """n records as the class's readers make them, from generated answers."""
    base = gleanwork.FacebookScraper("", "").parse_graphql_manually(graphql_factory.make_capture(500, seed=5))
    records = []
    while len(records) < n:
        for record in base:
            clone = copy.deepcopy(record)
            clone["post_id"] = clone["shortcode"] = f"{len(records):016d}"
            records.append(clone)
            if len(records) == n:
                break
    return records


def best_of(repeats, fn):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def bench_write(n=10_000, repeats=7):
    records = make_records(n)
    baseline = best_of(repeats, lambda: json.dumps(records))
    size = len(json.dumps(records).encode())
    print(f"\n{n:,} records ({size / 1e6:.1f} MB as json.dumps): json.dumps {baseline * 1000:.1f} ms")
    with tempfile.TemporaryDirectory() as folder:
        for format in ("ndjson", "csv", "json"):
            encode = best_of(repeats, lambda: harvest.encode_records(records, format))
            path = os.path.join(folder, "posts." + format)
            write = best_of(repeats, lambda: harvest.write_records(records, path, format))
            ratio = write / baseline
            verdict = ("ok" if ratio <= TARGET_WRITE_RATIO else "OVER") if format != "json" else "(indented, as the class)"
            print(f"  {format:6}  encode {encode * 1000:7.1f} ms ({encode / baseline:4.2f}x)   "
                  f"write_records {write * 1000:7.1f} ms ({ratio:4.2f}x)  {verdict}")
    print(f"  target for csv and ndjson: write_records <= {TARGET_WRITE_RATIO}x json.dumps")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    bench_start(args.runs)
    bench_write()


if __name__ == "__main__":
    main()
