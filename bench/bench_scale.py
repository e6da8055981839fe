"""Pages per minute with K workers, and the memory of each browser.

The command (tests/fast_command.py: every pause TARNWICK_SLEEP_SCALE times as
long) harvests the same list of pages from the local TLS test site with
--workers K for K = 1, 2, 4, each page in its own local Chromium, on a saved
session. For each K: the wall time, pages per minute, the CPU time the command
and its browsers used per page (and how many cores that kept busy: CPU time
over wall time, and the command's own share, in cores: its threads share
one GIL, so it must stay well under one; the machine's load average before is printed, since other
work on the machine takes cores from the browsers), and the peak memory of the Chromium processes
(sampled every 0.2 s; summed resident size, and summed proportional size,
which counts each shared page once), divided by K for one browser.

With the pauses as written (--scale 1), a harvest mostly waits, and K
workers give close to K times the pages until memory or the site's limits
end it; shortened pauses make the work itself the limit, which is what this
shows: the scaling stops where the CPU time per page times the pages per
second reaches the cores.

    cd /tmp && PYTHONPATH=<stage> python <checkout>/bench/bench_scale.py [--pages 8] [--posts 30] [--scale 0.02]
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))

import local_site  # noqa: E402
from conftest import process_table  # noqa: E402
import tarnwick.harvest as harvest  # noqa: E402

FAST_COMMAND = TESTS / "fast_command.py"
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def browser_pids(root):
    """The Chromium processes under root (not chromedriver)."""
    table = process_table()
    children = {}
    for pid, (ppid, *_) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = [], list(children.get(root, []))
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        name = table[pid][2]
        if "chrom" in name and "chromedriver" not in name:
            found.append(pid)
    return found


def memory(pid):
    """(resident, proportional) bytes of one process; zeros once it has gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            rss = pss = 0
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1]) * 1024
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1]) * 1024
            return rss, pss
    except OSError:
        return 0, 0


class Sampler(threading.Thread):
    """Peak summed memory of the browsers under a process, every 0.2 s."""

    def __init__(self, root):
        super().__init__(daemon=True)
        self.root, self.peak_rss, self.peak_pss, self.peak_browsers = root, 0, 0, 0
        self.root_cpu = 0.0  # the command's own CPU seconds (all its threads), last seen
        self.done = threading.Event()

    def run(self):
        ticks = os.sysconf("SC_CLK_TCK")
        while not self.done.wait(0.2):
            try:
                with open(f"/proc/{self.root}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                self.root_cpu = (int(fields[11]) + int(fields[12])) / ticks
            except (OSError, IndexError):
                pass
            pids = browser_pids(self.root)
            sizes = [memory(pid) for pid in pids]
            self.peak_rss = max(self.peak_rss, sum(r for r, _ in sizes))
            self.peak_pss = max(self.peak_pss, sum(p for _, p in sizes))
            # one browser: one process without --type= in its command line
            mains = 0
            for pid in pids:
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        line = f.read()
                    mains += bool(line) and b"--type=" not in line  # empty: exiting
                except OSError:
                    pass
            self.peak_browsers = max(self.peak_browsers, mains)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run(site, folder, pages, workers, posts, scale):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_")}
    env.update(SE_OFFLINE="true", XDG_CONFIG_HOME=str(folder / "config"), TARNWICK_SLEEP_SCALE=str(scale))
    argv = [sys.executable, str(FAST_COMMAND), "scrape", "--pages", str(folder / "pages.txt"),
            "--workers", str(workers), "--posts", str(posts), "--quiet", "--output", str(folder / "posts.json")]
    argv += [f"--chrome-arg={flag}" for flag in site.chrome_flags()]
    cpu_before, own_before = children_cpu(), sum(os.times()[:2])
    start = time.perf_counter()
    process = subprocess.Popen(argv, cwd=folder, env=env, stdin=subprocess.DEVNULL)
    sampler = Sampler(process.pid)
    sampler.start()
    status = process.wait()
    wall = time.perf_counter() - start
    sampler.done.set()
    sampler.join()
    if status != 0:
        raise SystemExit(f"the command ended with status {status}")
    cpu = children_cpu() - cpu_before
    site_cpu = sum(os.times()[:2]) - own_before  # this process: the site (and the sampler)
    return wall, cpu, site_cpu, sampler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pages", type=int, default=8)
    parser.add_argument("--posts", type=int, default=30)
    parser.add_argument("--scale", type=float, default=0.02, help="pauses times this (default 0.02)")
    parser.add_argument("--workers", default="1,2,4")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        running = local_site.RunningSite(local_site.make_certificate(folder))
        try:
            site = running.site
            site.like_the_real_site(n=max(60, args.posts * 2))
            harvest.save_session(str(folder / "config" / "tarnwick" / "session.json"),
                                 [{"name": name, "value": value, "domain": ".facebook.com", "path": "/",
                                   "secure": True, "httpOnly": True}
                                  for name, value in site.new_session().items()])
            (folder / "pages.txt").write_text(
                "".join(f"https://www.facebook.com/page{k}\n" for k in range(args.pages)))

            cores = os.cpu_count()
            print(f"{args.pages} pages of {args.posts} posts, pauses x{args.scale}, local Chromium, {cores} cores; "
                  f"load average before: {os.getloadavg()[0]:.1f}")
            print(f"{'K':>2} {'wall s':>7} {'pages/min':>9} {'speed-up':>8} {'CPU s/page':>10} {'cores busy':>10} "
          f"{'command CPU':>11} {'site CPU s':>10} "
                  f"{'browsers':>8} {'RSS MB/browser':>14} {'PSS MB/browser':>14}")
            first = None
            for k in (int(x) for x in args.workers.split(",")):
                wall, cpu, site_cpu, sampler = run(site, folder, args.pages, k, args.posts, args.scale)
                rate = args.pages / wall * 60
                first = first or rate
                browsers = k
                print(f"{k:>2} {wall:7.1f} {rate:9.1f} {rate / first:7.2f}x {cpu / args.pages:10.2f} "
                      f"{cpu / wall:10.1f} {sampler.root_cpu / wall:10.2f}c {site_cpu:10.1f} {sampler.peak_browsers:>8} {sampler.peak_rss / browsers / 1e6:14.0f} "
                      f"{sampler.peak_pss / browsers / 1e6:14.0f}")
        finally:
            running.stop()


if __name__ == "__main__":
    main()
