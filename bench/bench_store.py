"""Storing harvests: 10,000 records with their figures, in a store and as JSON Lines.

The same 10,000 records (as the class's readers make them) are written:
  - as JSON Lines: write_records(records, path, "ndjson") (encode, write, fsync, rename);
  - to a new SQLite store: one run, readings of 25 records, each reading one
    transaction that writes its posts and their figures rows (add_reading);
  - to a new PostgreSQL store the same way, on a throw-away server on a Unix
    socket (tests/postgres_server.py), when the server binaries are here.
Each is timed from nothing to everything committed (store: open, start_run,
the readings, end_run, close), best of several, the file and the store taken
in turn, each run starting with no earlier run's writing still pending. Target: SQLite at most 3
times JSON Lines. PostgreSQL is reported beside it, without a target.

    cd /tmp && PYTHONPATH=<stage> python <checkout>/bench/bench_store.py [--repeats N]
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))  # the story factory and the throw-away server
sys.path.insert(0, str(Path(__file__).resolve().parent))

import postgres_server  # noqa: E402
import tarnwick.harvest as harvest  # noqa: E402
from bench_command import make_records  # noqa: E402

TARGET_RATIO = 3.0
N = 10_000
READING = 25  # records a reading brings, about what a few scrolls give


def store_all(target, records):
    with harvest.open_store(target) as store:
        run = store.start_run(["https://www.facebook.com/somepage"], {"posts": 0})
        for at in range(0, len(records), READING):
            store.add_reading(run, "https://www.facebook.com/somepage", records[at:at + READING])
        store.end_run(run, 0)


def best_of(repeats, contenders):
    """The best time of each (prepare, fn) over the repeats, taken in turn so
    that every contender meets the same disk; each timed run starts with the
    previous runs' files gone and their writing finished (os.sync), so that
    one run's writeback is never timed in the next."""
    times = [[] for _ in contenders]
    for _ in range(repeats):
        for mine, (prepare, fn, remove) in zip(times, contenders):
            arg = prepare()
            os.sync()
            start = time.perf_counter()
            fn(arg)
            mine.append(time.perf_counter() - start)
            remove(arg)
    return [min(mine) for mine in times]


def remove_file(path):
    for leftover in (path, path + "-wal", path + "-shm"):
        if os.path.exists(leftover):
            os.remove(leftover)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    records = make_records(N)
    with tempfile.TemporaryDirectory() as folder:
        counter = iter(range(10**6))

        def fresh_path(suffix):
            return lambda: os.path.join(folder, f"{next(counter)}.{suffix}")

        lines, sqlite = best_of(args.repeats, [
            (fresh_path("ndjson"), lambda p: harvest.write_records(records, p, "ndjson"), remove_file),
            (fresh_path("db"), lambda p: store_all(p, records), remove_file),
        ])
        print(f"{N:,} records with their figures, readings of {READING}:")
        print(f"  JSON Lines (write_records)   {lines * 1000:8.1f} ms")
        ratio = sqlite / lines
        print(f"  SQLite store                 {sqlite * 1000:8.1f} ms  ({ratio:.2f}x JSON Lines; "
              f"target <= {TARGET_RATIO}x: {'ok' if ratio <= TARGET_RATIO else 'OVER'})")
        if not (postgres_server.BIN / "initdb").exists():
            print("  PostgreSQL store             (no server binaries here)")
            return
        with postgres_server.PostgresServer() as server:
            postgres, = best_of(args.repeats, [(server.new_database, lambda t: store_all(t, records), lambda t: None)])
        print(f"  PostgreSQL store             {postgres * 1000:8.1f} ms  ({postgres / lines:.2f}x JSON Lines; "
              "a local server on a Unix socket, fsync off)")


if __name__ == "__main__":
    main()
