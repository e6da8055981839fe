"""Every failure of the tarnwick command is one line with its documented exit
status, never a traceback: a real subprocess, real Chromium where one starts,
the local TLS site."""
import json
import os
import stat
import subprocess
import sys

import pytest

from conftest import EMAIL, PASSWORD, TARNWICK

PAGE = "https://www.facebook.com/somepage"
NOT_A_SESSION = "is not a saved session (delete it and run `tarnwick login`)"


def run_scrape(tmp_path, *args, env=None):
    """`tarnwick scrape ARGS` where no browser can start unnoticed: no site flags."""
    return subprocess.run([str(TARNWICK), "scrape", *args], capture_output=True, text=True, cwd=tmp_path,
                          env=env or {**os.environ, "XDG_CONFIG_HOME": str(tmp_path / "config")}, timeout=120)


def last_line(result):
    return result.stderr.strip().splitlines()[-1]


# ---- usage errors: status 2, scrape's own usage line


@pytest.mark.parametrize("args, complaint", [
    ([PAGE, "--posts", "-1"], "--posts must be 0 or more"),
    ([PAGE, "--max-scrolls", "-1"], "--max-scrolls must be 0 or more"),
    ([PAGE, "--workers", "0"], "--workers must be 1 or more"),
    ([PAGE, "--posts", "99999999999999999999"], "--posts is too large"),
    ([PAGE, "--max-scrolls", "99999999999999999999"], "--max-scrolls is too large"),
    ([PAGE, "--workers", "99999999999999999999"], "--workers is too large"),
    ([PAGE, "--comments", "99999999999999999999"], "--comments is too large"),
    ([PAGE, "--replies", "99999999999999999999"], "--replies is too large"),
    ([PAGE, "--pages-per-browser", "0"], "--pages-per-browser must be 1 or more"),
    ([PAGE, "--since", "9999-12-31T23:59:59-01:00"], "'9999-12-31T23:59:59-01:00'"),
    ([PAGE, "--until", "0001-01-01T00:00:00+01:00"], "'0001-01-01T00:00:00+01:00'"),
    ([PAGE, "--since", "2024-06-02", "--until", "2024-06-01"], "--since must be before --until"),
    ([PAGE, "--resume", "--format", "csv"], "--resume reads the earlier json or ndjson file back"),
    ([PAGE, "--resume", "--output", "-"], "--resume needs an output file"),
    ([PAGE, PAGE + "2", "--resume"], "--resume takes one page"),
    ([], "give at least one PAGE_URL"),
    ([PAGE, "--remote", "notaurl"], "--remote is not a WebDriver address: 'notaurl' (give http://HOST:PORT)"),
    (["--pages", "absent.txt"], "cannot read --pages absent.txt: No such file or directory"),
])
def test_scrape_usage_errors_show_the_scrape_usage_line(tmp_path, args, complaint):
    result = run_scrape(tmp_path, *args)
    assert result.returncode == 2, result.stderr
    assert result.stderr.startswith("usage: tarnwick scrape ")
    assert last_line(result).startswith("tarnwick scrape: error: ") and complaint in last_line(result)
    assert "Traceback" not in result.stderr and result.stdout == ""


@pytest.mark.parametrize("address", [
    "", " ", "not-an-address", "www.facebook.com", "javascript:alert(1)", "file:///etc/passwd",
    "data:text/html,<b>hi</b>", "https://", "https:///somepage", "ftp://www.facebook.com/somepage",
    "https://www.facebook.com/some page", "//www.facebook.com/somepage", "https://www.facebook.com:x/page",
])
def test_an_address_that_is_not_a_page_is_a_usage_error_naming_it(tmp_path, address):
    result = run_scrape(tmp_path, PAGE, address)
    assert result.returncode == 2, result.stderr
    assert result.stderr.startswith("usage: tarnwick scrape ")
    assert last_line(result) == f"tarnwick scrape: error: not a page address: {address!r} (give https://www.facebook.com/NAME)"


@pytest.mark.parametrize("extra", [[], [b"--db", b"store.db"], [b"--db", b"store.db", b"--output", b"posts.json"]])
def test_an_address_whose_bytes_are_not_utf8_is_a_usage_error_naming_it(tmp_path, extra):
    # The command line's bytes come decoded with surrogateescape: the browser
    # and the store could take no such address.
    result = subprocess.run([bytes(TARNWICK), b"scrape", b"https://www.facebook.com/caf\xe9", *extra],
                            capture_output=True, cwd=tmp_path, timeout=120,
                            env={**os.environ, "XDG_CONFIG_HOME": str(tmp_path / "config")})
    stderr = result.stderr.decode("utf-8", "replace")
    assert result.returncode == 2, stderr
    assert stderr.strip().splitlines()[-1] == ("tarnwick scrape: error: not a page address: "
                                               "'https://www.facebook.com/caf\\udce9' (give https://www.facebook.com/NAME)")
    assert not (tmp_path / "store.db").exists()
    result = subprocess.run([bytes(TARNWICK), b"scrape", PAGE.encode(), b"--remote", b"http://h\xe9st:4444"],
                            capture_output=True, cwd=tmp_path, timeout=120)
    assert result.returncode == 2
    assert result.stderr.decode().strip().splitlines()[-1].endswith("--remote is not a WebDriver address: "
                                                                  "'http://h\\udce9st:4444' (give http://HOST:PORT)")


def test_the_pages_file_is_utf8_with_an_optional_byte_order_mark(tmp_path):
    # A first "#" line after the mark is a comment; the address after it is checked and named.
    (tmp_path / "pages.txt").write_bytes("\ufeff# my pages\nnot-an-address\n".encode("utf-8"))
    result = run_scrape(tmp_path, "--pages", "pages.txt")
    assert result.returncode == 2, result.stderr
    assert last_line(result).endswith("not a page address: 'not-an-address' (give https://www.facebook.com/NAME)")
    (tmp_path / "latin.txt").write_bytes("https://www.facebook.com/caf\xe9\n".encode("latin-1"))
    result = run_scrape(tmp_path, "--pages", "latin.txt")
    assert result.returncode == 2 and last_line(result).endswith("cannot read --pages latin.txt: not UTF-8 text")


@pytest.mark.parametrize("args, shown", [
    (["https://www.facebook.com/\x1b[2J\x1b]0;owned\x07page"], r"'https://www.facebook.com/\x1b[2J\x1b]0;owned\x07page'"),
    (["--pages", "gone\x1b[31m\x9b.txt"], r"cannot read --pages gone\x1b[31m\x9b.txt: "),
])
def test_terminal_control_characters_are_echoed_escaped(tmp_path, args, shown):
    result = run_scrape(tmp_path, *args)
    assert result.returncode == 2, result.stderr
    assert shown in result.stderr
    assert not any(ch in result.stderr for ch in "\x1b\x07\x9b")


def test_selenium_is_kept_offline_and_silent_unless_the_caller_says_otherwise(tmp_path):
    """The variables go to the command's own environment, where Selenium's
    manager reads them; a caller's own setting stands."""
    script = ("import os, sys, tarnwick.harvest as h\n"
              "try:\n    h.main(['scrape'])\nexcept SystemExit:\n    pass\n"
              "print(os.environ.get('SE_OFFLINE'), os.environ.get('SE_AVOID_STATS'))\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("SE_")}
    shown = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert shown.stdout == "true true\n", shown.stderr
    env["SE_OFFLINE"] = "false"
    shown = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert shown.stdout == "false true\n", shown.stderr


def test_without_the_variables_a_run_prints_no_line_of_selenium(account, command):
    env = {k: v for k, v in command.env(email=EMAIL, password=PASSWORD).items() if not k.startswith("SE_")}
    result = command.run("scrape", PAGE, "--proxy", "http://127.0.0.1:9", env=env)
    assert result.returncode == 1, result
    lines = result.stderr.splitlines()
    assert lines[-1].startswith("tarnwick: the site could not be reached (net::ERR_")
    assert all(line.split(":")[0] in ("starting the browser", "opening the page") for line in lines[:-1]), lines


def test_an_unexpected_error_is_one_line_with_status_1(tmp_path):
    """A fault of ours (here a broken json module) is told in one line, not a traceback."""
    script = ("import sys, tarnwick.harvest as h\n"
              "class Broken:\n    def loads(self, text):\n        raise KeyError('inside')\n"
              "h.json = Broken()\n"
              f"sys.exit(h.main(['scrape', {PAGE!r}, '--session', 'session.json']))\n")
    (tmp_path / "session.json").write_text("[]")
    (tmp_path / "session.json").chmod(0o600)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 1, result.stderr
    assert result.stderr == ("tarnwick: unexpected error (KeyError: 'inside'); please report it, "
                             "with the command line that caused it\n")


# ---- session files: status 3 before any browser starts


BAD_SESSIONS = [
    '{"not": "cookies"}',
    '[["not a cookie mapping"]]',
    "[" * 100_000 + "]" * 100_000,  # deeper than any decoder goes
    '[{"name": "c_user", "value": "1"}]',  # no domain: the browser would refuse it
    '[{"name": "c_user", "value": "1", "domain": ""}]',
    '[{"name": "c_user", "value": 1, "domain": ".facebook.com"}]',
    '[{"name": "xs", "value": "1", "domain": ".facebook.com", "expiry": "soon"}]',
    '[{"name": "xs", "value": "1", "domain": ".facebook.com", "secure": "yes"}]',
    b"\xff\xfe not text",
    "",
    None,  # a folder where the file should be
]


@pytest.mark.parametrize("content", BAD_SESSIONS, ids=range(len(BAD_SESSIONS)))
@pytest.mark.parametrize("subcommand", ["scrape", "status"])
def test_a_file_that_is_not_a_session_exits_3_before_the_browser_starts(account, command, content, subcommand):
    command.session.parent.mkdir(parents=True)
    if content is None:
        command.session.mkdir()
    elif isinstance(content, bytes):
        command.session.write_bytes(content)
    else:
        command.session.write_text(content)
    args = [subcommand, PAGE] if subcommand == "scrape" else [subcommand]
    result = command.run(*args, email=EMAIL, password=PASSWORD)
    assert result.returncode == 3, result
    assert last_line(result) == f"tarnwick: not signed in: {command.session} {NOT_A_SESSION}"
    assert "Traceback" not in result.stderr
    assert account.requests == [] and command.processes.note() == set()


def test_a_session_others_could_read_is_made_private_with_a_warning(account, command):
    session = account.new_session()
    cookies = [{"name": name, "value": value, "domain": ".facebook.com", "path": "/", "secure": True,
                "httpOnly": True} for name, value in session.items()]
    command.session.parent.mkdir(parents=True, mode=0o755)
    command.session.parent.chmod(0o755)
    command.session.write_text(json.dumps(cookies))
    command.session.chmod(0o644)
    result = command.run("status")
    assert result.returncode == 0, result
    assert stat.S_IMODE(command.session.stat().st_mode) == 0o600
    assert stat.S_IMODE(command.session.parent.stat().st_mode) == 0o700
    warnings = [line for line in result.stderr.splitlines() if line.startswith("tarnwick: warning: ")]
    assert warnings == [
        f"tarnwick: warning: {command.session} could be read by other users; it is now private (mode 0600)",
        f"tarnwick: warning: the session folder {command.session.parent} could be read by other users; "
        "it is now private (mode 0700)",
    ]


# ---- pages that are not available: status 4 at the first reading


@pytest.mark.parametrize("status", [404, 410, 200])
def test_a_page_that_is_not_available_ends_at_its_first_reading(account, command, status):
    account.missing_pages = {"/gone": status}
    command.save_session()
    result = command.run("scrape", "https://www.facebook.com/gone")
    assert result.returncode == 4, result
    assert last_line(result) == ("tarnwick: https://www.facebook.com/gone is not available (page not available): "
                                 "check the address, and that the account may see the page")
    assert not any(line.startswith("scrolling") for line in result.stderr.splitlines()), result
    assert account.graphql_answers == []
    assert not (command.folder / "posts.json").exists()
