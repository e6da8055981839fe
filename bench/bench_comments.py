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

    cd /tmp && PYTHONPATH=<stage> python <checkout>/bench/bench_comments.py [--posts 20] [--comments 50] [--scale 1]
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


class Pauses:
    """The mandated pauses, each as drawn (times the scale): the rest of every
    click (harvest's random.uniform) and every sleep of gleanwork's page opening."""

    def __init__(self, scale):
        self.scale, self.total = scale, 0.0
        self.random = types.SimpleNamespace(uniform=self.uniform, choice=random.choice)
        self.time = types.ModuleType("time")
        self.time.__dict__.update({k: v for k, v in vars(real_time).items() if not k.startswith("__")})
        self.time.sleep = self.sleep

    def uniform(self, a, b):
        seconds = random.uniform(a, b) * self.scale
        self.total += seconds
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
            try:
                harvest._comment_stats()
                gathered = 0
                start = real_time.perf_counter()
                for url, post_id in posts:
                    records, reason = harvest.scrape_comments(driver, url, post_id=post_id)
                    assert len(records) == options.comments, (len(records), reason)
                    gathered += len(records)
                wall = real_time.perf_counter() - start
            finally:
                driver.quit()
        finally:
            done.set()
            server.join(timeout=10)
    clicks = harvest._comment_stats()

    from selenium.webdriver.common.actions.pointer_input import PointerInput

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
    print("targets met" if not missed else "targets missed: " + ", ".join(missed))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
