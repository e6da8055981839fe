"""Date windows (--since, --until) and resumed harvests (--resume), through the
command (real Chromium, pauses shortened) against the local site's timeline
of set creation times."""
import json
import re
import subprocess
from datetime import datetime, timedelta, timezone

import pytest

from conftest import TARNWICK

import tarnwick.harvest as harvest
import local_site

PAGE = "https://www.facebook.com/somepage"


def scrape(command, *args, **options):
    """`tarnwick scrape PAGE ARGS` on a saved session (the tests' site wants one)."""
    return command.run("scrape", PAGE, *args, **options)


def post_ids(stories):
    return [local_site.story_post_id(s) for s in stories]


def iso(seconds, zone=timezone.utc):
    return datetime.fromtimestamp(seconds, zone).isoformat()


def scrolls(result):
    """The scrolls of the last progress line (the summary, when there is one)."""
    return int(re.findall(r"(\d+) scrolls", result.stderr)[-1])


def served(site):
    """How far down the timeline the site's answers went (the stories it sent)."""
    ids = post_ids(site.stories)
    sent = [ids.index(local_site.story_post_id(s)) for a in site.graphql_answers for s in a["stories"]]
    return max(sent, default=-1)


# ---- arguments


@pytest.mark.parametrize("args, complaint", [
    (["--since", "last monday"], "argument --since: not an ISO date or date-time: 'last monday'"),
    (["--until", "2024-13-01"], "argument --until: not an ISO date or date-time"),
    (["--since", "2024-06-01T10:00:00+02:00", "--until", "2024-06-01T08:00:00Z"], "--since must be before --until"),
    (["--resume", "--format", "csv"], "--resume reads the earlier json or ndjson file back"),
    (["--resume", "--output", "-"], "--resume needs an output file"),
])
def test_usage_errors_exit_2(args, complaint, tmp_path):
    result = subprocess.run([str(TARNWICK), "scrape", PAGE, *args], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert "usage: tarnwick" in result.stderr and complaint in result.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("keywords, error", [
    ({"since": "yesterday"}, ValueError),
    ({"until": 1717243200}, TypeError),
    ({"since": "2024-06-02", "until": datetime(2024, 6, 1, 23, 59, 59)}, ValueError),
    ({"known": [{"post_id": "1"}, "not a record"]}, TypeError),
])
def test_api_checks_the_window_and_known_records_first(keywords, error):
    # Checked before the driver is touched.
    with pytest.raises(error):
        harvest.harvest_page(None, PAGE, **keywords)


# ---- date windows


NEWEST = local_site.NEWEST  # the first story's time; each further one an hour earlier
PLUS_2 = timezone(timedelta(hours=2))


@pytest.mark.parametrize("args, inside, reason", [
    # A date alone is midnight UTC: the first 13 hours, the document's stories among them.
    (["--since", "2024-06-01"], range(0, 13), "date window passed"),
    # No zone is UTC; an offset is converted; until excludes its own second.
    (["--since", iso(NEWEST - 44 * 3600)[:19], "--until", iso(NEWEST - 19 * 3600, PLUS_2)],
     range(20, 45), "date window passed"),
    # A fraction rounds up: the story at 11:00:00 is before 11:00:00.5.
    (["--since", iso(NEWEST - 3600)[:19] + ".5Z"], range(0, 1), "date window passed"),
    # Only posts inside the window count towards --posts.
    (["--posts", "5", "--until", iso(NEWEST - 19 * 3600 + 1800, PLUS_2)], range(19, 24), "target reached"),
])
def test_window_gives_exactly_its_stories_and_stops_soon_after(test_site, command, args, inside, reason):
    test_site.like_the_real_site(n=200)
    command.save_session()
    posts = ["--posts", "0"] if "--posts" not in args else []
    result = scrape(command, *posts, *args)
    assert result.returncode == 0, result
    records = json.loads((command.folder / "posts.json").read_text())
    stories = test_site.stories[test_site.pinned:]
    assert [r["post_id"] for r in records] == post_ids(stories[inside.start:inside.stop])
    assert f"({reason})" in result.stderr.splitlines()[-1]
    # Soon after: a scroll brings at least one answer of three stories, and
    # once past the window two readings (two scrolls each), and the one that
    # held the window's end, are all the harvest takes; the timeline is far longer.
    last = inside.stop - 1 + test_site.pinned
    to_reach = -(-(last + 1 - test_site.prefetch) // 3)
    assert scrolls(result) <= to_reach + 3 * 2 + 2  # 2: a reading that found an answer still loading
    # The page fetches on every scroll event its answer is not pending for, so
    # how many answers a scroll brings grows with the machine's load (73 to 88
    # stories served for the same 12 scrolls, window 20-45): the scrolls above
    # bound the harvest, this only that it stopped far from the end.
    assert served(test_site) < last + 60 < test_site.timeline_length() - 60


def test_window_with_no_post_inside_exits_4_and_writes_nothing(test_site, command):
    test_site.like_the_real_site(n=60)
    command.save_session()
    result = scrape(command, "--posts", "0", "--since", "2030-01-01")
    assert result.returncode == 4, result
    assert "no post was found in the date window (date window passed)" in result.stderr
    assert scrolls(result) <= 2 * 2 + 2
    assert not (command.folder / "posts.json").exists()


# ---- resuming


@pytest.mark.parametrize("output_format", ["json", "ndjson"])
def test_resume_adds_just_the_new_stories_and_stops_early(test_site, command, output_format):
    test_site.like_the_real_site(n=200)
    command.save_session()
    output = f"posts.{output_format}"
    options = ["--format", output_format, "--output", output, "--resume"]

    def read():
        text = (command.folder / output).read_text()
        if output_format == "json":
            return json.loads(text)
        return [json.loads(line) for line in text.split("\n") if line]

    # No file yet: an ordinary harvest, written.
    first = scrape(command, "--posts", "90", *options)
    assert first.returncode == 0, first
    earlier = read()
    assert [r["post_id"] for r in earlier] == post_ids(test_site.stories[2:92])

    # Marks: a re-seen post gets its fresh record, one not seen again is kept.
    earlier[0]["content"] = "stale"
    earlier[-1]["content"] = "kept\u2028as it was\x85"  # line ends to str.splitlines, not to JSON lines
    lines = [json.dumps(r, ensure_ascii=False) for r in earlier]
    (command.folder / output).write_text("[" + ",\n".join(lines) + "]" if output_format == "json"
                                         else "\n".join(lines) + "\n")

    new = test_site.add_new_stories(4)
    test_site.graphql_answers.clear()
    second = scrape(command, "--posts", "0", *options)
    assert second.returncode == 0, second
    records = read()
    pinned = post_ids(test_site.stories[:2])  # not among the first 90, so new to the file as well
    assert sorted(r["post_id"] for r in records) == sorted(post_ids(new) + [r["post_id"] for r in earlier] + pinned)
    times = [r["created_time"] for r in records]
    assert times == sorted(times, reverse=True)
    assert [r["post_id"] for r in records[:4]] == post_ids(new)
    by_id = {r["post_id"]: r for r in records}
    assert by_id[earlier[0]["post_id"]]["content"] != "stale"
    assert by_id[earlier[-1]["post_id"]]["content"] == earlier[-1]["content"]
    assert second.stderr.splitlines()[-1].startswith(
        f"done: 6 new posts, {len(records)} posts written to {output} (already known)")
    # Early: two readings of nothing but known posts, far from the 90th story.
    assert scrolls(second) <= 8
    assert served(test_site) < 60


def test_resume_counts_only_new_posts_towards_posts(test_site, command):
    """--posts 2 with a file: the two newest posts it lacks, and every record it had."""
    test_site.like_the_real_site(n=60)
    command.save_session()
    known = [{"post_id": local_site.story_post_id(s),
              "created_time": iso(local_site.story_time(s)).replace("+00:00", "Z")}
             for s in test_site.stories[2:32]]
    (command.folder / "posts.json").write_text(json.dumps(known))
    new = test_site.add_new_stories(4)
    result = scrape(command, "--posts", "2", "--resume")
    assert result.returncode == 0, result
    records = json.loads((command.folder / "posts.json").read_text())
    assert [r["post_id"] for r in records] == post_ids(new[:2]) + [r["post_id"] for r in known]
    assert records[2:] == known
    assert result.stderr.splitlines()[-1].startswith("done: 2 new posts, 32 posts written to posts.json (target reached)")


@pytest.mark.parametrize("name, content", [
    ("posts.json", '{"post_id": "1"}'),
    ("posts.json", "[1, 2]"),
    ("posts.json", '[{"id": "not one of our records"}]'),
    ("posts.json", "not json"),
    ("posts.json", b"\xff\xfe[]"),
    ("posts.ndjson", '{"post_id": "1"}\n[{"post_id": "2"}]\n'),
    ("posts.ndjson", '{"post_id": "1"}\n{"post_id": \n'),
])
def test_resume_refuses_a_file_that_is_not_a_list_of_records(test_site, command, name, content):
    test_site.like_the_real_site(n=20)
    path = command.folder / name
    data = content if isinstance(content, bytes) else content.encode()
    path.write_bytes(data)
    result = scrape(command, "--resume", "--format", name.split(".")[1])
    assert result.returncode == 1, result
    last = result.stderr.splitlines()[-1]
    assert last.startswith(f"tarnwick: {name} is not a list of records (") and last.endswith("; it was left as it is")
    assert path.read_bytes() == data
    assert test_site.requests == []  # refused before any browser started
