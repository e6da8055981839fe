"""The tarnwick command end to end: a real subprocess, real Chromium, the local TLS site."""
import csv
import io
import json
import os
import re
import signal
import stat
import subprocess
import sys
import time
from importlib import metadata

import pytest

from conftest import EMAIL, PASSWORD, TARNWICK

import tarnwick
import tarnwick.gleanwork as gleanwork
import tarnwick.harvest as harvest

PAGE = "https://www.facebook.com/somepage"
def login(command):
    result = command.run("login", email=EMAIL, password=PASSWORD)
    assert result.returncode == 0, result
    return result


# ---- without a browser


def test_version_prints_the_package_version():
    result = subprocess.run([str(TARNWICK), "--version"], capture_output=True, text=True)
    assert result.returncode == 0
    assert result.stdout == f"tarnwick {tarnwick.__version__}\n" == f"tarnwick {metadata.version('tarnwick')}\n"


@pytest.mark.parametrize("args, complaint", [
    ([], "required: command"),
    (["scrape"], "PAGE_URL"),
    (["scrape", PAGE, "--posts", "-1"], "--posts must be 0 or more"),
    (["scrape", PAGE, "--posts", "many"], "invalid int value"),
    (["scrape", PAGE, "--format", "xml"], "invalid choice"),
    # credentials are never taken from the command line
    (["login", "--password", "hunter2"], "unrecognized arguments"),
    (["frobnicate"], "invalid choice"),
])
def test_usage_errors_exit_2_with_argparse_message(args, complaint, tmp_path):
    result = subprocess.run([str(TARNWICK), *args], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 2
    assert "usage: tarnwick" in result.stderr and complaint in result.stderr
    assert result.stdout == ""
    assert list(tmp_path.iterdir()) == []


# ---- sessions


def test_login_then_scrape_types_no_credentials(account, command):
    """The installed script, every pause as written, on a saved session."""
    result = login(command)
    assert result.stdout == b""
    assert len(account.login_posts()) == 1

    mode = stat.S_IMODE(command.session.stat().st_mode)
    assert mode == 0o600
    assert stat.S_IMODE(command.session.parent.stat().st_mode) == 0o700
    text = command.session.read_text()
    cookies = json.loads(text)
    assert {"c_user", "xs"} <= {c["name"] for c in cookies}
    assert PASSWORD not in text and EMAIL not in text
    assert text not in result.stderr

    scraped = command.run("scrape", PAGE, "--posts", "5", fast=False)
    assert scraped.returncode == 0, scraped
    assert len(account.login_posts()) == 1  # no second sign-in
    posts = json.loads((command.folder / "posts.json").read_text())
    assert len(posts) == 5
    assert scraped.stdout == b""
    assert command.session.read_text() not in scraped.stderr


def test_stale_session_with_credentials_signs_in_again_and_saves(account, command):
    login(command)
    before = {c["name"]: c["value"] for c in json.loads(command.session.read_text())}
    account.expire_sessions()

    result = command.run("scrape", PAGE, "--posts", "3", email=EMAIL, password=PASSWORD)
    assert result.returncode == 0, result
    assert len(account.login_posts()) == 2
    after = {c["name"]: c["value"] for c in json.loads(command.session.read_text())}
    assert after["xs"] != before["xs"]
    assert stat.S_IMODE(command.session.stat().st_mode) == 0o600
    assert len(json.loads((command.folder / "posts.json").read_text())) == 3


def test_stale_session_without_credentials_exits_3(account, command):
    login(command)
    account.expire_sessions()
    result = command.run("scrape", PAGE)
    assert result.returncode == 3, result
    assert "not signed in" in result.stderr and "sign-in form" in result.stderr
    assert len(account.login_posts()) == 1
    assert not (command.folder / "posts.json").exists()


def test_scrape_without_session_signs_in_with_credentials(account, command):
    result = command.run("scrape", PAGE, "--posts", "4", email=EMAIL, password=PASSWORD)
    assert result.returncode == 0, result
    assert command.session.exists()
    assert len(json.loads((command.folder / "posts.json").read_text())) == 4


@pytest.mark.parametrize("args", [["login"], ["scrape", PAGE]])
@pytest.mark.parametrize("mode, shown", [("security", "/checkpoint/"), ("two_step", "/two_step_verification/")])
def test_security_check_exits_3_naming_it(account, command, mode, shown, args):
    account.checkpoint = mode
    result = command.run(*args, email=EMAIL, password=PASSWORD)
    assert result.returncode == 3, result
    assert "security check" in result.stderr and shown in result.stderr
    assert not command.session.exists()


def test_wrong_password_exits_3(account, command):
    result = command.run("login", email=EMAIL, password="wrong")
    assert result.returncode == 3, result
    assert "sign-in form again" in result.stderr
    assert not command.session.exists()


def test_login_without_credentials_exits_3(account, command):
    result = command.run("login")
    assert result.returncode == 3
    assert "TARNWICK_EMAIL" in result.stderr
    assert account.login_posts() == []


def test_status_follows_the_session(account, command):
    missing = command.run("status")
    assert missing.returncode == 3 and "no saved session" in missing.stderr
    login(command)
    assert command.run("status").returncode == 0
    account.expire_sessions()
    stale = command.run("status")
    assert stale.returncode == 3 and "expired" in stale.stderr


# ---- outcomes


def test_page_without_posts_exits_4(account, command):
    account.use_timeline(0, pinned=0)
    account.prefetch = 0
    result = command.run("scrape", PAGE, email=EMAIL, password=PASSWORD)
    assert result.returncode == 4, result
    assert "no post was found" in result.stderr
    assert not (command.folder / "posts.json").exists()


def test_missing_page_exits_4(account, command):
    account.missing_pages = {"/gone"}
    result = command.run("scrape", "https://www.facebook.com/gone", email=EMAIL, password=PASSWORD)
    assert result.returncode == 4, result


def test_unreachable_site_exits_1_with_one_line(account, command):
    result = command.run("scrape", PAGE, "--proxy", "http://127.0.0.1:9", email=EMAIL, password=PASSWORD)
    assert result.returncode == 1, result
    assert result.stderr.strip().splitlines()[-1].startswith("tarnwick: the site could not be reached (net::ERR_")
    assert "Traceback" not in result.stderr


def test_missing_chromedriver_exits_1_with_one_line(command, tmp_path):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    env = command.env(PATH=str(empty), SE_CACHE_PATH=str(tmp_path / "se-cache"),
                      TARNWICK_EMAIL=EMAIL, TARNWICK_PASSWORD=PASSWORD)
    result = command.run("scrape", PAGE, env=env)
    assert result.returncode == 1, result
    assert result.stderr.strip().splitlines()[-1] == "tarnwick: Chrome or chromedriver not found"


def test_unwritable_output_exits_1_before_the_browser_starts(account, command):
    result = command.run("scrape", PAGE, "--output", "no/such/folder/posts.csv", email=EMAIL, password=PASSWORD)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1].startswith("tarnwick: cannot write no/such/folder/posts.csv: ")
    assert account.requests == []
    assert command.processes.note() == set()


@pytest.mark.parametrize("content", ['{"not": "cookies"}', '[["not a cookie mapping"]]'])
def test_a_file_that_is_not_a_session_exits_1_with_one_line(account, command, content):
    command.session.parent.mkdir(parents=True)
    command.session.write_text(content)
    result = command.run("scrape", PAGE)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1].endswith(
        "is not a saved session (delete it and run `tarnwick login`)")
    assert "Traceback" not in result.stderr


def test_unexpected_error_exits_1_with_its_traceback(account, command):
    # Selenium refuses an address that is not one, deep in its own code.
    result = command.run("scrape", "not-an-address", email=EMAIL, password=PASSWORD)
    assert result.returncode == 1
    assert "Traceback (most recent call last):" in result.stderr
    assert "selenium" in result.stderr
    assert "selenium.common.exceptions.InvalidArgumentException: Message: invalid argument" in result.stderr


def test_unexpected_error_from_the_module_itself_exits_1(account, command):
    command.session.mkdir(parents=True)  # a folder where the session file should be
    result = command.run("scrape", PAGE, email=EMAIL, password=PASSWORD)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1].startswith("IsADirectoryError: [Errno 21]")
    assert not (command.folder / "posts.json").exists()


# ---- formats


def class_json_bytes(records, tmp_path):
    """The bytes the class's own writer gives for the records."""
    path = tmp_path / "class.json"
    gleanwork.FacebookScraper("", "").save_to_json(records, str(path))
    return path.read_bytes()


def test_json_output_is_the_class_writer_bytes(account, command, tmp_path):
    result = command.run("scrape", PAGE, "--posts", "8", "--output", "out.json", email=EMAIL, password=PASSWORD)
    assert result.returncode == 0, result
    data = (command.folder / "out.json").read_bytes()
    records = json.loads(data)
    assert len(records) == 8
    assert data == class_json_bytes(records, tmp_path)
    assert stat.S_IMODE((command.folder / "out.json").stat().st_mode) == 0o666 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_ndjson_to_stdout_keeps_stdout_data_only(account, command):
    result = command.run("scrape", PAGE, "--posts", "6", "--format", "ndjson", "--output", "-",
                         email=EMAIL, password=PASSWORD)
    assert result.returncode == 0, result
    lines = result.stdout.decode("utf-8").split("\n")
    assert lines[-1] == ""
    records = [json.loads(line) for line in lines[:-1]]
    assert len(records) == 6 and len({r["post_id"] for r in records}) == 6
    assert "done: 6 posts" in result.stderr
    assert all(not line.startswith("{") for line in result.stderr.splitlines())
    assert not (command.folder / "posts.ndjson").exists()


def test_csv_parses_back_with_the_csv_module(account, command):
    result = command.run("scrape", PAGE, "--posts", "7", "--format", "csv", email=EMAIL, password=PASSWORD)
    assert result.returncode == 0, result
    data = (command.folder / "posts.csv").read_bytes()
    rows = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
    assert rows[0][:27] == RECORD_KEYS and rows[0][27:] == OPTIONAL_KEYS
    assert len(rows) == 8 and all(len(row) == len(rows[0]) for row in rows)
    first = dict(zip(rows[0], rows[1]))
    hashtags = json.loads(first["hashtags"])
    assert isinstance(hashtags, list)
    assert first["hashtags"] == json.dumps(hashtags, separators=(",", ":"), ensure_ascii=False)
    assert json.loads(first["num_likes_type"])["type"] == "Like"
    assert first["is_page"] == "true"
    assert all(row[rows[0].index("page_email")] == "" for row in rows[1:])  # never set: empty cells


def test_quiet_run_writes_nothing_to_stderr(account, command):
    result = command.run("scrape", PAGE, "--posts", "2", "--quiet", email=EMAIL, password=PASSWORD)
    assert result.returncode == 0
    assert result.stderr == ""


def test_plain_progress_lines_are_few(account, command):
    result = command.run("scrape", PAGE, "--posts", "20", email=EMAIL, password=PASSWORD, scale=0.05)
    assert result.returncode == 0
    lines = result.stderr.splitlines()
    assert "\r" not in result.stderr and "\x1b" not in result.stderr
    assert lines[-1].startswith("done: 20 posts written to posts.json (target reached)")
    steps = [line.split(":")[0] for line in lines]
    assert {"starting the browser", "signing in", "scrolling"} <= set(steps)
    assert len(lines) < 20
    # A reading may bring more posts than asked; the line counts only those kept.
    counts = [re.search(r": (\d+) of (\d+) posts", line) for line in lines]
    assert all(int(m[1]) <= int(m[2]) for m in counts if m)


RECORD_KEYS = [
    "url", "post_id", "user_url", "user_username_raw", "content", "date_posted", "num_comments", "num_shares",
    "num_likes_type", "likes", "count_reactions_type", "hashtags", "post_type", "is_sponsored", "attachments",
    "media_urls", "page_name", "profile_id", "page_url", "profile_handle", "page_is_verified", "shortcode",
    "is_page", "timestamp", "permalink_url", "created_time", "author_name",
]
OPTIONAL_KEYS = [
    "video_view_count", "page_followers", "page_category", "page_intro", "page_logo", "avatar_image_url",
    "header_image", "page_external_website", "page_email", "page_creation_time",
]


# ---- interrupts


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_interrupt_during_scroll_keeps_the_previous_file_and_no_browser(account, command, signum, status):
    previous = b'[{"post_id": "kept"}]\n'
    (command.folder / "posts.json").write_bytes(previous)
    account.use_timeline(300)
    process = command.start("scrape", PAGE, "--posts", "0", email=EMAIL, password=PASSWORD, scale=0.2)
    account.wait_for(lambda: len(account.graphql_answers) >= 2, timeout=60, what="scrolling")
    command.processes.note()
    process.send_signal(signum)
    result = command.wait(process, timeout=60)
    assert result.returncode == status, result
    assert ("terminated" if signum == signal.SIGTERM else "interrupted") in result.stderr
    assert (command.folder / "posts.json").read_bytes() == previous
    # What the run found waits beside it, private, for the run that continues it.
    assert sorted(p.name for p in command.folder.iterdir()) == [".stderr", ".stdout", "config", "posts.json",
                                                                "posts.json.part"]
    assert stat.S_IMODE((command.folder / "posts.json.part").stat().st_mode) == 0o600
    assert result.stderr.splitlines()[-1].endswith(" kept in posts.json.part; run the same command again to continue")
    command.processes.assert_none_left()


# ---- on a terminal


# The site's server thread runs in this process; the child execs at once.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_terminal_prompts_for_credentials_and_rewrites_one_progress_line(account, command):
    import pexpect

    argv = command.argv(["login"])
    env = command.env()
    output = io.BytesIO()
    child = pexpect.spawn(argv[0], argv[1:], cwd=str(command.folder), env=env, timeout=60)
    child.logfile_read = output
    child.expect("E-mail address: ")
    child.sendline(EMAIL)
    child.expect("Password: ")
    child.sendline(PASSWORD)
    while child.isalive():
        command.processes.note()
        child.expect([pexpect.EOF, pexpect.TIMEOUT], timeout=0.2)
    child.close()
    assert child.exitstatus == 0, output.getvalue()
    shown = output.getvalue()
    assert PASSWORD.encode() not in shown  # not echoed
    assert b"\r" in shown and b"\x1b[K" in shown
    assert b"signed in; session saved to " + str(command.session).encode() in shown
    assert [(l["email"], l["password"]) for l in account.logins] == [(EMAIL, PASSWORD)]
    assert command.session.exists()


def test_terminated_while_the_browser_starts_leaves_no_browser(account, command):
    """A kill that lands while Chrome is starting waits until the driver can
    close it; whenever it lands, the outcome is the same."""
    from conftest import browser_process_ids

    process = command.start("scrape", PAGE, email=EMAIL, password=PASSWORD)
    deadline = time.monotonic() + 30
    while not browser_process_ids() and time.monotonic() < deadline:
        time.sleep(0.005)
    command.processes.note()
    process.send_signal(signal.SIGTERM)
    result = command.wait(process, timeout=60)
    assert result.returncode == 143, result
    assert not (command.folder / "posts.json").exists()
    command.processes.assert_none_left()
