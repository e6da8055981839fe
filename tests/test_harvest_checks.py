"""What would keep a harvest from being written is found before the browser
starts: the output path, standard output, the --resume file's records, the
partial results of an earlier run, and (before a sign-in) the session's
folder. Each ends in one line: exit 2 for an option, 1 for a file."""
import json
import os
import subprocess

import pytest

from conftest import EMAIL, PASSWORD

PAGE = "https://www.facebook.com/somepage"
LONG_NAME = "x" * 247 + ".json"  # fits, but not with ".part" after it


def sys_is_closed():
    try:
        open("/sys/tarnwick-probe.json", "w").close()
    except OSError:
        return True
    os.unlink("/sys/tarnwick-probe.json")
    return False


def record(**fields):
    return {"post_id": "1", "content": "x", "created_time": "2024-01-31T23:59:59Z", **fields}


# name: (files to put in the folder, arguments after the page, exit status, the last line's start or end)
CASES = {
    "empty output name": ({}, ["--output", ""], 2, "error: --output needs a file name (- for standard output)"),
    "output is a folder": ({"sub/": None}, ["--output", "sub"], 1,
                           "tarnwick: cannot write sub: [Errno 21] Is a directory"),
    "folder missing": ({}, ["--output", "no/such/posts.json"], 1,
                       "tarnwick: cannot write no/such/posts.json: [Errno 2] No such file or directory"),
    "folder closed": ({}, ["--output", "/sys/posts.json"], 1,
                      "tarnwick: cannot write /sys/posts.json: [Errno 13] Permission denied: '/sys'"),
    "name too long for the partial results": ({}, ["--output", LONG_NAME], 1,
                                              f"tarnwick: cannot write {LONG_NAME}: [Errno 36] File name too long"),
    "resumed time not text": ({"posts.json": [record(), record(post_id="2", created_time=1706745599)]},
                              ["--resume"], 1,
                              "tarnwick: posts.json is not a list of records "
                              "(a post's \"created_time\" is neither text nor null); it was left as it is"),
    "resumed id not text": ({"posts.ndjson": "\n".join(json.dumps(r) for r in [record(post_id=["1"])])},
                            ["--resume", "--format", "ndjson"], 1,
                            "tarnwick: posts.ndjson is not a list of records "
                            "(a post's \"post_id\" is neither text, a whole number nor null); it was left as it is"),
    "partial results of another page": (
        {"posts.json.part": '{"tarnwick.page": "https://www.facebook.com/another"}\n' + json.dumps(record()) + "\n"},
        [], 1, "tarnwick: posts.json.part holds posts of https://www.facebook.com/another, which this command "
               "does not harvest: run the command that made it again, or remove the file"),
    "partial results not ours": ({"posts.json.part": "my notes\n"}, [], 1,
                                 "tarnwick: posts.json.part is not a file of partial results (a line is not "
                                 "JSON); it was left as it is"),
    "partial results with an odd time": (
        {"posts.json.part": json.dumps({"tarnwick.page": PAGE}) + "\n" + json.dumps(record(created_time=[1])) + "\n"},
        [], 1, "tarnwick: posts.json.part is not a file of partial results "
               "(a post's \"created_time\" is neither text nor null); it was left as it is"),
}


def lay_out(folder, files):
    for name, content in files.items():
        if name.endswith("/"):
            (folder / name).mkdir()
        elif isinstance(content, str):
            (folder / name).write_text(content)
        else:
            (folder / name).write_text(json.dumps(content))


def snapshot(folder):
    return {p.name: (p.read_bytes() if p.is_file() else None) for p in folder.iterdir() if not p.name.startswith(".")}


@pytest.mark.parametrize("case", CASES)
def test_scrape_checks_its_files_before_the_browser_starts(account, command, case):
    files, args, status, line = CASES[case]
    if case == "folder closed" and not sys_is_closed():
        pytest.skip("/sys takes new files here")
    lay_out(command.folder, files)
    before = snapshot(command.folder)
    result = command.run("scrape", PAGE, *args, email=EMAIL, password=PASSWORD)
    assert result.returncode == status, result
    last = result.stderr.splitlines()[-1]
    assert last.startswith(line) or last.endswith(line), result
    assert "Traceback" not in result.stderr
    assert account.requests == []
    assert command.processes.note() == set()
    assert snapshot(command.folder) == before  # every file left as it was


def test_a_closed_standard_output_is_found_before_the_browser_starts(account, command):
    argv = command.argv(["scrape", PAGE, "--output", "-"])
    result = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", *argv], cwd=command.folder, capture_output=False,
                            stderr=subprocess.PIPE, text=True, env=command.env(EMAIL, PASSWORD), timeout=120)
    assert result.returncode == 1, result.stderr
    assert result.stderr.splitlines()[-1] == "tarnwick: cannot write -: [Errno 9] Bad file descriptor: '<stdout>'"
    assert account.requests == []


@pytest.mark.parametrize("session, line", [
    ("/sys/session.json", "tarnwick: cannot save the session to /sys/session.json: [Errno 13] Permission denied"),
    ("file/session.json", "tarnwick: cannot save the session to file/session.json: [Errno 20] Not a directory"),
])
def test_login_checks_the_session_folder_before_signing_in(account, command, session, line):
    if session.startswith("/sys") and not sys_is_closed():
        pytest.skip("/sys takes new files here")
    (command.folder / "file").write_text("")
    result = command.run("login", "--session", session, email=EMAIL, password=PASSWORD)
    assert result.returncode == 1, result
    assert result.stderr.splitlines()[-1].startswith(line), result
    assert account.login_posts() == [] and account.requests == []
    assert command.processes.note() == set()


UMASK_WATCH = """
import os, sys
import tarnwick.harvest as harvest

os.chdir(sys.argv[1])
os.umask(0o027)
harvest.write_records([{"post_id": "1"}], "new.json")
harvest.write_records([{"post_id": "1"}], "new.json", "csv")
"""


def test_the_command_writer_never_changes_the_umask(tmp_path):
    import shutil
    import stat
    import sys

    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    result = subprocess.run(["strace", "-f", "-qq", "-e", "trace=umask", sys.executable, "-c", UMASK_WATCH,
                             str(tmp_path)], capture_output=True, text=True, cwd="/", timeout=120)
    assert result.returncode == 0, result.stderr
    calls = [line.split("=")[0].strip() for line in result.stderr.splitlines() if "umask(" in line]
    assert calls == ["umask(027)"]  # the script's own call, and no other
    assert stat.S_IMODE(os.stat(tmp_path / "new.json").st_mode) == 0o640
