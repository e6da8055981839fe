"""Shared fixtures: the module under test, scrapers, and a fake WebDriver.

Parallel runs. dev/test runs the suite on pytest-xdist workers, one process
each, so every test must get along with a dozen others running at once:
- A session-scoped fixture runs once per worker, so it is that worker's own:
  the test site (_site_runner) with its certificate and port, and any server
  a test needs (start it there, its files under tmp_path_factory.mktemp(...)).
- Ports: never a fixed number. Let the server bind port 0 and say which
  port it got (as the site and WebDriverEndpoint do); free_port() only for a
  program that cannot (another worker may take that port first).
- Files: tmp_path / tmp_path_factory (a folder per worker), never a fixed name
  in the current folder or /tmp; subprocesses get their own HOME or
  XDG_CONFIG_HOME when they would write there (see Command.env).
- Processes: count browsers with browser_process_ids() / browser_processes,
  which see only this worker's own process tree, never machine-wide by name.
- No test may rely on another having run first: tests of one file are spread
  over the workers.
- Long tests run first (see _length_class): mark a test that takes seconds
  without a browser `slow`. A command test whose subject is not the sign-in
  starts on command.save_session(): typing the credentials takes seconds.
`dev/test -n 0` runs everything in one process (as for --pdb).
"""
import json
import os

import pytest

import tarnwick.gleanwork as gleanwork_module

# Times rendered by the package must not depend on the machine's zone: every
# test runs in a zone far from UTC.
os.environ["TZ"] = "America/St_Johns"
if hasattr(__import__("time"), "tzset"):
    __import__("time").tzset()

if not str(getattr(gleanwork_module, "__file__", "")).endswith(".so"):
    raise RuntimeError(
        "tarnwick.gleanwork resolved to the source folder, not the built module: "
        "run the tests with the pytest script (not `python -m pytest` from the checkout), "
        "or put a build's stage folder on PYTHONPATH"
    )


# Fixtures that start a real Chromium; tests using them are marked "browser".
BROWSER_FIXTURES = {"test_site", "endpoints"}


def pytest_collection_modifyitems(items):
    for item in items:
        if BROWSER_FIXTURES & set(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.browser)
    # Long tests first (dev/pytest hands tests out one at a time, in this
    # order): the many short ones then fill in at the end, and no worker is
    # left finishing a long test alone.
    items.sort(key=_length_class)


def _length_class(item):
    """0: drives a browser, 1: seconds of work without one, 2: the rest."""
    if item.get_closest_marker("browser"):
        return 0
    if item.get_closest_marker("slow") or getattr(getattr(item, "obj", None), "is_hypothesis_test", False):
        return 1
    return 2


@pytest.fixture
def gw():
    """The module tarnwick.gleanwork."""
    return gleanwork_module


@pytest.fixture
def scraper(gw):
    return gw.FacebookScraper("reader@example.com", "not-a-real-password")


class FakeDriver:
    """A WebDriver double for the capture: a performance log and response bodies.

    ``log`` is a list of performance-log entries (mappings with "message");
    ``bodies`` maps a request id to the reply of Network.getResponseBody, or to
    an exception instance to raise.
    """

    def __init__(self, log=(), bodies=None):
        self.log = list(log)
        self.bodies = dict(bodies or {})
        self.calls = []

    def get_log(self, name):
        self.calls.append(("get_log", name))
        entries, self.log = self.log, []
        return entries

    def execute_cdp_cmd(self, command, params):
        self.calls.append(("execute_cdp_cmd", command, params))
        reply = self.bodies.get(params.get("requestId"), {})
        if isinstance(reply, BaseException):
            raise reply
        return reply

    def quit(self):
        self.calls.append(("quit",))


def log_entry(request_id, url, method="Network.responseReceived"):
    """One performance-log entry as Chrome's driver hands it out."""
    event = {"method": method, "params": {"requestId": request_id, "response": {"url": url}}}
    return {"level": "INFO", "message": json.dumps({"message": event, "webview": "x"}), "timestamp": 0}


@pytest.fixture
def fake_driver_class():
    return FakeDriver


# ---------------------------------------------------------------------------
# The local test site and a real headless Chromium

import signal  # noqa: E402
import time  # noqa: E402


# Selenium must never try to download a browser or a driver.
os.environ.setdefault("SE_OFFLINE", "true")


import local_site as test_site_module  # noqa: E402


class _SiteRunner:
    """Runs the test site while consecutive tests use it: one certificate for
    the session, the server started on demand and stopped before a test that
    does not use it, so that no server thread is left running into other
    tests (a child forked there would inherit it)."""

    def __init__(self, folder):
        self.certificate = test_site_module.make_certificate(folder)
        self.running = None

    def site(self):
        if self.running is None:
            self.running = test_site_module.RunningSite(self.certificate)
        return self.running.site

    def stop(self):
        if self.running is not None:
            self.running.stop()
            self.running = None


_site_runners = []


@pytest.fixture(scope="session")
def _site_runner(tmp_path_factory):
    runner = _SiteRunner(tmp_path_factory.mktemp("site"))
    _site_runners.append(runner)
    yield runner
    runner.stop()
    _site_runners.remove(runner)


def pytest_runtest_teardown(item, nextitem):
    if nextitem is None or "test_site" not in getattr(nextitem, "fixturenames", ()):
        for runner in _site_runners:
            runner.stop()


@pytest.fixture
def test_site(_site_runner):
    """The local TLS test site (tests/local_site.py), reset to its defaults."""
    site = _site_runner.site()
    site.reset()
    yield site
    site.reset()


def process_table():
    """pid -> (parent pid, start time, name, state) of every process."""
    # Read raw: the command tests call this ten times a second while a command
    # runs, over every process of a machine that may be running eight suites.
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fd = os.open(f"/proc/{entry}/stat", os.O_RDONLY)
        except OSError:
            continue
        try:
            stat = os.read(fd, 4096)
        except OSError:
            continue
        finally:
            os.close(fd)
        end = stat.rfind(b")")
        if end < 0:
            continue
        fields = stat[end + 2:].split(None, 20)
        name = stat[stat.index(b"(") + 1:end].decode(errors="replace")
        table[int(entry)] = (int(fields[1]), fields[19].decode(), name, fields[0].decode())
    return table


def browser_process_ids():
    """{pid: start time} of the Chromium and chromedriver processes that
    descend from this test process and have not exited."""
    table = process_table()
    children = {}
    for pid, (ppid, _, _, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = {}, list(children.get(os.getpid(), []))
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        _, start, name, state = table[pid]
        if "chrom" in name and state != "Z":
            found[pid] = start
    return found


class BrowserProcesses:
    """Watches the Chromium and chromedriver processes a test starts.

    note() records the ones running now (a browser's processes leave this
    process's tree once its driver has gone, so note them while it runs);
    left() gives those of them still running.
    """

    def __init__(self):
        self.before = browser_process_ids()
        self.seen = {}

    def note(self):
        for pid, start in browser_process_ids().items():
            if pid not in self.before:
                self.seen[pid] = start
        return set(self.seen)

    def left(self):
        table = process_table()
        return {pid for pid, start in self.seen.items()
                if pid in table and table[pid][1] == start and table[pid][3] != "Z"}

    def assert_none_left(self, timeout=10.0):
        self.note()
        deadline = time.monotonic() + timeout
        while self.left() and time.monotonic() < deadline:
            time.sleep(0.1)
        left = self.left()
        assert not left, f"browser processes left behind: {sorted(left)}"

    def end_leftovers(self):
        for pid in self.left():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


@pytest.fixture
def browser_processes():
    """Fails the test if a Chromium or chromedriver process it started outlives it."""
    watcher = BrowserProcesses()
    yield watcher
    try:
        watcher.assert_none_left()
    finally:
        watcher.end_leftovers()


class ChromiumWebdriver(test_site_module.LocalWebdriver):
    """The test site's webdriver double that also keeps what each start was
    handed and every driver it started, and notes the browser's processes."""

    def __init__(self, site, processes):
        super().__init__(site)
        self.drivers = []
        self.options = []  # the options object of each start, as handed over
        self._processes = processes

    def Chrome(self, options=None):
        self.options.append(options)
        driver = super().Chrome(options=options)
        self.drivers.append(driver)
        self._processes.note()
        return driver

    def quit_all(self):
        for driver in self.drivers:
            try:
                driver.quit()
            except Exception:
                pass


@pytest.fixture
def chromium(gw, test_site, browser_processes, monkeypatch):
    """tarnwick.gleanwork.webdriver replaced by a ChromiumWebdriver: initialize_driver
    starts a real headless Chromium that reaches the test site as the real host.
    Every browser started is quit afterwards, and none may be left running."""
    monkeypatch.setenv("SE_OFFLINE", "true")
    double = ChromiumWebdriver(test_site, browser_processes)
    monkeypatch.setattr(gw, "webdriver", double)
    yield double
    double.quit_all()


# ---------------------------------------------------------------------------
# The tarnwick command, run as a subprocess against the test site

import subprocess  # noqa: E402
import sys  # noqa: E402
from pathlib import Path  # noqa: E402

TARNWICK = Path(sys.executable).with_name("tarnwick")  # the installed console script
FAST_COMMAND = Path(__file__).with_name("fast_command.py")
# The account of the command tests: short, as every key typed is a round trip to the browser.
EMAIL, PASSWORD = "ann@ex.org", "horse 7"


@pytest.fixture
def account(test_site):
    """The site wants a sign-in, for one account, and holds 30 stories."""
    test_site.like_the_real_site(n=30)
    test_site.email, test_site.password = EMAIL, PASSWORD
    return test_site


class CommandResult:
    def __init__(self, returncode, stdout: bytes, stderr: str):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr

    def __repr__(self):
        return f"CommandResult(returncode={self.returncode}, stderr={self.stderr[-2000:]!r})"


class Command:
    """Runs `tarnwick` in a folder of its own, its browser reaching the test
    site, its configuration (and so the default session file) under
    folder/config. fast=True runs tests/fast_command.py (pauses times `scale`),
    fast=False the installed script with every pause as written.
    Credentials come only through the environment, as a user gives them."""

    def __init__(self, site, folder: Path, processes: BrowserProcesses):
        self.site, self.folder, self.processes = site, folder, processes
        self.config = folder / "config"
        self.session = self.config / "tarnwick" / "session.json"

    def save_session(self):
        """Saves a live session of the site as the default session file, in the
        form the command saves one: a run then opens its pages without signing
        in. For tests whose subject is not the sign-in, which costs a browser
        several seconds of typing. Returns the session's cookies."""
        cookies = self.site.new_session()
        self.session.parent.mkdir(parents=True, mode=0o700, exist_ok=True)
        self.session.write_text(json.dumps([
            {"name": name, "value": value, "domain": ".facebook.com", "path": "/", "secure": True, "httpOnly": True}
            for name, value in cookies.items()]))
        self.session.chmod(0o600)
        return cookies

    def argv(self, args, fast=True):
        base = [sys.executable, str(FAST_COMMAND)] if fast else [str(TARNWICK)]
        flags = []
        if args and args[0] in ("login", "status", "scrape"):
            flags = [f"--chrome-arg={flag}" for flag in self.site.chrome_flags()]
        return base + [str(a) for a in args] + flags

    def env(self, email=None, password=None, scale=0.02, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_")}
        env.update(SE_OFFLINE="true", XDG_CONFIG_HOME=str(self.config), TARNWICK_SLEEP_SCALE=str(scale))
        if email is not None:
            env["TARNWICK_EMAIL"] = email
        if password is not None:
            env["TARNWICK_PASSWORD"] = password
        env.update(extra)
        return env

    def start(self, *args, fast=True, email=None, password=None, scale=0.02, env=None):
        self._out = open(self.folder / ".stdout", "wb")
        self._err = open(self.folder / ".stderr", "wb")
        return subprocess.Popen(self.argv(args, fast), cwd=self.folder, stdin=subprocess.DEVNULL,
                                stdout=self._out, stderr=self._err,
                                env=env or self.env(email, password, scale))

    def wait(self, process, timeout=240) -> CommandResult:
        deadline = time.monotonic() + timeout
        while process.poll() is None:
            self.processes.note()
            if time.monotonic() > deadline:
                process.kill()
                process.wait()
                raise AssertionError("the command did not finish in time")
            time.sleep(0.1)
        self._out.close()
        self._err.close()
        return CommandResult(process.returncode, (self.folder / ".stdout").read_bytes(),
                             (self.folder / ".stderr").read_text(errors="replace"))

    def run(self, *args, timeout=240, **options) -> CommandResult:
        return self.wait(self.start(*args, **options), timeout)


@pytest.fixture
def command(test_site, tmp_path, browser_processes):
    """The tarnwick command against the test site (see Command)."""
    folder = tmp_path / "run"
    folder.mkdir()
    return Command(test_site, folder, browser_processes)


# ---------------------------------------------------------------------------
# WebDriver endpoints: Debian's chromedriver listening on a port, as a Grid
# node would, so that --remote talks the same protocol to a real browser.

import re  # noqa: E402
import socket  # noqa: E402
import tempfile  # noqa: E402
import urllib.request  # noqa: E402

CHROMEDRIVER = "/usr/bin/chromedriver"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverEndpoint:
    """`chromedriver` listening on 127.0.0.1; url is what --remote takes."""

    def __init__(self):
        # Port 0: chromedriver takes a free port itself and names it, so no
        # other worker can take it in between.
        self._out = tempfile.TemporaryFile()
        self.process = subprocess.Popen([CHROMEDRIVER, "--port=0"], stdin=subprocess.DEVNULL,
                                        stdout=self._out, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            said = re.search(rb"started successfully on port (\d+)", os.pread(self._out.fileno(), 4096, 0))
            if said:
                self.port = int(said[1])
                self.url = f"http://127.0.0.1:{self.port}"
                try:
                    with urllib.request.urlopen(self.url + "/status", timeout=2) as answer:
                        if json.load(answer)["value"].get("ready"):
                            return
                except OSError:
                    pass
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise RuntimeError("chromedriver did not start listening")
            time.sleep(0.05)

    def browsers(self) -> set:
        """The browser processes this endpoint runs now (its sessions' Chromium)."""
        table = process_table()
        children = {}
        for pid, (ppid, _, _, _) in table.items():
            children.setdefault(ppid, []).append(pid)
        found, todo = set(), list(children.get(self.process.pid, []))
        while todo:
            pid = todo.pop()
            todo.extend(children.get(pid, []))
            if "chrom" in table[pid][2] and table[pid][3] != "Z":
                found.add(pid)
        return found

    def wait_for_no_browser(self, timeout=15.0) -> set:
        deadline = time.monotonic() + timeout
        while self.browsers() and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.browsers()

    def stop(self):
        left = self.browsers()
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self._out.close()


@pytest.fixture
def endpoints(browser_processes):
    """Two WebDriver endpoints ("nodes"); stopped, and their browsers with them, afterwards."""
    started = []
    try:
        started.append(WebDriverEndpoint())
        started.append(WebDriverEndpoint())
        # The endpoints themselves run until the fixture ends; their browsers may not.
        browser_processes.before.update(browser_process_ids())
        yield started
    finally:
        for endpoint in started:
            endpoint.stop()


# ---------------------------------------------------------------------------
# Stores: a SQLite file, and a database on a throw-away PostgreSQL server
# (one per test process, so one per xdist worker, started on first use; the
# workers of a run copy one cluster).

import postgres_server  # noqa: E402


@pytest.fixture(scope="session")
def run_folder(tmp_path_factory):
    """A folder all workers of this run share (beside each one's own), for what
    one makes and the others copy; guard it with a lock."""
    own = tmp_path_factory.getbasetemp()
    return own.parent if os.environ.get("PYTEST_XDIST_WORKER") else own


@pytest.fixture(scope="session")
def postgres(run_folder):
    """A PostgreSQL server of this test session (tests/postgres_server.py)."""
    server = postgres_server.PostgresServer(run_folder / "postgres-cluster")
    yield server
    server.stop()


@pytest.fixture(params=["sqlite", "postgresql"])
def store_target(request, tmp_path):
    """The address of a new, empty store: every store test runs on both backends."""
    if request.param == "sqlite":
        return str(tmp_path / "store.db")
    return request.getfixturevalue("postgres").new_database()
