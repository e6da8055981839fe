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
from pathlib import Path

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
    before = command.save_session()
    account.expire_sessions()

    result = command.run("scrape", PAGE, "--posts", "3", email=EMAIL, password=PASSWORD)
    assert result.returncode == 0, result
    assert len(account.login_posts()) == 1
    after = {c["name"]: c["value"] for c in json.loads(command.session.read_text())}
    assert after["xs"] != before["xs"]
    assert stat.S_IMODE(command.session.stat().st_mode) == 0o600
    assert len(json.loads((command.folder / "posts.json").read_text())) == 3


def test_stale_session_without_credentials_exits_3(account, command):
    command.save_session()
    account.expire_sessions()
    result = command.run("scrape", PAGE)
    assert result.returncode == 3, result
    assert "not signed in" in result.stderr and "sign-in form" in result.stderr
    assert account.login_posts() == []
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
    command.save_session()
    assert command.run("status").returncode == 0
    account.expire_sessions()
    stale = command.run("status")
    assert stale.returncode == 3 and "expired" in stale.stderr


# ---- sessions from a browser's exported cookies (two-step accounts)


def exported(account, form, live=True, site_cookies=None):
    """An export of the browser's cookies, as a user makes one: the site's
    session among another site's cookies."""
    later = int(time.time()) + 30 * 86400
    cookies = site_cookies if site_cookies is not None else account.new_session()
    if form == "cookies.txt":
        lines = ["# Netscape HTTP Cookie File", "# https://curl.se/docs/http-cookies.html", ""]
        lines += [f"#HttpOnly_.facebook.com\tTRUE\t/\tTRUE\t{later}\t{name}\t{value}" for name, value in cookies.items()]
        lines += ["www.facebook.com\tFALSE\t/\tTRUE\t0\twd\t1280x720",
                  f".example.org\tTRUE\t/\tFALSE\t{later}\tother\tsecret-of-another-site"]
        return "\n".join(lines) + "\n"
    entries = [{"domain": ".facebook.com", "expirationDate": later + 0.5, "hostOnly": False, "httpOnly": True,
                "name": name, "path": "/", "sameSite": "no_restriction", "secure": True, "session": False,
                "storeId": "0", "value": value} for name, value in cookies.items()]
    entries.append({"domain": ".example.org", "expirationDate": later, "hostOnly": False, "httpOnly": False,
                    "name": "other", "path": "/", "sameSite": "lax", "secure": False, "session": False,
                    "storeId": "0", "value": "secret-of-another-site"})
    return json.dumps(entries, indent=4)


@pytest.mark.parametrize("form", ["cookies.txt", "json"])
def test_login_from_exported_cookies_keeps_the_site_session(account, command, form):
    (command.folder / "cookies.export").write_text(exported(account, form))
    result = command.run("login", "--cookies", "cookies.export")
    assert result.returncode == 0, result
    assert account.login_posts() == []  # no password typed anywhere
    assert stat.S_IMODE(command.session.stat().st_mode) == 0o600
    saved = json.loads(command.session.read_text())
    assert {"c_user", "xs"} <= {c["name"] for c in saved}
    assert all(c["domain"].endswith("facebook.com") for c in saved)
    assert "secret-of-another-site" not in command.session.read_text()
    assert result.stderr.strip().splitlines()[-1].startswith(f"signed in; session saved to {command.session}")
    assert command.run("status").returncode == 0


def test_exported_cookies_of_an_ended_session_exit_3(account, command):
    (command.folder / "cookies.json").write_text(exported(account, "json"))
    account.expire_sessions()
    result = command.run("login", "--cookies", "cookies.json")
    assert result.returncode == 3, result
    assert "the exported cookies hold no live session" in result.stderr
    assert not command.session.exists()


HOUR = 3600


@pytest.mark.parametrize("content, status, complaint", [
    (None, 1, "cannot read cookies.export: No such file or directory"),
    ("hello\n", 1, "cookies.export is neither a cookies.txt file nor a JSON list of cookies"),
    ("[1, 2]", 1, "cookies.export is neither a cookies.txt file nor a JSON list of cookies"),
    ('[{"name": "xs", "value": "1"}]', 1, "cookies.export is neither a cookies.txt file nor a JSON list"),
    ("# Netscape HTTP Cookie File\n.facebook.com\tTRUE\t/\n", 1, "is neither a cookies.txt file nor"),
    ("# Netscape HTTP Cookie File\n.example.org\tTRUE\t/\tTRUE\t0\tc_user\t1\n"
     ".example.org\tTRUE\t/\tTRUE\t0\txs\t2\n", 3, "holds no session of the site"),
    ("# Netscape HTTP Cookie File\n.facebook.com\tTRUE\t/\tTRUE\t0\tc_user\t1\n", 3,
     "holds no session of the site"),
    (f"# Netscape HTTP Cookie File\n.facebook.com\tTRUE\t/\tTRUE\t0\tc_user\t1\n"
     f".facebook.com\tTRUE\t/\tTRUE\t{int(time.time()) - HOUR}\txs\t2\n", 3, "holds no session of the site"),
])
def test_exported_cookies_are_checked_before_the_browser_starts(account, command, content, status, complaint):
    if content is not None:
        (command.folder / "cookies.export").write_text(content)
    result = command.run("login", "--cookies", "cookies.export")
    assert result.returncode == status, result
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("tarnwick: ") and complaint in last and "Traceback" not in result.stderr
    assert account.requests == [] and command.processes.note() == set()
    assert not command.session.exists()


# ---- outcomes


def test_page_without_posts_exits_4(account, command):
    command.save_session()
    account.use_timeline(0, pinned=0)
    account.prefetch = 0
    result = command.run("scrape", PAGE)
    assert result.returncode == 4, result
    assert "no post was found" in result.stderr
    assert not (command.folder / "posts.json").exists()


def test_unreachable_site_exits_1_with_one_line(account, command):
    result = command.run("scrape", PAGE, "--proxy", "http://127.0.0.1:9", email=EMAIL, password=PASSWORD)
    assert result.returncode == 1, result
    assert result.stderr.strip().splitlines()[-1].startswith("tarnwick: the site could not be reached (net::ERR_")
    assert "Traceback" not in result.stderr


def test_missing_chromedriver_exits_1_saying_how_to_install_it(command, tmp_path):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    env = command.env(PATH=str(empty), SE_CACHE_PATH=str(tmp_path / "se-cache"),
                      TARNWICK_EMAIL=EMAIL, TARNWICK_PASSWORD=PASSWORD)
    result = command.run("scrape", PAGE, env=env)
    assert result.returncode == 1, result
    assert result.stderr.strip().splitlines()[-1] == (
        "tarnwick: Chrome or chromedriver not found; install them (on Debian: apt-get install chromium chromium-driver)")


def test_unwritable_output_exits_1_before_the_browser_starts(account, command):
    result = command.run("scrape", PAGE, "--output", "no/such/folder/posts.csv", email=EMAIL, password=PASSWORD)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1].startswith("tarnwick: cannot write no/such/folder/posts.csv: ")
    assert account.requests == []
    assert command.processes.note() == set()


# ---- formats


def class_json_bytes(records, tmp_path):
    """The bytes the class's own writer gives for the records."""
    path = tmp_path / "class.json"
    gleanwork.FacebookScraper("", "").save_to_json(records, str(path))
    return path.read_bytes()


def test_json_output_is_the_class_writer_bytes(account, command, tmp_path):
    command.save_session()
    result = command.run("scrape", PAGE, "--posts", "8", "--output", "out.json")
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
    command.save_session()
    result = command.run("scrape", PAGE, "--posts", "6", "--format", "ndjson", "--output", "-")
    assert result.returncode == 0, result
    lines = result.stdout.decode("utf-8").split("\n")
    assert lines[-1] == ""
    records = [json.loads(line) for line in lines[:-1]]
    assert len(records) == 6 and len({r["post_id"] for r in records}) == 6
    assert "done: 6 posts" in result.stderr
    assert all(not line.startswith("{") for line in result.stderr.splitlines())
    assert not (command.folder / "posts.ndjson").exists()


def test_csv_parses_back_with_the_csv_module(account, command):
    command.save_session()
    result = command.run("scrape", PAGE, "--posts", "7", "--format", "csv")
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


@pytest.mark.parametrize("text, cell", [
    ('=HYPERLINK("https://evil.example/","open")', '\'=HYPERLINK("https://evil.example/","open")'),
    ("+31 20 555 0100", "'+31 20 555 0100"),
    ("-1 for this", "'-1 for this"),
    ("@everyone", "'@everyone"),
    ("\tindented", "'\tindented"),
    ("\rreturn", "'\rreturn"),
    ("a = b", "a = b"),
    ("", ""),
])
def test_csv_cells_a_spreadsheet_would_run_start_with_a_quote(text, cell):
    record = {"url": "https://www.facebook.com/somepage/posts/1", "post_id": "1", "content": text,
              "num_comments": -3, "hashtags": ["x"]}
    rows = list(csv.reader(io.StringIO(harvest.encode_records([record], "csv").decode("utf-8"), newline="")))
    row = dict(zip(rows[0], rows[1]))
    assert row["content"] == cell
    assert row["num_comments"] == "-3" and row["hashtags"] == '["x"]'  # numbers and JSON cells as they are
    assert json.loads(harvest.encode_records([record], "json"))[0]["content"] == text
    assert json.loads(harvest.encode_records([record], "ndjson"))["content"] == text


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


# ---- several pages


def test_pages_that_give_the_same_posts_write_each_post_once(account, command):
    """Addresses without a scheme, with and without the trailing slash, and a
    page that is not available: every post once, the first page's record."""
    command.save_session()
    account.missing_pages = {"/gone"}
    result = command.run("scrape", "facebook.com/somepage", "www.facebook.com/somepage/",
                         "https://www.facebook.com/gone", "--posts", "4", "--workers", "3")
    assert result.returncode == 4, result
    posts = json.loads((command.folder / "posts.json").read_text())
    assert len(posts) == 4 == len({p["post_id"] for p in posts})
    lines = result.stderr.splitlines()
    assert any(line.startswith("https://facebook.com/somepage: 4 posts (target reached), ") for line in lines)
    assert any(line.startswith("https://www.facebook.com/somepage/: 4 posts (target reached), ") for line in lines)
    assert any(line.startswith("https://www.facebook.com/gone: no post found (page not available), ")
               for line in lines), lines
    assert lines[-1] == "done: 4 posts from 2 of 3 pages written to posts.json"
    assert {"/somepage", "/somepage/"} <= {r["path"] for r in account.requests}


# ---- trying it without an account


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_dev_try_prints_command_lines_that_work(command, tmp_path):
    """dev/try's lines, run as printed (the pauses shortened), against the site it started."""
    import shlex
    from conftest import FAST_COMMAND

    script = Path(__file__).resolve().parent.parent / "dev" / "try.py"
    shown = subprocess.Popen([sys.executable, "-P", str(script), "--posts", "3"], stdout=subprocess.PIPE,
                             text=True, cwd=tmp_path)
    try:
        lines = []
        for line in shown.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith("Ctrl-C"):
                break
        commands = [shlex.split(line) for line in lines if line.startswith("  ")]
        assert commands[0][0] == "export" and [c[1] for c in commands[1:]] == ["login", "status", "scrape"]
        env = {k: v for k, v in command.env().items() if not k.startswith("TARNWICK_")}
        env.update(item.split("=", 1) for item in commands[0][1:])
        for argv in commands[1:]:
            assert argv[0] == str(TARNWICK)
            result = subprocess.run([sys.executable, str(FAST_COMMAND), *argv[1:]], cwd=command.folder, env=env,
                                    capture_output=True, text=True, timeout=120)
            assert result.returncode == 0, (argv, result.stderr)
        assert len(json.loads((command.folder / "try_posts.json").read_text())) == 3
        folder = Path(commands[1][commands[1].index("--session") + 1]).parent
        assert folder.exists()
    finally:
        shown.send_signal(signal.SIGINT)
        shown.wait(timeout=60)
    assert not folder.exists()


# ---- interrupts


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_interrupt_during_scroll_keeps_the_previous_file_and_no_browser(account, command, signum, status):
    command.save_session()
    previous = b'[{"post_id": "kept"}]\n'
    (command.folder / "posts.json").write_bytes(previous)
    account.use_timeline(300)
    process = command.start("scrape", PAGE, "--posts", "0", scale=0.2)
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


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_progress_of_several_pages_fits_an_80_column_terminal(account, command):
    import pexpect

    account.own_posts_per_page = True
    pages = [f"https://www.facebook.com/{'a-page-with-a-very-long-name-' * 4}{k}" for k in (1, 2)]
    argv = command.argv(["scrape", *pages, "--posts", "3", "--workers", "2"])
    output = io.BytesIO()
    child = pexpect.spawn(argv[0], argv[1:], cwd=str(command.folder), env=command.env(EMAIL, PASSWORD),
                          timeout=120, dimensions=(24, 80))
    child.logfile_read = output
    while child.isalive():
        command.processes.note()
        child.expect([pexpect.EOF, pexpect.TIMEOUT], timeout=0.2)
    child.close()
    assert child.exitstatus == 0, output.getvalue()
    shown = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", output.getvalue().decode("utf-8"))
    lines = [line for line in re.split(r"[\r\n]", shown) if line]
    assert max(len(line) for line in lines) < 80, [line for line in lines if len(line) >= 80]
    assert any(re.fullmatch(r"https://www\.fa.*\.\.\..*-name-1: .*, \d+ s", line) for line in lines), lines
    # Each page's own line closes with its posts: two workers opening their
    # lines at once must not end up sharing one.
    for k in (1, 2):
        closing = [line for line in lines if re.fullmatch(rf".*-name-{k}: 3 posts \(target reached\), \d+ s", line)]
        assert len(closing) == 1, lines
    assert len(json.loads((command.folder / "posts.json").read_text())) == 6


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
