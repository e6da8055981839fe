"""Many pages in one run: worker threads, each with a browser of its own for its pages, local
or on WebDriver endpoints (Debian's chromedriver on a port, as a Grid node), the local TLS site;
--light."""
import http.server
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest

from conftest import EMAIL, PASSWORD, FAST_COMMAND

PAGES = [f"https://www.facebook.com/page{k}" for k in range(1, 4)]
@pytest.fixture
def signed_in(account, command):
    account.own_posts_per_page = True  # each page its own posts, as on the real site
    command.save_session()
    return command


def without_times(records):
    """The records without the time each was built, which no two runs share."""
    return [{k: v for k, v in r.items() if k != "timestamp"} for r in records]


def newest_first(records):
    return sorted(records, key=lambda r: r["created_time"] or "1970-01-01T00:00:00Z", reverse=True)


def read_posts(command, name="posts.json"):
    return json.loads((command.folder / name).read_text())


# ---- the same records, however they are harvested


@pytest.mark.parametrize("where", ["one endpoint", "local"])
def test_three_pages_with_two_workers_give_the_records_of_three_single_runs(signed_in, endpoints, where):
    command = signed_in
    singles = []
    for k, page in enumerate(PAGES):  # one run a page, on both nodes in turn
        result = command.run("scrape", page, "--posts", "6", "--remote", endpoints[k % 2].url,
                             "--output", f"single{k}.json")
        assert result.returncode == 0, result
        singles.append(read_posts(command, f"single{k}.json"))

    # The list file as a person keeps it: comments, blank lines, a page twice.
    (command.folder / "pages.txt").write_text(
        "# pages to follow\n\n" + "\n".join(PAGES) + "\n  \n# " + PAGES[0] + "\n" + PAGES[1] + "\n")
    remote = ["--remote", endpoints[0].url] if where == "one endpoint" else []
    result = command.run("scrape", "--pages", "pages.txt", "--workers", "2", "--posts", "6", *remote)
    assert result.returncode == 0, result

    merged = read_posts(command)
    assert without_times(merged) == without_times(newest_first(sum(singles, [])))
    assert len(merged) == 18
    # One last line a page (posts, why it stopped, time), then the total.
    lines = result.stderr.splitlines()
    for page in PAGES:
        assert sum(line.startswith(f"{page}: 6 posts (target reached), ") for line in lines) == 1, lines
        assert any(line.startswith(f"{page}: scrolling") or line.startswith(f"{page}: reading")
                   for line in lines), lines
    assert lines[-1] == "done: 18 posts from 3 of 3 pages written to posts.json"
    for endpoint in endpoints:
        assert endpoint.wait_for_no_browser() == set()


def browser_starts(result):
    return sum(": starting the browser:" in line for line in result.stderr.splitlines())


def media_requests(site):
    return [r for r in site.requests if r["path"].startswith("/media/")]


def test_pages_in_one_browser_give_the_records_of_a_browser_each(signed_in, account):
    command = signed_in
    account.media = True  # the previous page's pictures and video still loading when the next opens
    runs = {}
    for per_browser, starts in [(1, 3), (2, 2), (20, 1)]:
        # 9: the newest stories of whole answers, however many more arrived before the target was seen
        result = command.run("scrape", *PAGES, "--posts", "9", "--pages-per-browser", str(per_browser),
                             "--output", f"per{per_browser}.json")
        assert result.returncode == 0, result
        assert browser_starts(result) == starts, result.stderr
        runs[per_browser] = without_times(read_posts(command, f"per{per_browser}.json"))
    assert len(runs[1]) == 27
    assert runs[2] == runs[1] and runs[20] == runs[1]
    command.processes.assert_none_left()


def test_light_fetches_no_media_and_gives_the_same_records(signed_in, account):
    command = signed_in
    account.media = True
    records = {}
    for light in (False, True):
        before = len(media_requests(account))
        result = command.run("scrape", *PAGES[:2], "--posts", "9", *(["--light"] if light else []),
                             "--output", f"light{light}.json")
        assert result.returncode == 0, result
        fetched = media_requests(account)[before:]
        kinds = {r["path"].split("/")[2] for r in fetched}
        # in both pages: the second one's tab was set up anew
        assert (kinds, len(fetched) > 10) == ((set(), False) if light else ({"photos", "videos", "fonts"}, True))
        records[light] = without_times(read_posts(command, f"light{light}.json"))
    assert len(records[False]) == 18 and records[True] == records[False]


def test_workers_that_find_the_session_stale_sign_in_once(signed_in, account):
    command = signed_in
    account.expire_sessions()
    result = command.run("scrape", *PAGES, "--workers", "3", "--posts", "4", "--format", "ndjson",
                         email=EMAIL, password=PASSWORD)
    assert result.returncode == 0, result
    assert len(account.login_posts()) == 1  # one for the three workers
    assert stat.S_IMODE(command.session.stat().st_mode) == 0o600
    records = [json.loads(line) for line in (command.folder / "posts.ndjson").read_text().splitlines()]
    assert len(records) == 12


# ---- a page that fails


def test_missing_page_leaves_the_others_written_with_its_status(signed_in, account, endpoints):
    command = signed_in
    account.missing_pages = {"/gone"}
    gone = "https://www.facebook.com/gone"
    result = command.run("scrape", PAGES[0], gone, PAGES[1], "--workers", "2", "--posts", "5",
                         "--remote", endpoints[1].url)
    assert result.returncode == 4, result
    assert len(read_posts(command)) == 10
    assert any(line.startswith(f"{gone}: no post found (") for line in result.stderr.splitlines())
    assert "done: 10 posts from 2 of 3 pages written to posts.json" in result.stderr
    assert endpoints[1].wait_for_no_browser() == set()


def test_killed_browser_fails_its_page_only(signed_in, account, endpoints):
    command = signed_in
    account.use_timeline(300)
    endpoint = endpoints[0]
    process = command.start("scrape", PAGES[0], PAGES[1], "--posts", "30", "--remote", endpoint.url, scale=0.1)
    account.wait_for(lambda: len(account.graphql_answers) >= 2, timeout=60, what="the first page scrolling")
    for pid in endpoint.browsers():
        os.kill(pid, signal.SIGKILL)
    result = command.wait(process)
    assert result.returncode == 1, result
    lines = result.stderr.splitlines()
    assert any(line.startswith(f"{PAGES[0]}: failed: ") for line in lines), lines
    assert any(line.startswith(f"{PAGES[1]}: 30 posts (target reached)") for line in lines), lines
    assert len(read_posts(command)) == 30


# ---- interrupts


@pytest.mark.parametrize("where", ["endpoint", "local"])
def test_interrupt_closes_every_browser_and_writes_nothing(signed_in, account, endpoints, where):
    command = signed_in
    previous = b'[{"post_id": "kept"}]\n'
    (command.folder / "posts.json").write_bytes(previous)
    account.use_timeline(300)
    remote = ["--remote", endpoints[0].url] if where == "endpoint" else []
    process = command.start("scrape", *PAGES, "--workers", "2", "--posts", "0", *remote, scale=0.2)
    # both workers scrolling: each has fetched answers of its own
    account.wait_for(lambda: len({a["cursor"] for a in account.graphql_answers}) < len(account.graphql_answers)
                     and len(account.graphql_answers) >= 4, timeout=90, what="two pages scrolling")
    command.processes.note()
    process.send_signal(signal.SIGINT)
    result = command.wait(process, timeout=60)
    assert result.returncode == 130, result
    assert "interrupted" in result.stderr
    assert (command.folder / "posts.json").read_bytes() == previous
    # beside the untouched output, at most the partial results the next run continues from
    names = sorted(p.name for p in command.folder.iterdir())
    assert names in ([".stderr", ".stdout", "config", "posts.json"],
                     [".stderr", ".stdout", "config", "posts.json", "posts.json.part"]), names
    if "posts.json.part" in names:
        assert "kept in posts.json.part" in result.stderr
    assert endpoints[0].wait_for_no_browser() == set()
    if where == "local":
        command.processes.assert_none_left()


# ---- endpoints that cannot do the capture


class FakeEndpoint(http.server.ThreadingHTTPServer):
    """Answers the new-session request with the given capabilities and log
    types; notes every request, so that the deleted session shows."""

    def __init__(self, capabilities, log_types):
        self.capabilities, self.log_types, self.requests = capabilities, log_types, []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, value):
                body = json.dumps({"value": value}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                outer.requests.append(("POST", self.path))
                if self.path == "/session":
                    self.answer({"sessionId": "fake1", "capabilities": outer.capabilities})
                else:
                    self.answer(None)

            def do_GET(self):
                outer.requests.append(("GET", self.path))
                self.answer(outer.log_types if self.path.endswith("/se/log/types") else None)

            def do_DELETE(self):
                outer.requests.append(("DELETE", self.path))
                self.answer(None)

        super().__init__(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server_address[1]}"
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.shutdown()
        self.server_close()


@pytest.fixture
def fake_endpoint():
    made = []

    def make(capabilities, log_types):
        made.append(FakeEndpoint(capabilities, log_types))
        return made[-1]

    yield make
    for endpoint in made:
        endpoint.close()


def run_command(tmp_path, *args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_")}
    env.update(SE_OFFLINE="true", XDG_CONFIG_HOME=str(tmp_path / "config"), TARNWICK_EMAIL=EMAIL,
               TARNWICK_PASSWORD=PASSWORD)
    return subprocess.run([sys.executable, str(FAST_COMMAND), *args], cwd=tmp_path, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("capabilities, log_types, reason", [
    ({"browserName": "firefox"}, ["browser"], "gives 'firefox', not Chrome or Chromium"),
    ({"browserName": "chrome"}, ["browser", "driver"], "gives no performance log (its logs: ['browser', 'driver'])"),
])
@pytest.mark.parametrize("pages", [PAGES[:1], PAGES])
def test_endpoint_without_the_capture_exits_1_with_the_reason(fake_endpoint, tmp_path, capabilities, log_types,
                                                              reason, pages):
    endpoint = fake_endpoint(capabilities, log_types)
    result = run_command(tmp_path, "scrape", *pages, "--remote", endpoint.url, "--workers", "2")
    assert result.returncode == 1, result.stderr
    assert f"the WebDriver endpoint at {endpoint.url} {reason}" in result.stderr
    assert "Traceback" not in result.stderr
    news = [r for r in endpoint.requests if r == ("POST", "/session")]
    assert len(news) == len(pages)
    assert endpoint.requests.count(("DELETE", "/session/fake1")) == len(pages)  # every session ended
    assert not (tmp_path / "posts.json").exists()


def test_unreachable_endpoint_exits_1(tmp_path):
    # Bound but not listening: a connection is refused, and no other test takes the port meanwhile.
    with socket.socket() as unreachable:
        unreachable.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{unreachable.getsockname()[1]}"
        result = run_command(tmp_path, "scrape", PAGES[0], "--remote", url)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1].startswith(
        f"tarnwick: the WebDriver endpoint at {url} could not be reached: ")


@pytest.mark.parametrize("args, complaint", [
    (["--pages", "absent.txt"], "cannot read --pages absent.txt"),
    (["--pages", "comments.txt"], "give at least one PAGE_URL"),
    ([PAGES[0], "--workers", "0"], "--workers must be 1 or more"),
    ([PAGES[0], "--pages-per-browser", "0"], "--pages-per-browser must be 1 or more"),
    ([PAGES[0], PAGES[1], "--resume"], "--resume takes one page"),
])
def test_page_list_usage_errors_exit_2(tmp_path, args, complaint):
    (tmp_path / "comments.txt").write_text("# nothing yet\n\n   \n")
    result = run_command(tmp_path, "scrape", *args)
    assert result.returncode == 2
    assert "usage: tarnwick" in result.stderr and complaint in result.stderr
