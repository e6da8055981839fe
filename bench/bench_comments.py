"""Comments: 20 post pages of 50 comments each gathered from the local site.

tarnwick.harvest.scrape_comments in this process against the local TLS test
site (tests/local_site.py, in a process of its own: post pages with their
first comments prefetched, "View more comments" answers of ten comments each
starting with a partial copy of the one before), through a real headless
Chromium, every pause as written unless --scale says otherwise. Reported:

- per click, the gatherer's own work beyond the JSON decode: the click's cycle
  (finding the control, the click, waiting for and reading the answer) less
  its waits on the browser and its decoding of the answer, in the thread's
  processor time, which other processes on a shared machine do not inflate.
  Target: under 2 ms;
- the wall time of the whole gathering beyond the mandated pauses, against
  those pauses: each click's rest of random.uniform(1, 2) seconds and the
  pointer's travel onto the control (Selenium's ActionChains moves it in 250
  ms, as in the class's click), and each page's wait after it opens. Target:
  under 5%.

With --trace, where each post's wall time went besides: every WebDriver command
by kind (the click's, less its mandated rest and travel), the page's opening
wait, the gatherer's own sleeps, and the rest (its own work and Selenium's).

    cd /tmp && PYTHONPATH=<stage> python <checkout>/bench/bench_comments.py [--posts 20] [--comments 50] [--scale 1] [--trace]
"""
import argparse
import multiprocessing
import random
import statistics
import sys
import tempfile
import time as real_time
import types
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))  # the test site and its comment factory

import graphql_factory  # noqa: E402
import tarnwick.gleanwork as gleanwork  # noqa: E402
import tarnwick.harvest as harvest  # noqa: E402
import local_site  # noqa: E402
from selenium.webdriver.common.actions.pointer_input import PointerInput  # noqa: E402
from selenium.webdriver.remote.command import Command  # noqa: E402

TARGET_OWN_MS = 2.0
TARGET_BEYOND = 0.05


def serve(folder, posts, comments, ready, done):
    running = local_site.RunningSite(local_site.make_certificate(Path(folder)))
    site = running.site
    site.use_timeline(posts, pinned=0)
    for k, story in enumerate(site.stories):
        site.use_comments(story, comments, seed=k, replies=[0])
    ready.put((site.port, [(site.post_url(s), local_site.story_post_id(s)) for s in site.stories]))
    done.wait()
    running.stop()


class Trace:
    """Where each post's wall time goes: every WebDriver command timed by its
    kind, and the gatherer's own sleeps, one row a post."""

    def __init__(self, driver, pauses):
        self.pauses, self.rows, self.row = pauses, [], None
        self.own_time = 0.0  # the trace's own questions to the page, left out of every wall time
        execute = driver.execute

        def timed(command, params=None):
            start = real_time.perf_counter()
            try:
                return execute(command, params)
            finally:
                self.add(self.kind(command, params), real_time.perf_counter() - start)
                if command == Command.GET:
                    self.page_timing(execute)

        driver.execute = timed
        sleep = real_time.sleep
        own = types.ModuleType("time")
        own.__dict__.update({k: v for k, v in vars(real_time).items() if not k.startswith("__")})

        def own_sleep(seconds):
            start = real_time.perf_counter()
            sleep(seconds)
            self.add("own sleeps", real_time.perf_counter() - start)

        own.sleep = own_sleep
        harvest.time = own

    def page_timing(self, execute):
        """The page's own account of its loading (ms from the navigation's
        start to its response's end and to its load event), asked outside the
        time of the post."""
        start = real_time.perf_counter()
        entry = execute(Command.W3C_EXECUTE_SCRIPT, {"script": "const e = performance.getEntriesByType('navigation')[0];"
                                             "return [e.responseEnd, e.loadEventEnd]", "args": []})["value"]
        self.began += real_time.perf_counter() - start
        self.own_time += real_time.perf_counter() - start
        self.add("(page: response end)", entry[0] / 1000, 0)
        self.add("(page: load event end)", entry[1] / 1000, 0)

    def kind(self, command, params):
        if command == "executeCdpCommand":  # the Chrome driver's own command
            return "cdp " + (params or {}).get("cmd", "?")
        if command == Command.W3C_ACTIONS:
            # Less what the click must take: its rest (the last drawn) and the pointer's travel.
            travel = PointerInput.DEFAULT_MOVE_DURATION / 1000
            self.add("click", -(self.pauses.last + travel), 0)
            self.add("travel", travel, 0)
            return "click"
        return command

    def add(self, kind, seconds, calls=1):
        if self.row is not None:
            self.row[kind] = self.row.get(kind, 0.0) + seconds
            self.row["#" + kind] = self.row.get("#" + kind, 0) + calls

    def start(self):
        self.row, self.pauses_before = {}, self.pauses.total
        self.began = real_time.perf_counter()

    def stop(self):
        self.row["wall"] = real_time.perf_counter() - self.began
        self.row["opening wait"] = self.pauses.total - self.pauses_before - self.row.get("rests", 0.0)
        self.rows.append(self.row)
        self.row = None

    def report(self):
        mandated = ("opening wait", "rests", "travel")
        kinds = sorted({k for row in self.rows for k in row if k[0] not in "#("} - {"wall", *mandated})
        print("a post, mean seconds (n = %d):" % len(self.rows))
        mean = lambda k: statistics.mean(row.get(k, 0.0) for row in self.rows)
        print(f"  wall {mean('wall'):.3f}; mandated: opening wait {mean('opening wait'):.3f}, "
              f"rests {mean('rests'):.3f}, the pointer's travel {mean('travel'):.3f}")
        accounted = sum(mean(k) for k in mandated)
        print(f"  beyond them {mean('wall') - accounted:.4f}, of which (seconds, calls):")
        for k in kinds:
            print(f"  {k:<28} {mean(k):.4f} {mean('#' + k):5.1f}")
            accounted += mean(k)
        print(f"  {'the rest':<28} {mean('wall') - accounted:.4f}")
        for k in sorted({k for row in self.rows for k in row if k[0] == "("}):
            print(f"  {k:<28} {mean(k):.4f}")


class Pauses:
    """The mandated pauses, each as drawn (times the scale): the rest of every
    click (harvest's random.uniform) and every sleep of gleanwork's page opening."""

    def __init__(self, scale):
        self.scale, self.total, self.last = scale, 0.0, 0.0
        self.trace = None
        self.random = types.SimpleNamespace(uniform=self.uniform, choice=random.choice)
        self.time = types.ModuleType("time")
        self.time.__dict__.update({k: v for k, v in vars(real_time).items() if not k.startswith("__")})
        self.time.sleep = self.sleep

    def uniform(self, a, b):
        seconds = random.uniform(a, b) * self.scale
        self.total += seconds
        self.last = seconds
        if self.trace:
            self.trace.add("rests", seconds, 0)
        return seconds

    def sleep(self, seconds):
        seconds *= self.scale
        self.total += seconds
        real_time.sleep(seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--posts", type=int, default=20)
    parser.add_argument("--comments", type=int, default=50)
    parser.add_argument("--scale", type=float, default=1.0, help="pauses times this (default 1: as written)")
    parser.add_argument("--trace", action="store_true", help="where each post's wall time goes")
    options = parser.parse_args()

    pauses = Pauses(options.scale)
    gleanwork.time = pauses.time      # the page's opening waits: mandated
    harvest.random = pauses.random    # each click's rest: mandated
    context = multiprocessing.get_context("spawn")
    ready, done = context.Queue(), context.Event()
    with tempfile.TemporaryDirectory() as folder:
        server = context.Process(target=serve, args=(folder, options.posts, options.comments, ready, done),
                                 daemon=True)
        server.start()
        try:
            site = local_site.TestSite()  # for its browser flags
            site.port, posts = ready.get(timeout=60)
            harvest.webdriver = local_site.LocalWebdriver(site)
            driver = harvest.build_driver(chrome_args=site.chrome_flags())
            trace = pauses.trace = Trace(driver, pauses) if options.trace else None
            try:
                harvest._comment_stats()
                gathered = 0
                start = real_time.perf_counter()
                for url, post_id in posts:
                    if trace:
                        trace.start()
                    records, reason = harvest.scrape_comments(driver, url, post_id=post_id)
                    if trace:
                        trace.stop()
                    assert len(records) == options.comments, (len(records), reason)
                    gathered += len(records)
                wall = real_time.perf_counter() - start - (trace.own_time if trace else 0.0)
            finally:
                driver.quit()
        finally:
            done.set()
            server.join(timeout=10)
    clicks = harvest._comment_stats()

    travel = len(clicks) * PointerInput.DEFAULT_MOVE_DURATION / 1000
    pauses.total += travel
    beyond = wall - pauses.total
    print(f"{gathered} comments of {len(posts)} posts, {len(clicks)} clicks: {wall:.1f} s wall, "
          f"{pauses.total:.1f} s of mandated pauses (x{options.scale}; the pointer's travel {travel:.1f} s); beyond them {beyond:.2f} s, "
          f"{100 * beyond / pauses.total:.1f}% (target under {100 * TARGET_BEYOND:.0f}%)")
    own_cpu = [(row[1] - row[3] - row[5]) / 1e6 for row in clicks]
    own_wall = [(row[0] - row[2] - row[4] - row[6]) / 1e6 for row in clicks]
    browser = [row[2] / 1e6 for row in clicks]
    waits = [row[6] / 1e6 for row in clicks]
    decode = [row[5] / 1e6 for row in clicks]
    print(f"a click: browser {statistics.mean(browser):.1f} ms wall (the rest before it included), "
          f"waits for the answer {statistics.mean(waits):.1f} ms, decode {statistics.mean(decode):.3f} ms cpu")
    print(f"own work a click beyond the decode: processor time mean {statistics.mean(own_cpu):.3f} ms, "
          f"max {max(own_cpu):.3f} ms (target under {TARGET_OWN_MS:.0f} ms); wall time mean "
          f"{statistics.mean(own_wall):.3f} ms")
    missed = []
    if max(own_cpu) >= TARGET_OWN_MS:
        missed.append("own work a click")
    if beyond >= TARGET_BEYOND * pauses.total:
        missed.append("wall time beyond the pauses")
    if trace:
        trace.report()
    print("targets met" if not missed else "targets missed: " + ", ".join(missed))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
