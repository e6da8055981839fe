"""Pages per minute, CPU per page and memory per browser, with K workers, four ways.

The command (tests/fast_command.py: every pause TARNWICK_SLEEP_SCALE times as
long) harvests the same list of pages from the local TLS test site, whose
timeline pages show pictures, videos and a web font as the real site's do,
with --workers K for K = 1, 2, 4, 8, on a saved session, each of four ways:

  today   a new browser for every page, started as the command started them
          before it reused them: Selenium's own chromedriver service (its
          readiness check reads the certificate bundle at every start and
          stop; its driver finder runs every time) and Chrome's address-bar
          popup pages left on. --pages-per-browser 1 and TodaysWebdriver below.
  fresh   a new browser for every page, as started now (--pages-per-browser 1)
  reuse   one browser per worker for its pages (the default)
  light   one browser per worker, and --light (no pictures, videos or fonts)

CPU is counted for every process the command starts: this process makes
itself the subreaper of the run (PR_SET_CHILD_SUBREAPER), so every
descendant, however short-lived and whoever its parent was, is reaped here
or by a reaped parent, and its CPU time lands in RUSAGE_CHILDREN. The
command's own share (all its threads) is read from /proc once it has exited,
before it is reaped; the rest is Chromium's (chromedriver included). Cores
busy: all that CPU over the wall time. Memory: the summed proportional size
(each shared page counted once) of the Chromium processes, sampled every
0.2 s, its peak divided by K; browsers: how many the run started. The local
site runs in this process: its CPU is not counted (shown apart). Every run must write the same records (the
time each was built aside) as the first; the table says whether they did.

With the pauses as written a harvest mostly waits, and K workers give close
to K times the pages until memory or the site's limits end it; shortened
pauses (x0.02) make the work itself the limit, which is what this shows:
the scaling stops where the CPU time per page times the pages per second
reaches the cores. Other work on the machine takes cores from the browsers:
the load average before each run is shown.

    cd /tmp && PYTHONPATH=<stage> python <checkout>/bench/bench_scale.py   # some 8 minutes
        [--pages 24] [--posts 30] [--scale 0.02] [--workers 1,2,4,8] [--ways today,reuse,light]
"""
import argparse
import ctypes
import json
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

PR_SET_CHILD_SUBREAPER = 36
WAYS = {  # the command's arguments for each way
    "today": ["--pages-per-browser", "1"],
    "fresh": ["--pages-per-browser", "1"],
    "reuse": [],
    "light": ["--light"],
}
POPUPS_OFF = "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup"


class TodaysWebdriver:
    """Selenium's webdriver as the command used it before: Chrome started with
    Selenium's own service (not the command's), its popup pages left on."""

    def __init__(self):
        import selenium.webdriver

        self._webdriver = selenium.webdriver
        self.ChromeOptions = selenium.webdriver.ChromeOptions
        self.Remote = selenium.webdriver.Remote

    def Chrome(self, options=None):
        options.arguments[:] = [a for a in options.arguments if a != POPUPS_OFF]
        return self._webdriver.Chrome(options=options)


def as_command(way, argv):
    """The child: the command with shortened pauses, started the given way."""
    import fast_command  # noqa: F401  (shortens the pauses)
    import tarnwick.harvest

    if way == "today":
        tarnwick.harvest.webdriver = TodaysWebdriver()
    sys.exit(tarnwick.harvest.main(argv))


# ---- processes


def browser_pids(root):
    """The Chromium processes under root (not chromedriver; its crash handlers,
    which leave their browser for this process, the subreaper, included):
    [(pid, the profile folder of the browser whose main process it is, else None)]."""
    from conftest import process_table  # not at the top: the command's own process must not pay for it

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
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    line = f.read()
            except OSError:
                continue
            # a browser: Chromium's program itself (not the shell of its launcher
            # script) with no --type=, named by its profile folder, which a fork
            # about to become a helper process shares (empty: exiting)
            arguments = line.split(b"\0")
            main = os.path.basename(arguments[0]) in (b"chromium", b"chrome") and b"--type=" not in line
            profile = next((a for a in arguments if a.startswith(b"--user-data-dir=")), None) if main else None
            found.append((pid, profile))
    return found


def proportional_size(pid):
    """Proportional set size of one process in bytes; 0 once it has gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def own_cpu(pid):
    """CPU seconds of a process's own threads (its children not counted)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Sampler(threading.Thread):
    """Peak summed PSS of the browsers under this process, and every browser seen, every 0.2 s."""

    def __init__(self):
        super().__init__(daemon=True)
        self.root, self.peak_pss, self.browsers = os.getpid(), 0, set()
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.2):
            pids = browser_pids(self.root)
            self.browsers.update(profile for _, profile in pids if profile)
            self.peak_pss = max(self.peak_pss, sum(proportional_size(pid) for pid, _ in pids))


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def reap(process, started, leftover_wait=30.0):
    """Reaps the command and everything it left, as they end: (its exit
    status, its own CPU seconds, the wall time until it ended)."""
    status = own = wall = None
    deadline = None
    while True:
        try:
            info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOWAIT | os.WNOHANG)
        except ChildProcessError:
            break
        if info is None:
            if deadline and time.monotonic() > deadline:
                raise SystemExit("processes of the command still run 30 s after it ended")
            time.sleep(0.01)
            continue
        if info.si_pid == process.pid:
            wall = time.perf_counter() - started
            own = own_cpu(process.pid)  # a zombie still tells its times
            _, code = os.waitpid(process.pid, 0)
            status = process.returncode = os.waitstatus_to_exitcode(code)
            deadline = time.monotonic() + leftover_wait
        else:
            os.waitpid(info.si_pid, 0)
    return status, own, wall


# ---- runs


def without_times(path):
    return [{k: v for k, v in r.items() if k != "timestamp"} for r in json.loads(path.read_text())]


def run(site, folder, way, workers, args):
    output = folder / f"posts-{way}-{workers}.json"
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_")}
    env.update(SE_OFFLINE="true", XDG_CONFIG_HOME=str(folder / "config"), TARNWICK_SLEEP_SCALE=str(args.scale))
    argv = [sys.executable, __file__, "--as-command", way, "scrape", "--pages", str(folder / "pages.txt"),
            "--workers", str(workers), "--posts", str(args.posts), "--quiet", "--output", str(output), *WAYS[way]]
    argv += [f"--chrome-arg={flag}" for flag in site.chrome_flags()]
    load = os.getloadavg()[0]
    cpu_before, site_before = children_cpu(), sum(os.times()[:2])
    with open(folder / "stderr.txt", "w") as stderr:
        started = time.perf_counter()
        process = subprocess.Popen(argv, cwd=folder, env=env, stdin=subprocess.DEVNULL, stderr=stderr)
        sampler = Sampler()
        sampler.start()
        status, command_cpu, wall = reap(process, started)
    sampler.done.set()
    sampler.join()
    if status != 0:
        raise SystemExit(f"{way}, K={workers}: the command ended with status {status}:\n"
                         + (folder / "stderr.txt").read_text()[-2000:])
    total = children_cpu() - cpu_before
    return {"way": way, "K": workers, "wall": wall, "cpu": total, "command": command_cpu,
            "site": sum(os.times()[:2]) - site_before, "pss": sampler.peak_pss / workers,
            "browsers": len(sampler.browsers), "load": load, "records": without_times(output)}


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--as-command":
        as_command(sys.argv[2], sys.argv[3:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pages", type=int, default=24)
    parser.add_argument("--posts", type=int, default=30)
    parser.add_argument("--scale", type=float, default=0.02, help="pauses times this (default 0.02)")
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--ways", default="today,reuse,light", help=f"some of {','.join(WAYS)}")
    args = parser.parse_args()
    ways = args.ways.split(",")
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise SystemExit("cannot become the subreaper of the command's processes")

    import local_site
    import tarnwick.harvest as harvest

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        running = local_site.RunningSite(local_site.make_certificate(folder))
        try:
            site = running.site
            site.like_the_real_site(n=max(60, args.posts * 2))
            site.media = True
            harvest.save_session(str(folder / "config" / "tarnwick" / "session.json"),
                                 [{"name": name, "value": value, "domain": ".facebook.com", "path": "/",
                                   "secure": True, "httpOnly": True}
                                  for name, value in site.new_session().items()])
            (folder / "pages.txt").write_text(
                "".join(f"https://www.facebook.com/page{k}\n" for k in range(args.pages)))

            print(f"{args.pages} pages of {args.posts} posts with media, pauses x{args.scale}, local Chromium, "
                  f"{os.cpu_count()} cores; load average before: {os.getloadavg()[0]:.1f}")
            print(f"{'way':>5} {'K':>2} {'load':>5} {'wall s':>6} {'pages/min':>9} {'CPU s/page':>10} "
                  f"{'Chromium':>8} {'command':>7} {'cores busy':>10} {'command':>7} {'browsers':>8} "
                  f"{'PSS MB/browser':>14} {'site CPU s':>10}")
            results, reference = [], None
            for k in (int(x) for x in args.workers.split(",")):
                for way in ways:
                    r = run(site, folder, way, k, args)
                    reference = reference or r["records"]
                    r["same"] = r.pop("records") == reference
                    results.append(r)
                    n = args.pages
                    print(f"{way:>5} {k:>2} {r['load']:5.1f} {r['wall']:6.1f} {n / r['wall'] * 60:9.1f} "
                          f"{r['cpu'] / n:10.2f} {(r['cpu'] - r['command']) / n:8.2f} {r['command'] / n:7.3f} "
                          f"{r['cpu'] / r['wall']:10.1f} {r['command'] / r['wall']:6.2f}c {r['browsers']:>8} "
                          f"{r['pss'] / 1e6:14.0f} {r['site']:10.1f}"
                          + ("" if r["same"] else "  RECORDS DIFFER"), flush=True)
            print(f"load average after: {os.getloadavg()[0]:.1f}")
            by = {(r["way"], r["K"]): r for r in results}
            if "today" in ways:
                for way in (w for w in ways if w != "today"):
                    for k in (int(x) for x in args.workers.split(",")):
                        base, new = by[("today", k)], by[(way, k)]
                        print(f"{way} against today, K={k}: pages/min x{base['wall'] / new['wall']:.2f}, "
                              f"CPU a page x{new['cpu'] / base['cpu']:.2f}, "
                              f"the command's CPU a page x{new['command'] / base['command']:.2f}")
            print("records: " + ("the same in every run" if all(r["same"] for r in results)
                                 else "NOT the same in every run"))
        finally:
            running.stop()


if __name__ == "__main__":
    main()
