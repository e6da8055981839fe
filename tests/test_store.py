"""The store of harvests through its API (open_store, export), on SQLite and on
a throw-away PostgreSQL server: every test runs on both (the store_target
fixture). The command's use of it is in test_store_command.py."""
import copy
import json
import os
import re
import sqlite3
import subprocess
import sys
import threading
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tarnwick.harvest as harvest

PAGE = "https://www.facebook.com/somepage"
OTHER = "https://www.facebook.com/otherpage"


def record(post_id, created, likes=1, comments=0, shares=0, text="a post", **extra):
    """A post record with the keys the store reads, in record order."""
    rec = {
        "url": f"https://www.facebook.com/somepage/posts/{post_id}",
        "post_id": post_id,
        "content": text,
        "num_comments": comments,
        "num_shares": shares,
        "num_likes_type": {"type": "Like", "num": likes},
        "likes": likes,
        "count_reactions_type": [{"type": "Like", "count": likes}, {"type": "Love", "count": 0}],
        "created_time": created,
    }
    rec.update(extra)
    return rec


def comment(comment_id, post_id, parent_id=None, text="well said", created="2024-06-01T10:00:00Z"):
    """A comment record with the keys of the comment harvest, in its order."""
    return {
        "comment_id": comment_id, "post_id": post_id, "parent_id": parent_id,
        "depth": 0 if parent_id is None else 1, "author_name": "Ann", "author_id": "42",
        "author_url": "https://www.facebook.com/ann", "text": text, "created_time": created,
        "reactions": 2, "replies": 0, "media_urls": [], "comment_url": f"https://www.facebook.com/c/{comment_id}",
    }


@pytest.fixture
def store(store_target):
    with harvest.open_store(store_target) as opened:
        yield opened


def one_run(store, readings, page=PAGE, status=0):
    run = store.start_run([page], {"posts": 10})
    for posts in readings:
        store.add_reading(run, page, posts)
    store.end_run(run, status)
    return run


# ---- runs, posts and figures


def test_two_daily_runs_give_one_row_per_post_and_figures_per_run(store):
    one_run(store, [[record("1", "2024-06-01T10:00:00Z", likes=3), record("2", "2024-06-02T10:00:00Z", likes=5)]])
    # The next day: a new post, and the two old ones with new figures (read over two readings).
    one_run(store, [[record("3", "2024-06-03T10:00:00Z", likes=1), record("2", "2024-06-02T10:00:00Z", likes=9)],
                    [record("1", "2024-06-01T10:00:00Z", likes=4, text="edited")]])

    posts = store.posts()
    assert [p["post_id"] for p in posts] == ["3", "2", "1"]
    assert posts[2]["content"] == "edited" and posts[1]["likes"] == 9  # the latest record
    series = store.figures()
    assert [(f["post_id"], f["likes"]) for f in series] == [("3", 1), ("2", 5), ("2", 9), ("1", 3), ("1", 4)]
    assert set(series[0]) == {"post_id", "seen_at", "likes", "comments", "shares", "reactions"}
    assert series[1]["reactions"] == [{"type": "Like", "count": 5}, {"type": "Love", "count": 0}]
    assert store.known_ids(PAGE) == {"1", "2", "3"} and store.known_ids(OTHER) == set()


def test_a_post_read_twice_in_one_run_keeps_one_figures_row(store):
    one_run(store, [[record("1", "2024-06-01T10:00:00Z", likes=3)], [record("1", "2024-06-01T10:00:00Z", likes=4)]])
    assert [(f["post_id"], f["likes"]) for f in store.figures()] == [("1", 4)]


def test_records_without_an_id_are_left_out_and_odd_counts_stored_as_null(store):
    run = store.start_run([PAGE])
    saved = store.add_reading(run, PAGE, [
        record(None, "2024-06-01T10:00:00Z"),
        record("", "2024-06-01T10:00:00Z"),
        record(12345, "2024-06-01T10:00:00Z", likes=None, comments="12", shares=2**70),
        record("x", None),
    ])
    assert saved == 2
    assert [p["post_id"] for p in store.posts()] == [12345, "x"]  # the record as harvested
    by_id = {f["post_id"]: f for f in store.figures()}
    assert by_id["12345"]["likes"] is None and by_id["12345"]["comments"] is None
    assert by_id["12345"]["shares"] is None


def test_selection_by_page_and_window(store):
    one_run(store, [[record("1", "2024-06-01T10:00:00Z"), record("2", "2024-06-02T10:00:00Z"),
                     record("3", "")]])
    one_run(store, [[record("9", "2024-06-02T12:00:00Z")]], page=OTHER)
    ids = lambda records: [r["post_id"] for r in records]  # noqa: E731
    assert ids(store.posts()) == ["9", "2", "1", "3"]
    assert ids(store.posts(page=PAGE)) == ["2", "1", "3"]
    assert ids(store.posts(since="2024-06-02")) == ["9", "2"]
    assert ids(store.posts(until="2024-06-02")) == ["1"]
    assert ids(store.posts(page=OTHER, since="2024-06-01", until="2024-06-03")) == ["9"]
    assert [f["post_id"] for f in store.figures(page=OTHER)] == ["9"]


# ---- export


@pytest.mark.parametrize("format", ["json", "ndjson", "csv"])
def test_export_writes_the_bytes_a_scrape_writes_for_the_records(store, store_target, format, tmp_path):
    records = [record("1", "2024-06-01T10:00:00Z", text="naïve — ünïcode\n\"quoted\", with comma"),
               record("2", "2024-06-03T10:00:00Z"), record("3", "2024-06-02T10:00:00Z", extra_key={"b": 1, "a": [2]})]
    one_run(store, [records])
    store.close()
    output = tmp_path / f"out.{format}"
    assert harvest.export(store_target, str(output), format=format) == 3
    newest_first = sorted(records, key=lambda r: r["created_time"], reverse=True)
    assert output.read_bytes() == harvest.encode_records(newest_first, format)


def test_texts_jsonb_refuses_come_back_exactly(store, store_target, tmp_path):
    """A NUL and lone surrogates (a text cut inside an emoji), which PostgreSQL's jsonb refuses: stored,
    read back and exported exactly; on PostgreSQL the jsonb column has U+FFFD in their place."""
    texts = ["nul \x00 inside", "half an emoji \ud83d", "\udc00 alone", "\x00\ud800\n", "\\u0000 as typed",
             "\U0001f389 whole"]
    records = [record(str(k), f"2024-06-0{k + 1}T10:00:00Z", text=text) for k, text in enumerate(texts)]
    run = store.start_run([PAGE], {"output": "posts-\udcff.json"})  # a file name of bytes that are not UTF-8
    store.add_reading(run, PAGE, records, [comment("c1", "0", text=texts[0])])
    store.end_run(run, 0)
    newest_first = records[::-1]
    assert store.posts() == newest_first and store.comments()[0]["text"] == texts[0]
    store.close()
    for format in ("json", "ndjson"):
        output = tmp_path / f"out.{format}"
        harvest.export(store_target, str(output), format=format)
        assert output.read_bytes() == harvest.encode_records(newest_first, format)
    if store_target.startswith("postgresql:"):
        rows = run_sql(store_target, ["SELECT record->>'content', record_exact IS NULL FROM posts ORDER BY post_id"])
        replaced = [re.sub("[\x00\ud800-\udfff]", "\ufffd", text) for text in texts]
        assert rows == [(text, text == original) for text, original in zip(replaced, texts)]


def test_export_of_figures_and_comments(store, store_target, tmp_path):
    run = store.start_run([PAGE])
    store.add_reading(run, PAGE, [record("1", "2024-06-01T10:00:00Z", likes=7)],
                      [comment("c1", "1"), comment("c2", "1", parent_id="c1"), comment("c9", "404")])
    store.end_run(run, 0)
    store.close()
    figures = tmp_path / "figures.ndjson"
    assert harvest.export(store_target, str(figures), format="ndjson", figures=True) == 1
    row = json.loads(figures.read_text())
    assert list(row) == ["post_id", "seen_at", "likes", "comments", "shares", "reactions"]
    assert row["likes"] == 7 and row["seen_at"].endswith("Z")
    comments = tmp_path / "comments.json"
    # Comments of posts the store does not hold are not exported.
    assert harvest.export(store_target, str(comments), comments=True) == 2
    assert json.loads(comments.read_text()) == [comment("c1", "1"), comment("c2", "1", parent_id="c1")]
    with pytest.raises(ValueError, match="one or the other"):
        harvest.export(store_target, str(comments), figures=True, comments=True)


def test_export_to_standard_output(store, store_target, tmp_path):
    one_run(store, [[record("1", "2024-06-01T10:00:00Z")]])
    store.close()
    code = f"import tarnwick.harvest as h; h.export({store_target!r}, format='ndjson')"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, check=True, cwd=tmp_path).stdout
    assert out == harvest.encode_records([record("1", "2024-06-01T10:00:00Z")], "ndjson")


# ---- comments


def test_comments_seen_again_update_their_row(store):
    run = store.start_run([PAGE])
    store.add_reading(run, PAGE, [record("1", "2024-06-01T10:00:00Z")], [comment("c1", "1"), comment("c2", "1")])
    store.end_run(run, 0)
    run = store.start_run([PAGE])
    store.add_reading(run, PAGE, [record("1", "2024-06-01T10:00:00Z")],
                      [comment("c2", "1", text="edited"), comment("c3", "1", parent_id="c1")])
    assert [(c["comment_id"], c["text"]) for c in store.comments()] == [
        ("c1", "well said"), ("c2", "edited"), ("c3", "well said")]


# ---- the schema


def test_a_store_of_an_older_version_is_upgraded_in_place(store_target, postgres_or_none):
    """A store as version 1 made it (runs, posts, figures) gains the comments table
    (on PostgreSQL the exact texts jsonb refuses, on SQLite posts by page keyed
    by the page alone) and keeps what it held."""
    version_1 = {
        "sqlite": [
            "CREATE TABLE store_info (schema_version INTEGER NOT NULL)",
            "INSERT INTO store_info VALUES (1)",
            "CREATE TABLE runs (run_id INTEGER PRIMARY KEY, started_at TEXT NOT NULL, ended_at TEXT,"
            " pages TEXT NOT NULL, options TEXT NOT NULL, exit_status INTEGER, tool_version TEXT NOT NULL)",
            "CREATE TABLE posts (seq INTEGER PRIMARY KEY, post_id TEXT NOT NULL UNIQUE, page_url TEXT NOT NULL,"
            " created_time TEXT, first_run INTEGER NOT NULL REFERENCES runs (run_id),"
            " last_run INTEGER NOT NULL REFERENCES runs (run_id), record TEXT NOT NULL)",
            "CREATE INDEX posts_by_page ON posts (page_url, created_time)",
            "CREATE TABLE figures (post_id TEXT NOT NULL REFERENCES posts (post_id),"
            " run_id INTEGER NOT NULL REFERENCES runs (run_id), seen_at TEXT NOT NULL, likes INTEGER,"
            " comments INTEGER, shares INTEGER, reactions TEXT, PRIMARY KEY (post_id, run_id))",
            "INSERT INTO runs VALUES (1, '2024-06-01T00:00:00Z', NULL, '[]', '{}', 0, '0.1')",
            """INSERT INTO posts VALUES (1, '7', 'p', '2024-06-01T00:00:00Z', 1, 1, '{"post_id":"7"}')""",
        ],
        "postgresql": [
            "CREATE TABLE store_info (schema_version INTEGER NOT NULL)",
            "INSERT INTO store_info VALUES (1)",
            "CREATE TABLE runs (run_id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
            " started_at TIMESTAMPTZ NOT NULL, ended_at TIMESTAMPTZ, pages JSONB NOT NULL, options JSONB NOT NULL,"
            " exit_status INTEGER, tool_version TEXT NOT NULL)",
            "CREATE TABLE posts (seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, post_id TEXT NOT NULL UNIQUE,"
            " page_url TEXT NOT NULL, created_time TEXT COLLATE \"C\","
            " first_run BIGINT NOT NULL REFERENCES runs (run_id), last_run BIGINT NOT NULL REFERENCES runs (run_id),"
            " record_text TEXT NOT NULL, record JSONB GENERATED ALWAYS AS (record_text::jsonb) STORED)",
            "CREATE TABLE figures (post_id TEXT NOT NULL REFERENCES posts (post_id),"
            " run_id BIGINT NOT NULL REFERENCES runs (run_id), seen_at TIMESTAMPTZ NOT NULL, likes BIGINT,"
            " comments BIGINT, shares BIGINT, reactions JSON, PRIMARY KEY (post_id, run_id))",
            "INSERT INTO runs (started_at, pages, options, exit_status, tool_version)"
            " VALUES ('2024-06-01T00:00:00Z', '[]', '{}', 0, '0.1')",
            """INSERT INTO posts (post_id, page_url, created_time, first_run, last_run, record_text)
               VALUES ('7', 'p', '2024-06-01T00:00:00Z', 1, 1, '{"post_id":"7"}')""",
        ],
    }
    backend = "postgresql" if store_target.startswith("postgresql:") else "sqlite"
    run_sql(store_target, version_1[backend])
    with harvest.open_store(store_target) as store:
        assert store.schema_version == 4
        assert store.posts() == [{"post_id": "7"}]
        run = store.start_run(["p"])
        store.add_reading(run, "p", [record("7", "2024-06-01T00:00:00Z", text="nul \x00")],
                          [comment("c1", "7", text="half \ud83d")])
        assert [c["text"] for c in store.comments()] == ["half \ud83d"]
        assert store.posts()[0]["content"] == "nul \x00"
    assert run_sql(store_target, ["SELECT schema_version FROM store_info"]) == [(4,)]
    if backend == "sqlite":  # its posts by page keyed by the page alone
        assert run_sql(store_target, ["SELECT name FROM pragma_index_info('posts_by_page')"]) == [("page_url",)]


def run_sql(target, statements):
    """Runs statements on a store's database directly; the last one's rows."""
    rows = None
    if target.startswith("postgresql:"):
        import psycopg
        with psycopg.connect(target, autocommit=True) as connection:
            for statement in statements:
                cursor = connection.execute(statement)
                rows = cursor.fetchall() if cursor.description else None
        return rows
    connection = sqlite3.connect(target, isolation_level=None)
    try:
        for statement in statements:
            rows = connection.execute(statement).fetchall()
    finally:
        connection.close()
    return rows


@pytest.fixture
def postgres_or_none(store_target, request):
    return request.getfixturevalue("postgres") if store_target.startswith("postgresql:") else None


def refused(target, create=True):
    with pytest.raises(harvest.HarvestError) as caught:
        harvest.open_store(target, create=create)
    message = str(caught.value)
    assert "\n" not in message
    return message


def test_a_store_of_a_newer_version_is_refused_in_one_line(store_target):
    harvest.open_store(store_target).close()
    run_sql(store_target, ["UPDATE store_info SET schema_version = 99"])
    message = refused(store_target)
    assert "newer tarnwick (store version 99; this one knows up to 4)" in message


def test_a_database_with_other_tables_is_not_a_store(store_target):
    run_sql(store_target, ["CREATE TABLE posts (id INTEGER)"])
    assert "is not a tarnwick store (it holds other tables)" in refused(store_target)
    assert run_sql(store_target, ["SELECT count(*) FROM posts"]) == [(0,)]  # left as it was


def test_opening_without_create_needs_a_store(store_target):
    message = refused(store_target, create=False)
    assert message.startswith("no store at") or message.endswith("holds no tarnwick store")


@pytest.mark.parametrize("content", [b"[1, 2, 3]\n", b"\x00" * 4096])
def test_a_file_that_is_not_a_database_is_refused_and_left_alone(tmp_path, content):
    path = tmp_path / "posts.json"
    path.write_bytes(content)
    for target in (str(path), f"sqlite:///{path}"):
        assert refused(target) == f"{target} is not a tarnwick store (not an SQLite database)"
    assert path.read_bytes() == content


def test_postgresql_refusals_never_show_the_password(postgres):
    database = postgres.new_database()
    wrong = database.replace(postgres_server.PASSWORD, "wr0ng-Secret")
    message = refused(wrong)
    assert "password authentication failed" in message
    assert "wr0ng-Secret" not in message and "postgresql://tarnwick:***@/" in message
    gone = postgres.address("db").replace(f"host={postgres.socket}", "host=/nonexistent/folder")
    message = refused(gone)
    assert message.startswith("cannot open the store postgresql://tarnwick:***@/db?host=/nonexistent/folder: ")
    assert postgres_server.PASSWORD not in message
    query = f"postgresql:///db?host=/nonexistent/folder&user=x&password={postgres_server.PASSWORD}"
    assert postgres_server.PASSWORD not in refused(query)


import postgres_server  # noqa: E402


def test_without_psycopg_the_message_names_the_extra(postgres, tmp_path):
    code = ("import sys; sys.modules['psycopg'] = None\n"
            "import tarnwick.harvest as h\n"
            "try:\n    h.open_store(sys.argv[1])\n"
            "except h.HarvestError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code, postgres.address("db")], capture_output=True, text=True,
                         check=True, cwd=tmp_path).stdout
    assert out == ("a PostgreSQL store needs psycopg: pip install 'tarnwick[postgres]' "
                   "(for postgresql://tarnwick:***@/db?host=" + str(postgres.socket) + ")\n")


@pytest.mark.parametrize("target, complaint", [
    ("mysql://u:pw@host/db", "mysql://u:***@host/db is no store address"),
    ("sqlite://store.db", "a SQLite store is sqlite:///FILE"),
    ("", "no store given"),
])
def test_addresses_that_name_no_store(target, complaint):
    assert complaint in refused(target)


def test_a_failed_reading_stores_nothing_of_itself(store):
    run = store.start_run([PAGE])
    store.add_reading(run, PAGE, [record("1", "2024-06-01T10:00:00Z", likes=1)])
    with pytest.raises(harvest.HarvestError, match="^cannot write to the store "):
        store.add_reading(run + 100, PAGE, [record("1", "2024-06-01T10:00:00Z", likes=2),
                                            record("2", "2024-06-02T10:00:00Z")])  # no such run
    assert [(p["post_id"], p["likes"]) for p in store.posts()] == [("1", 1)]
    assert [(f["post_id"], f["likes"]) for f in store.figures()] == [("1", 1)]


def test_a_closed_store_says_so(store_target):
    store = harvest.open_store(store_target)
    store.close()
    store.close()
    with pytest.raises(ValueError, match="the store is closed"):
        store.posts()


def test_a_closed_sqlite_store_is_its_one_file(tmp_path):
    """Readings enough for checkpoints on the store's own thread: once closed,
    every reading is in the database file itself (read with the WAL ignored),
    no WAL is left beside it, and no thread of the store lives on."""
    target = tmp_path / "store.db"
    with harvest.open_store(str(target)) as store:
        one_run(store, [[record(str(r * 5 + i), "2024-06-01T10:00:00Z", likes=r) for i in range(5)]
                        for r in range(40)])
        store.add_reading(store.start_run([PAGE]), PAGE, [record("0", "2024-06-01T10:00:00Z", likes=99)])
    assert sorted(os.listdir(tmp_path)) == ["store.db"]
    assert not [t for t in threading.enumerate() if t.name.startswith("tarnwick-store")]
    connection = sqlite3.connect(f"file:{target}?immutable=1", uri=True)
    try:
        assert connection.execute("SELECT count(*) FROM posts").fetchone() == (200,)
        assert connection.execute("SELECT count(*), sum(likes) FROM figures").fetchone() == (201, 5 * 780 + 99)
    finally:
        connection.close()


def test_another_process_closing_leaves_an_open_sqlite_store_its_wal(tmp_path):
    """The store's checkpoints sync the database file on their thread; the
    process keeps its lock on the file meanwhile, so another process that
    writes and closes does not take itself for the last user and delete the
    WAL the open store still writes to."""
    target = tmp_path / "store.db"
    other = ("import sys, tarnwick.harvest as h\n"
             "with h.open_store(sys.argv[1]) as s:\n"
             "    s.add_reading(s.start_run(['p']), 'p', [{'post_id': 'other', 'likes': 1}])\n")
    with harvest.open_store(str(target)) as store:
        run = store.start_run([PAGE])
        for r in range(12):
            store.add_reading(run, PAGE, [record(str(r), "2024-06-01T10:00:00Z")])
        subprocess.run([sys.executable, "-c", other, str(target)], check=True, cwd=tmp_path)
        assert os.path.exists(f"{target}-wal")
        store.add_reading(run, PAGE, [record("12", "2024-06-01T10:00:00Z")])
    with harvest.open_store(str(target)) as store:
        assert len(store.posts()) == 14


# ---- many writers at once


WRITER = """
import sys
import tarnwick.harvest as h
target, name = sys.argv[1], sys.argv[2]
with h.open_store(target) as store:
    run = store.start_run(["p"])
    for reading in range(10):
        posts = [{"post_id": str(i), "created_time": "2024-06-01T00:00:00Z", "likes": i, "writer": name}
                 for i in range(reading * 5, reading * 5 + 20)]
        store.add_reading(run, "p", posts)
    store.end_run(run, 0)
"""


def test_four_threads_and_two_processes_write_at_once(store_target, tmp_path):
    """Each writer is a run of 10 readings of 20 posts (ids 0..64, readings
    overlapping): nothing is lost, nothing doubled."""
    processes = [subprocess.Popen([sys.executable, "-c", WRITER, store_target, f"process-{k}"], cwd=tmp_path)
                 for k in range(2)]
    with harvest.open_store(store_target) as store:
        def thread_writer(name):
            run = store.start_run(["p"])
            for reading in range(10):
                store.add_reading(run, "p", [{"post_id": str(i), "created_time": "2024-06-01T00:00:00Z",
                                              "likes": i, "writer": name}
                                             for i in range(reading * 5, reading * 5 + 20)])
            store.end_run(run, 0)
        threads = [threading.Thread(target=thread_writer, args=(f"thread-{k}",)) for k in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for process in processes:
            assert process.wait(timeout=120) == 0
        posts = store.posts()
        assert sorted(int(p["post_id"]) for p in posts) == list(range(65))
        figures = store.figures()
        assert len(figures) == 6 * 65
        assert len({(f["post_id"], f["seen_at"], f["likes"]) for f in figures}) <= len(figures)
    rows = run_sql(store_target, ["SELECT count(*), count(DISTINCT run_id) FROM figures"])
    assert rows == [(6 * 65, 6)]


# ---- against a plain model of the store


post_ids = st.sampled_from([str(i) for i in range(6)])
readings = st.lists(st.lists(st.tuples(post_ids, st.integers(0, 10**6), st.sampled_from(
    ["2024-06-01T10:00:00Z", "2024-06-02T10:00:00Z", "2024-06-03T10:00:00Z", ""])), max_size=5), max_size=3)


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(runs=st.lists(readings, min_size=1, max_size=3))
def test_the_store_holds_what_a_plain_model_says(store_target, runs, request):
    """Latest record per post; one figures row per post per run with the
    figures of the last reading of that run; newest first, ties in the order
    first stored."""
    target = store_target if not store_target.startswith("postgresql:") else \
        request.getfixturevalue("postgres").new_database()
    if not target.startswith("postgresql:") and os.path.exists(target):
        os.remove(target)
    latest, first_seen, series = {}, [], {}
    with harvest.open_store(target) as store:
        for run_readings in runs:
            run = store.start_run([PAGE])
            for reading in run_readings:
                posts = [record(pid, created, likes=likes) for pid, likes, created in reading]
                store.add_reading(run, PAGE, copy.deepcopy(posts))
                for post in posts:
                    if post["post_id"] not in latest:
                        first_seen.append(post["post_id"])
                    latest[post["post_id"]] = post
                    series[(post["post_id"], run)] = post["likes"]
        order = sorted(first_seen, key=lambda pid: latest[pid]["created_time"] or "1970-01-01T00:00:00Z",
                       reverse=True)
        assert store.posts() == [latest[pid] for pid in order]
        expected = [(pid, likes) for pid in order for (key, run), likes in sorted(series.items(), key=lambda i: i[0][1])
                    if key == pid]
        assert [(f["post_id"], f["likes"]) for f in store.figures()] == expected


def test_the_readme_query_of_a_time_series_runs_on_a_sqlite_store(tmp_path):
    readme = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    query = readme.split("```sql\n", 1)[1].split("```", 1)[0].replace("'1234567890'", "'7'")
    target = str(tmp_path / "store.db")
    created = (datetime.now(timezone.utc) - timedelta(days=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
    with harvest.open_store(target) as store:
        for likes in (3, 5):
            one_run(store, [[record("7", created, likes=likes)]])
        one_run(store, [[record("8", "2024-06-01T10:00:00Z", likes=1)]])  # seen long after its first week
    assert [likes for _, likes, _, _ in run_sql(target, [query])] == [3, 5]
    assert run_sql(target, [query.replace("'7'", "'8'")]) == []
