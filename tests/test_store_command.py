"""The store through the command (--db, --refresh, export): a real subprocess,
real Chromium and the local site, on SQLite and on PostgreSQL (store_target)."""
import json
import os
import signal
import sqlite3
import subprocess
import time

import pytest

from conftest import TARNWICK

import local_site
import postgres_server
import tarnwick.harvest as harvest
from test_store import run_sql

PAGE = "https://www.facebook.com/somepage"
HOUR = 3600


def scrape(command, *args, **options):
    """`tarnwick scrape PAGE ARGS` on the session a test saved (command.save_session())."""
    return command.run("scrape", PAGE, *args, **options)


def post_ids(stories):
    return [local_site.story_post_id(s) for s in stories]


def rows_by_post(target):
    """post_id -> (first run, last run, figures rows)."""
    rows = run_sql(target, ["SELECT p.post_id, p.first_run, p.last_run, count(f.run_id) FROM posts p"
                            " JOIN figures f ON f.post_id = p.post_id"
                            " GROUP BY p.post_id, p.first_run, p.last_run"])
    return {post_id: (first, last, count) for post_id, first, last, count in rows}


def test_two_daily_runs_give_one_row_per_post_and_figures_for_each_run(test_site, command, store_target):
    test_site.like_the_real_site(n=24)
    command.save_session()
    first = scrape(command, "--posts", "0", "--db", store_target)
    assert first.returncode == 0, first
    assert first.stderr.splitlines()[-1].startswith("done: 26 new posts, 26 posts stored in ")
    assert not any(name.startswith("posts.") for name in os.listdir(command.folder))  # --db alone: no file
    before = rows_by_post(store_target)

    new = test_site.add_new_stories(3)
    second = scrape(command, "--posts", "10", "--db", store_target)
    assert second.returncode == 0, second
    assert "done: 3 new posts, " in second.stderr and "(already known)" in second.stderr
    after = rows_by_post(store_target)
    assert set(post_ids(new)) <= set(after) and set(before) <= set(after)
    both = [pid for pid, (first_run, last_run, _) in after.items() if first_run != last_run]
    assert both, "the second run met posts of the first"
    for pid, (first_run, last_run, figures) in after.items():
        assert figures == (2 if first_run != last_run else 1), pid
    runs = run_sql(store_target, ["SELECT run_id, exit_status, ended_at IS NOT NULL, pages FROM runs ORDER BY run_id"])
    assert [(status, ended) for _, status, ended, _ in runs] == [(0, True), (0, True)]
    assert PAGE in str(runs[0][3])


def test_refresh_reads_on_past_known_posts_adding_their_figures(test_site, command, store_target):
    # Stories four hours apart, the newest an hour old: 5 days hold 30 of them.
    now = int(time.time())
    test_site.like_the_real_site(n=60, newest=now - HOUR, step=4 * HOUR)
    command.save_session()
    assert scrape(command, "--posts", "0", "--db", store_target).returncode == 0
    plain = scrape(command, "--db", store_target)
    assert "done: 0 new posts, " in plain.stderr and "(already known)" in plain.stderr
    refreshed = scrape(command, "--db", store_target, "--refresh", "5")
    assert refreshed.returncode == 0, refreshed
    assert "(date window passed)" in refreshed.stderr
    plain_run, refresh_run = 2, 3
    seen = {pid for (pid,) in run_sql(store_target, [f"SELECT post_id FROM figures WHERE run_id = {refresh_run}"])}
    recent = [s for s in test_site.stories[2:] if local_site.story_time(s) > now - 5 * 24 * HOUR]
    assert len(recent) == 30 and set(post_ids(recent)) <= seen
    # The plain run stopped among the newest known posts; the refresh went further. (How far
    # the plain run reads before its stop rule ends it depends on the machine's load.)
    plain_seen = run_sql(store_target, [f"SELECT count(*) FROM figures WHERE run_id = {plain_run}"])[0][0]
    assert plain_seen < len(seen)


def test_the_export_equals_what_the_scrape_wrote(test_site, command, store_target):
    test_site.like_the_real_site(n=14)
    command.save_session()
    result = scrape(command, "--posts", "0", "--db", store_target, "--format", "ndjson", "--output", "posts.ndjson")
    assert result.returncode == 0, result
    assert f"posts written to posts.ndjson and stored in " in result.stderr
    written = (command.folder / "posts.ndjson").read_bytes()
    exported = subprocess.run([str(TARNWICK), "export", "--db", store_target, "--format", "ndjson"],
                              capture_output=True, cwd=command.folder)
    assert exported.returncode == 0 and exported.stderr == b""
    assert exported.stdout == written
    figures = subprocess.run([str(TARNWICK), "export", "--db", store_target, "--figures", "--format", "csv",
                              "--output", "figures.csv", "--page", PAGE], capture_output=True, text=True,
                             cwd=command.folder)
    assert figures.returncode == 0, figures.stderr
    assert figures.stderr == "done: 16 figures rows written to figures.csv\n"
    lines = (command.folder / "figures.csv").read_text().splitlines()
    assert lines[0] == "post_id,seen_at,likes,comments,shares,reactions" and len(lines) == 17


def test_the_store_holds_what_the_file_holds_for_a_target_and_texts_jsonb_refuses(test_site, command,
                                                                                  store_target):
    """--posts 7 reads past the target and passes over a pinned post for newer ones: the store keeps
    the 7 posts the file holds. A NUL and lone surrogates come back as the file has them."""
    from test_harvest_partial import put_text

    test_site.like_the_real_site(n=20)
    command.save_session()
    put_text(test_site.stories[2], "nul \x00, half an emoji \ud83d and \udc00 alone")
    result = scrape(command, "--posts", "7", "--db", store_target, "--format", "ndjson", "--output", "posts.ndjson")
    assert result.returncode == 0, result
    written = (command.folder / "posts.ndjson").read_bytes()
    assert written.count(b"\n") == 7 and b"nul \\u0000, half an emoji \\ud83d and \\udc00 alone" in written
    exported = subprocess.run([str(TARNWICK), "export", "--db", store_target, "--format", "ndjson"],
                              capture_output=True, cwd=command.folder)
    assert exported.returncode == 0 and exported.stderr == b""
    assert exported.stdout == written
    assert run_sql(store_target, ["SELECT count(*) FROM figures"]) == [(7,)]


def test_a_killed_run_leaves_a_store_holding_every_finished_reading(test_site, command, store_target,
                                                                    browser_processes):
    test_site.like_the_real_site(n=300)
    command.save_session()
    process = command.start("scrape", PAGE, "--posts", "0", "--db", store_target, scale=0.1)
    deadline = time.monotonic() + 120
    stored = 0
    while stored < 20:
        assert process.poll() is None and time.monotonic() < deadline, "the run should still be reading"
        browser_processes.note()
        time.sleep(0.2)
        try:
            stored = run_sql(store_target, ["SELECT count(*) FROM posts"])[0][0]
        except Exception:  # the store is still being made
            stored = 0
    process.send_signal(signal.SIGKILL)
    process.wait()
    browser_processes.end_leftovers()

    if not store_target.startswith("postgresql:"):
        assert run_sql(store_target, ["PRAGMA integrity_check"]) == [("ok",)]
    with harvest.open_store(store_target) as store:
        posts = store.posts()
        assert len(posts) >= stored
        assert len(store.figures()) == len(posts)  # each reading whole: a post, its figures
    assert run_sql(store_target, ["SELECT exit_status, ended_at FROM runs"]) == [(None, None)]
    # The next run goes on with it.
    test_site.graphql_answers.clear()
    again = scrape(command, "--posts", "5", "--db", store_target)
    assert again.returncode == 0, again
    assert "(already known)" in again.stderr or "(target reached)" in again.stderr


def test_several_pages_in_workers_write_one_store(test_site, command, store_target):
    test_site.like_the_real_site(n=12)
    command.save_session()
    pages = [PAGE, "https://www.facebook.com/otherpage"]
    result = command.run("scrape", *pages, "--workers", "2", "--posts", "0", "--db", store_target)
    assert result.returncode == 0, result
    assert "done: 14 posts from 2 of 2 pages stored in " in result.stderr  # a post both pages gave counts once
    with harvest.open_store(store_target) as store:
        # One timeline behind both addresses: each post once, under the page that stored it last.
        assert len(store.posts()) == 14 and len(store.figures()) == 14


def test_two_processes_of_two_workers_write_one_store_at_once(test_site, command, browser_processes, store_target,
                                                              tmp_path):
    """Four workers in two tarnwick processes, at once, a page in both (--refresh: each reads every
    post, known or not): each post once, and a figures row for each run that read it."""
    from conftest import Command

    test_site.like_the_real_site(n=6, newest=int(time.time()) - HOUR)
    test_site.own_posts_per_page = True
    pages = [f"https://www.facebook.com/page{k}" for k in range(3)]
    (tmp_path / "second").mkdir()
    second = Command(test_site, tmp_path / "second", browser_processes)
    command.save_session()
    second.save_session()
    started = [(runner, runner.start("scrape", page, pages[2], "--workers", "2", "--posts", "0", "--db", store_target,
                                     "--refresh", "30"))
               for runner, page in ((command, pages[0]), (second, pages[1]))]
    for runner, process in started:
        result = runner.wait(process)
        assert result.returncode == 0, result
        assert "done: 16 posts from 2 of 2 pages stored in " in result.stderr, result.stderr
    by_page = run_sql(store_target, ["SELECT page_url, count(*), count(DISTINCT post_id) FROM posts"
                                     " GROUP BY page_url ORDER BY page_url"])
    assert by_page == [(page, 8, 8) for page in pages]
    runs_per_post = run_sql(store_target, ["SELECT p.page_url, count(f.run_id) FROM posts p"
                                           " JOIN figures f ON f.post_id = p.post_id GROUP BY p.post_id, p.page_url"])
    assert sorted(runs_per_post) == sorted([(pages[0], 1)] * 8 + [(pages[1], 1)] * 8 + [(pages[2], 2)] * 8)
    assert run_sql(store_target, ["SELECT exit_status FROM runs"]) == [(0,), (0,)]


def test_a_store_with_a_remote_browser(test_site, command, endpoints, tmp_path):
    test_site.like_the_real_site(n=8)
    command.save_session()
    target = str(tmp_path / "store.db")
    result = scrape(command, "--posts", "0", "--db", target, "--remote", endpoints[0].url, "--output", "posts.json")
    assert result.returncode == 0, result
    assert "10 posts written to posts.json and stored in " in result.stderr
    exported = subprocess.run([str(TARNWICK), "export", "--db", target], capture_output=True, cwd=command.folder)
    assert exported.returncode == 0 and exported.stdout == (command.folder / "posts.json").read_bytes()
    (options,) = run_sql(target, ["SELECT options FROM runs"])[0]
    assert json.loads(options)["remote"] == endpoints[0].url
    assert endpoints[0].wait_for_no_browser() == set()


# ---- bad input: one line, exit 1, no browser


def make_read_only(path):
    if os.geteuid() == 0:  # root writes through file modes
        if subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode != 0:
            pytest.skip("no immutable files here")
        return lambda: subprocess.run(["chattr", "-i", str(path)], check=True)
    path.chmod(0o444)
    return lambda: path.chmod(0o644)


@pytest.mark.parametrize("case", ["not a store", "newer", "read-only", "wrong password", "unreachable",
                                  "other scheme"])
def test_a_store_that_cannot_be_used_stops_the_run_before_the_browser(test_site, command, browser_processes,
                                                                      request, case, tmp_path):
    undo = None
    if case == "not a store":
        target = str(command.folder / "posts.json")
        (command.folder / "posts.json").write_text("[]\n")
        expected = f"tarnwick: {target} is not a tarnwick store (not an SQLite database)"
    elif case == "newer":
        target = str(tmp_path / "store.db")
        harvest.open_store(target).close()
        run_sql(target, ["UPDATE store_info SET schema_version = 5"])
        expected = f"tarnwick: {target} was written by a newer tarnwick (store version 5; this one knows up to 4): " \
                   "upgrade tarnwick"
    elif case == "read-only":
        target = tmp_path / "store.db"
        harvest.open_store(str(target)).close()
        undo = make_read_only(target)
        target = str(target)
        expected = f"tarnwick: cannot write to the store {target}: attempt to write a readonly database"
    elif case in ("wrong password", "unreachable"):
        server = request.getfixturevalue("postgres")
        target = server.new_database()
        if case == "wrong password":
            target = target.replace(postgres_server.PASSWORD, "not-the-Secret")
            expected = "password authentication failed"
        else:
            target = target.replace(str(server.socket), "/nonexistent")
            expected = "tarnwick: cannot open the store postgresql://tarnwick:***@/"
    else:
        target = "mysql://root:hunter2@db/posts"
        expected = "tarnwick: mysql://root:***@db/posts is no store address"
    try:
        result = scrape(command, "--db", target)
    finally:
        if undo:
            undo()
    assert result.returncode == 1, result
    assert len(result.stderr.splitlines()) == 1 and expected in result.stderr, result.stderr
    for secret in (postgres_server.PASSWORD, "not-the-Secret", "hunter2"):
        assert secret not in result.stderr
    assert not browser_processes.seen and test_site.requests_to("/") == []


@pytest.mark.parametrize("args, complaint", [
    (["--db", "s.db", "--resume"], "--resume and --db both say which posts are known"),
    (["--refresh", "3"], "--refresh adds to a store: give --db"),
    (["--db", "s.db", "--refresh", "0"], "--refresh must be 1 or more"),
])
def test_store_usage_errors(args, complaint, tmp_path):
    result = subprocess.run([str(TARNWICK), "scrape", PAGE, *args], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 2 and complaint in result.stderr
    assert list(tmp_path.iterdir()) == []


def test_export_usage_and_errors(tmp_path):
    def export(*args):
        return subprocess.run([str(TARNWICK), "export", *args], capture_output=True, text=True, cwd=tmp_path)
    assert "the following arguments are required: --db" in export().stderr
    assert "not allowed with argument" in export("--db", "s.db", "--figures", "--comments").stderr
    missing = export("--db", "nowhere.db")
    assert missing.returncode == 1 and missing.stderr == "tarnwick: no store at nowhere.db\n"
    assert list(tmp_path.iterdir()) == []


def test_command_line_bytes_that_are_not_utf8(tmp_path):
    """A file name is bytes and is found as such; a page address is text, and
    one that is not UTF-8 is named in one line."""
    with harvest.open_store(str(tmp_path / os.fsdecode(b"st\xe9.db"))):
        pass

    def export(*args):
        result = subprocess.run([bytes(TARNWICK), b"export", *args], capture_output=True, cwd=tmp_path)
        return result.returncode, result.stdout, result.stderr.decode("utf-8", "replace")
    assert export(b"--db", b"st\xe9.db") == (0, b"[]", "")
    assert export(b"--db", b"sqlite:///st\xe9.db", b"--format", b"ndjson") == (0, b"", "")
    status, out, err = export(b"--db", b"st\xe9.db", b"--page", b"https://www.facebook.com/caf\xe9")
    assert (status, out) == (1, b"")
    assert err == "tarnwick: --page 'https://www.facebook.com/caf\\udce9' is no page address (its bytes are not UTF-8)\n"


def test_comments_go_to_the_store_post_by_post(account, command, store_target):
    import urllib.parse

    import graphql_factory
    from test_harvest_comments import three_posts

    command.save_session()
    busy, thread = three_posts(account)
    post_id = local_site.story_post_id(busy)
    result = command.run("scrape", PAGE, "--posts", "3", "--comments", "all", "--replies", "all", "--db",
                         store_target)
    assert result.returncode == 0, result
    expected = graphql_factory.thread_records(thread, post_id)
    assert f"comments: {len(expected)} comments of 2 of 3 posts (1 not: the post's page is not available) " \
           "stored in " in result.stderr
    assert not any(name.startswith("posts.") for name in os.listdir(command.folder))
    exported = subprocess.run([str(TARNWICK), "export", "--db", store_target, "--comments", "--format", "ndjson"],
                              capture_output=True, text=True, cwd=command.folder)
    assert [json.loads(line) for line in exported.stdout.splitlines()] == expected

    # The next day: only the new post's page is opened for its comments.
    (new,) = account.add_new_stories(1)
    new_thread = account.use_comments(new, 3, seed=2, replies=[1, 0, 0])
    opened = len(account.requests)
    result = command.run("scrape", PAGE, "--posts", "1", "--comments", "all", "--replies", "all", "--db",
                         store_target)
    assert result.returncode == 0, result
    post_pages = {urllib.parse.urlsplit(account.post_url(s)).path for s in account.stories}
    assert [r["path"] for r in account.requests[opened:] if r["path"] in post_pages] == [
        urllib.parse.urlsplit(account.post_url(new)).path]
    with harvest.open_store(store_target) as store:
        assert store.comments() == graphql_factory.thread_records(new_thread, local_site.story_post_id(new)) + expected

