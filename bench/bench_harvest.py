"""A long harvest: 1,000 posts from the local site, every pause a hundredth.

tarnwick.harvest.harvest_page in this process against the local TLS test site
(tests/local_site.py: a long timeline under two pinned posts, the newest
stories prefetched in the page's document, answers in varied shapes, resent
stories), through a real headless Chromium; the `time` of both modules sleeps
a hundredth of every pause. Reported:

- wall time of the harvest (the browser's start apart) and its scrolls;
- per reading of the log (a "round"; the harvest reads it every two scrolls),
  the harvest's own work: the round's time minus its waits on the browser
  (reading the log, fetching bodies), split into the decode of the bodies
  (JSON, prefetched blocks) and the rest (log events, parse, de-duplication).
  Wall time is shown, but the targets are checked on the thread's processor
  time, which other processes on a shared machine do not inflate (the
  interpreter's garbage collection, run by our allocations, is in both).
  Target: at most 5 ms beyond the decode in every round, and no growth: the
  first and last quarters of the rounds side by side, per round and per post;
- the peak of memory the interpreter allocated during a second, traced run
  (tracemalloc), against the records it holds plus the bodies of its largest
  round. Target: at most 3 times that.

    cd /tmp && PYTHONPATH=<stage> python <checkout>/bench/bench_harvest.py [--posts N] [--scale S]
"""
import argparse
import multiprocessing
import statistics
import sys
import tempfile
import time as real_time
import tracemalloc
import types
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))  # the test site and its story factory

import tarnwick.gleanwork as gleanwork  # noqa: E402
import tarnwick.harvest as harvest  # noqa: E402
import local_site  # noqa: E402

PAGE = "https://www.facebook.com/somepage"
TARGET_OWN_MS = 5.0
TARGET_MEMORY_RATIO = 3.0


def shortened_time(scale):
    fast = types.ModuleType("time")
    fast.__dict__.update({k: v for k, v in vars(real_time).items() if not k.startswith("__")})
    fast.sleep = lambda seconds: real_time.sleep(seconds * scale)
    return fast


def deep_size(value, seen=None):
    """Bytes of a value and everything it holds, each object once."""
    seen = set() if seen is None else seen
    if id(value) in seen:
        return 0
    seen.add(id(value))
    size = sys.getsizeof(value)
    if isinstance(value, dict):
        size += sum(deep_size(k, seen) + deep_size(v, seen) for k, v in value.items())
    elif isinstance(value, (list, tuple)):
        size += sum(deep_size(v, seen) for v in value)
    return size


def serve(folder, stories, ready, done):
    """The site, in a process of its own: its answers (which it keeps) and its
    work are then neither in this process's memory nor under its lock."""
    running = local_site.RunningSite(local_site.make_certificate(Path(folder)))
    site = running.site
    site.use_timeline(stories)
    site.prefetch, site.varied_shapes, site.repeat_every = 5, True, 4
    ready.put(site.port)
    done.wait()
    running.stop()


def harvest_once(flags, posts, traced):
    driver = harvest.build_driver(chrome_args=flags)
    progress = []
    try:
        if traced:
            tracemalloc.start()
            base = tracemalloc.get_traced_memory()[0]
        start = real_time.perf_counter()
        records, reason = harvest.harvest_page(driver, PAGE, posts=posts, max_scrolls=10_000,
                                               progress=lambda *a: progress.append(a))
        wall = real_time.perf_counter() - start
        peak = None
        if traced:
            peak = tracemalloc.get_traced_memory()[1] - base
            tracemalloc.stop()
    finally:
        driver.quit()
    rounds = harvest._round_stats()
    return records, reason, wall, progress[-1][3], rounds, peak


class Round:
    """One reading of the log, from harvest._round_stats(): times in ms."""

    def __init__(self, row):
        wall, cpu = row[0:4], row[4:8]
        self.chars, self.posts = row[8], row[9]
        # The harvest's own work: the reading less its waits on the browser.
        self.own_wall = (wall[0] - wall[1]) / 1e6
        self.own_cpu = (cpu[0] - cpu[1]) / 1e6
        self.decode_wall, self.decode_cpu = wall[2] / 1e6, cpu[2] / 1e6
        self.parse_wall = wall[3] / 1e6
        self.beyond_wall = self.own_wall - self.decode_wall
        self.beyond_cpu = self.own_cpu - self.decode_cpu


def quarter(rounds):
    """Mean own work beyond the decode (processor time): ms a round, µs a post."""
    beyond = [r.beyond_cpu for r in rounds]
    return statistics.mean(beyond), sum(beyond) * 1000 / max(sum(r.posts for r in rounds), 1)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--posts", type=int, default=1000)
    parser.add_argument("--scale", type=float, default=0.01, help="pauses times this (default 0.01)")
    options = parser.parse_args()

    fast = shortened_time(options.scale)
    gleanwork.time = fast
    harvest.time = fast
    context = multiprocessing.get_context("spawn")
    ready, done = context.Queue(), context.Event()
    with tempfile.TemporaryDirectory() as folder:
        server = context.Process(target=serve, args=(folder, options.posts + 200, ready, done), daemon=True)
        server.start()
        try:
            site = local_site.TestSite()  # for its browser flags
            site.port = ready.get(timeout=60)
            harvest.webdriver = local_site.LocalWebdriver(site)
            flags = site.chrome_flags()
            records, reason, wall, scrolls, rounds, _ = harvest_once(flags, options.posts, traced=False)
            traced_records, _, _, _, traced_rounds, peak = harvest_once(flags, options.posts, traced=True)
        finally:
            done.set()
            server.join(timeout=10)

    assert len(records) == options.posts == len({r["post_id"] for r in records}), (len(records), reason)
    print(f"harvest of {len(records)} posts ({reason}): {wall:.1f} s wall, {scrolls} scrolls, "
          f"{len(rounds)} readings of the log, pauses x{options.scale}")

    rounds = [Round(row) for row in rounds]
    mean = lambda attribute: statistics.mean(getattr(r, attribute) for r in rounds)  # noqa: E731
    print(f"own work a round, wall time: mean {mean('own_wall'):.2f} ms (decode {mean('decode_wall'):.2f}, "
          f"parse {mean('parse_wall'):.2f}); beyond the decode: median "
          f"{percentile([r.beyond_wall for r in rounds], 0.5):.2f}, 95th percentile "
          f"{percentile([r.beyond_wall for r in rounds], 0.95):.2f}, max {max(r.beyond_wall for r in rounds):.2f} ms")
    worst = max(r.beyond_cpu for r in rounds)
    print(f"own work a round, processor time: mean {mean('own_cpu'):.2f} ms (decode {mean('decode_cpu'):.2f}); "
          f"beyond the decode: mean {mean('beyond_cpu'):.2f}, max {worst:.2f} ms (target {TARGET_OWN_MS:.0f} ms)")
    # The document's reading and the last (which fetches what is still
    # pending) are not rounds of scrolling; the quarters leave them out.
    middle = rounds[1:-1]
    q = max(len(middle) // 4, 1)
    first_round, first_post = quarter(middle[:q])
    last_round, last_post = quarter(middle[-q:])
    print(f"beyond the decode, first quarter: {first_round:.2f} ms a round, {first_post:.0f} µs a post; "
          f"last quarter: {last_round:.2f} ms a round, {last_post:.0f} µs a post")

    held = deep_size(traced_records)
    bodies = max(row[8] for row in traced_rounds)  # characters, ASCII: a byte each
    allowed = TARGET_MEMORY_RATIO * (held + bodies)
    print(f"peak memory of the harvest: {peak / 1e6:.1f} MB; records held {held / 1e6:.1f} MB, "
          f"largest round's bodies {bodies / 1e6:.2f} MB: {peak / (held + bodies):.2f} times "
          f"(target {TARGET_MEMORY_RATIO:.0f})")

    missed = []
    if worst > TARGET_OWN_MS:
        missed.append("own work a round")
    if last_round > 1.5 * first_round + 0.5:
        missed.append("no growth a round")
    if peak > allowed:
        missed.append("peak memory")
    print("targets met" if not missed else "targets missed: " + ", ".join(missed))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
