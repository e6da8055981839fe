"""The overhead of one whole scrape: wall time minus the pauses the code asks for.

One call of tarnwick.simple.scrape_facebook_posts for 10 posts against the
local TLS test site (tests/local_site.py) through a real headless Chromium and
Selenium, with every wait at its written length and the interpreter's random
generator seeded. The module-level `time` of tarnwick.gleanwork is replaced by
a double that really sleeps and records each pause; the pointer's rest inside
the sign-in click (an ActionChains pause, run by the browser) is recorded too.
What remains of the wall time is the overhead: starting and quitting the
browser, page loads, typing and scrolling round trips, capture, parsing and
saving. Each step's share is shown beside it.

    cd /tmp && PYTHONPATH=<stage> python <checkout>/bench/bench_scrape.py [--seed N] [--posts N]
"""
import argparse
import os
import random
import sys
import tempfile
import time as real_time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))  # the test site and its story factory

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402

import tarnwick.gleanwork as gleanwork  # noqa: E402
import tarnwick.simple as simple  # noqa: E402
import local_site  # noqa: E402

TARGET_OVERHEAD = 3.0


class Ledger:
    """Pauses asked for, in seconds, in order."""

    def __init__(self):
        self.pauses = []

    @property
    def total(self):
        return sum(self.pauses)


class RecordingTime:
    """gleanwork's `time`: sleeps every pause in full and records it."""

    def __init__(self, ledger):
        self.ledger = ledger

    def sleep(self, seconds):
        self.ledger.pauses.append(seconds)
        real_time.sleep(seconds)

    def __getattr__(self, name):
        return getattr(real_time, name)


def recording_action_chains(ledger):
    class RecordingActionChains(ActionChains):
        def pause(self, seconds):
            ledger.pauses.append(seconds)
            return super().pause(seconds)

    return RecordingActionChains


class Steps:
    """Wall time and pauses per step, each step counted once however deeply nested."""

    def __init__(self, ledger):
        self.ledger = ledger
        self.rows = {}

    def timed(self, name, fn, *args, **kwargs):
        pauses_before = self.ledger.total
        start = real_time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            wall = real_time.perf_counter() - start
            row = self.rows.setdefault(name, [0, 0.0, 0.0])
            row[0] += 1
            row[1] += wall
            row[2] += self.ledger.total - pauses_before


def timed_scraper_class(steps):
    base = gleanwork.FacebookScraper

    class Timed(base):
        pass

    for name in ("initialize_driver", "login", "simulate_human_typing", "navigate_to_profile",
                 "scrape_posts_graphql", "slow_scroll", "capture_graphql_responses", "parse_graphql_manually",
                 "save_graphql_organized", "close"):
        method = getattr(base, name)
        setattr(Timed, name, lambda self, *a, _m=method, _n=name, **k: steps.timed(_n, _m, self, *a, **k))
    return Timed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--posts", type=int, default=10)
    parser.add_argument("--plain", action="store_true", help="no per-step timing wrappers")
    options = parser.parse_args()
    os.environ.setdefault("SE_OFFLINE", "true")

    with tempfile.TemporaryDirectory() as folder:
        running = local_site.RunningSite(local_site.make_certificate(Path(folder)))
        site = running.site
        site.stories = local_site.make_stories(3 * (options.posts + 4))
        site.page_size = 3
        ledger = Ledger()
        gleanwork.time = RecordingTime(ledger)
        gleanwork.ActionChains = recording_action_chains(ledger)
        gleanwork.webdriver = local_site.LocalWebdriver(site)
        steps = Steps(ledger)
        if not options.plain:
            simple.FacebookScraper = timed_scraper_class(steps)
        work = Path(folder) / "work"
        work.mkdir()
        os.chdir(work)
        random.seed(options.seed)
        start = real_time.perf_counter()
        posts = simple.scrape_facebook_posts("bench@example.com", "bench-password",
                                             "https://www.facebook.com/benchpage", options.posts, "posts.json")
        wall = real_time.perf_counter() - start
        os.chdir("/")
        running.stop()

    overhead = wall - ledger.total
    print(f"posts returned      {len(posts)}")
    print(f"wall time           {wall:8.3f} s")
    print(f"pauses asked for    {ledger.total:8.3f} s  ({len(ledger.pauses)} pauses)")
    print(f"overhead            {overhead:8.3f} s  (target <= {TARGET_OVERHEAD:.1f} s: "
          f"{'met' if overhead <= TARGET_OVERHEAD else 'MISSED'})")
    if steps.rows:
        print()
        print(f"{'step (inclusive of the steps it calls)':40} {'calls':>5} {'wall s':>8} {'pauses s':>9} {'overhead s':>10}")
        for name, (calls, step_wall, pauses) in sorted(steps.rows.items(), key=lambda kv: -(kv[1][1] - kv[1][2])):
            print(f"{name:40} {calls:5d} {step_wall:8.3f} {pauses:9.3f} {step_wall - pauses:10.3f}")


if __name__ == "__main__":
    main()
