"""Nothing a harvest gathered is lost: OUTPUT.part keeps every post as it is
found, an interrupted, killed or failed run leaves the output as it was, and
the same command run again continues from what was kept. Real subprocesses,
real Chromium and the local site."""
import json
import os
import random
import re
import signal
import stat
import threading
import time

import pytest

from local_site import story_post_id

PAGE = "https://www.facebook.com/somepage"
OTHER = "https://www.facebook.com/otherpage"
KEPT = re.compile(r"^tarnwick: (?:interrupted|terminated): (\d+) posts? kept in posts\.json\.part; "
                  r"run the same command again to continue$")


def part_lines(path):
    """The lines of a partial results file, decoded."""
    return [json.loads(line) for line in path.read_text("utf-8").splitlines()]


def part_ids(path):
    return {line["post_id"] for line in part_lines(path) if "post_id" in line}


def ids(records):
    return [r["post_id"] for r in records]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL], ids=["ctrl-c", "sigterm", "kill-9"])
def test_an_interrupted_harvest_continues_to_every_post_exactly_once(account, command, signum):
    command.save_session()
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    stories = account.use_timeline(40)
    previous = b'["an earlier run"]'
    output = command.folder / "posts.json"
    output.write_bytes(previous)
    part = command.folder / "posts.json.part"

    process = command.start("scrape", PAGE, "--posts", "0", scale=0.05)
    answers = rng.randint(1, 8)
    account.wait_for(lambda: len(account.graphql_answers) >= answers, timeout=90, what="scrolling")
    time.sleep(rng.uniform(0, 0.6))  # a random moment of the harvest
    command.processes.note()
    process.send_signal(signum)
    result = command.wait(process, timeout=60)
    if signum == signal.SIGKILL:
        command.processes.end_leftovers()  # no one closes the browser of a killed process
    assert result.returncode == {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGKILL: -9}[signum], (seed, result)
    assert output.read_bytes() == previous  # byte for byte
    assert stat.S_IMODE(part.stat().st_mode) == 0o600
    kept = part_ids(part)
    assert kept, seed
    if signum != signal.SIGKILL:
        found = KEPT.match(result.stderr.splitlines()[-1])
        assert found and int(found[1]) == len(kept), (seed, result)

    answered = len(account.graphql_answers)
    again = command.run("scrape", PAGE, "--posts", "0", scale=0.05)
    assert again.returncode == 0, (seed, again)
    records = json.loads(output.read_bytes())
    assert sorted(ids(records)) == sorted(story_post_id(s) for s in stories), seed  # each post once
    assert kept <= set(ids(records))
    assert not part.exists()
    assert len(account.graphql_answers) > answered
    command.processes.assert_none_left()


def test_a_continued_harvest_goes_on_to_the_target(account, command):
    command.save_session()
    account.use_timeline(60)
    part = command.folder / "posts.json.part"
    process = command.start("scrape", PAGE, "--posts", "25", scale=0.1)
    account.wait_for(lambda: len(account.graphql_answers) >= 2, timeout=60, what="scrolling")
    command.processes.note()
    process.send_signal(signal.SIGINT)
    assert command.wait(process, timeout=60).returncode == 130
    kept = part_ids(part)
    assert 0 < len(kept) < 25

    again = command.run("scrape", PAGE, "--posts", "25")
    assert again.returncode == 0, again
    assert again.stderr.splitlines()[-1].startswith("done: 25 posts written to posts.json (target reached)")
    records = json.loads((command.folder / "posts.json").read_bytes())
    assert len(records) == len(set(ids(records))) == 25
    times = [r["created_time"] for r in records]
    assert times == sorted(times, reverse=True)
    assert not part.exists()


def test_several_pages_continue_with_the_pages_that_did_not_end(account, command):
    command.save_session()
    account.use_timeline(40)
    part = command.folder / "posts.json.part"

    def first_page_ended():
        return part.exists() and any(line.get("tarnwick.page_ended") == PAGE for line in part_lines(part))

    process = command.start("scrape", PAGE, OTHER, "--posts", "20", "--workers", "1", scale=0.1)
    account.wait_for(first_page_ended, timeout=120, what="the first page's end")
    command.processes.note()
    process.send_signal(signal.SIGINT)
    result = command.wait(process, timeout=60)
    assert result.returncode == 130, result
    assert not (command.folder / "posts.json").exists()
    lines = part_lines(part)
    assert {"tarnwick.page_ended": PAGE, "reason": "target reached"} in lines
    assert not any(line.get("tarnwick.page_ended") == OTHER for line in lines)

    opened_before = len(account.requests_to("/somepage"))
    again = command.run("scrape", PAGE, OTHER, "--posts", "20", "--workers", "1")
    assert again.returncode == 0, again
    assert len(account.requests_to("/somepage")) == opened_before  # the page that ended is not harvested again
    assert account.requests_to("/otherpage")
    records = json.loads((command.folder / "posts.json").read_bytes())
    # The site shows both addresses the same timeline: each post once, the first page's.
    assert len(records) == len(set(ids(records))) >= 20
    assert not part.exists()


def test_a_write_that_fails_at_the_end_keeps_the_posts_for_a_run_without_browser(account, command):
    command.save_session()
    output = command.folder / "posts.json"
    part = command.folder / "posts.json.part"
    process = command.start("scrape", PAGE, "--posts", "12", scale=0.1)
    account.wait_for(lambda: len(account.graphql_answers) >= 1, timeout=60, what="scrolling")
    output.mkdir()  # the output cannot be written when the harvest is done
    result = command.wait(process, timeout=120)
    assert result.returncode == 1, result
    last = result.stderr.splitlines()[-1]
    assert last.startswith("tarnwick: cannot write posts.json: [Errno 21] Is a directory")
    assert last.endswith("posts kept in posts.json.part; run the same command again to continue")
    assert "Traceback" not in result.stderr
    kept = part_ids(part)

    output.rmdir()
    requests = len(account.requests)
    again = command.run("scrape", PAGE, "--posts", "12")  # no credentials, no session needed: no browser
    assert again.returncode == 0, again
    assert len(account.requests) == requests
    assert command.processes.note() == set() or not command.processes.left()
    records = json.loads(output.read_bytes())
    assert len(records) == 12 and set(ids(records)) <= kept
    assert not part.exists()


def test_standard_output_keeps_no_partial_results(account, command):
    command.save_session()
    account.use_timeline(60)
    process = command.start("scrape", PAGE, "--posts", "0", "--output", "-", "--format", "ndjson", scale=0.2)
    account.wait_for(lambda: len(account.graphql_answers) >= 2, timeout=60, what="scrolling")
    command.processes.note()
    process.send_signal(signal.SIGINT)
    result = command.wait(process, timeout=60)
    assert result.returncode == 130
    assert result.stderr.splitlines()[-1] == "tarnwick: interrupted"
    assert sorted(p.name for p in command.folder.iterdir()) == [".stderr", ".stdout", "config"]


# ---- the command's files, written as every writer of the package writes


def put_text(story, text):
    """Gives a story's message the text `text`."""
    todo = [story]
    while todo:
        node = todo.pop()
        if isinstance(node, dict):
            message = node.get("message")
            if isinstance(message, dict) and isinstance(message.get("text"), str):
                message["text"] = text
                message["ranges"] = []
            todo.extend(node.values())
        elif isinstance(node, list):
            todo.extend(node)


@pytest.mark.parametrize("form", ["json", "ndjson", "csv"])
def test_a_lone_surrogate_from_the_site_is_written(account, command, form):
    import csv
    import io

    command.save_session()
    stories = account.use_timeline(4)
    text = "half an emoji \ud83d and \udc00 alone"
    put_text(stories[2], text)  # the newest post but for the two pinned ones
    result = command.run("scrape", PAGE, "--posts", "3", "--format", form)
    assert result.returncode == 0, result
    data = (command.folder / f"posts.{form}").read_bytes().decode("utf-8")  # strict UTF-8
    if form == "json":
        contents = [r["content"] for r in json.loads(data)]
    elif form == "ndjson":
        contents = [json.loads(line)["content"] for line in data.splitlines()]
    else:
        rows = list(csv.DictReader(io.StringIO(data, newline="")))
        contents = [row["content"] for row in rows]
        text = text.replace("\ud83d", "\ufffd").replace("\udc00", "\ufffd")
    assert text in contents
    if form != "csv":
        assert "\\ud83d" in data and "\\udc00" in data


def test_the_output_keeps_its_link_and_its_mode(account, command):
    command.save_session()
    real = command.folder / "real.json"
    real.write_text("[]")
    real.chmod(0o600)
    (command.folder / "posts.json").symlink_to("real.json")
    result = command.run("scrape", PAGE, "--posts", "3", "--resume")
    assert result.returncode == 0, result
    assert (command.folder / "posts.json").is_symlink()
    assert stat.S_IMODE(real.stat().st_mode) == 0o600  # a private file stays private
    assert len(json.loads(real.read_bytes())) == 3
    assert sorted(p.name for p in command.folder.iterdir()) == [".stderr", ".stdout", "config", "posts.json",
                                                                "real.json"]


def test_a_pipe_as_output_is_written_as_a_stream(account, command):
    command.save_session()
    pipe = command.folder / "pipe"
    os.mkfifo(pipe)
    received = []
    reader = threading.Thread(target=lambda: received.append(pipe.read_bytes()), daemon=True)
    reader.start()
    result = command.run("scrape", PAGE, "--posts", "3", "--output", "pipe", "--format", "ndjson")
    assert result.returncode == 0, result
    reader.join(10)
    assert len(received[0].splitlines()) == 3
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
    assert sorted(p.name for p in command.folder.iterdir()) == [".stderr", ".stdout", "config", "pipe"]
