"""Comments and replies: the reader of comment nodes against a plain-Python
yardstick, the post pages of the local site, and gathering them in a real
browser."""
import datetime
import json
import random

import pytest
from hypothesis import given, settings, strategies as st

import graphql_factory
import tarnwick.harvest as harvest

KEYS = ["comment_id", "post_id", "parent_id", "depth", "author_name", "author_id", "author_url", "text",
        "created_time", "reactions", "replies", "media_urls", "comment_url"]


def documents_of(answers):
    return [document for answer in answers for document in answer]


# ---- the reader


@pytest.mark.parametrize("comments, replies", [(None, None), (0, 0), (3, 0), (7, 2), (100, None), (None, 1)])
def test_a_thread_read_as_the_site_sends_it(comments, replies):
    thread = graphql_factory.make_thread("42", 23, seed=5)
    documents = documents_of(graphql_factory.thread_answers(thread))
    got = harvest.read_comments(documents, "42", comments="all" if comments is None else comments,
                                replies="all" if replies is None else replies)
    assert got == graphql_factory.thread_records(thread, "42", comments, replies)
    assert all(list(record) == KEYS for record in got)


def test_sticker_and_photo_comments_have_no_text_and_their_pictures():
    thread = graphql_factory.make_thread("7", 60, seed=2, replies=[0])
    got = harvest.read_comments(documents_of(graphql_factory.thread_answers(thread)), "7")
    stickers = [r for r, item in zip(got, thread) if item["node"]["attachments"] and item["node"]["body"] is None]
    assert stickers and all(r["text"] is None and len(r["media_urls"]) == 1 for r in stickers)
    assert all(r["media_urls"][0].startswith("https://scontent") for r in stickers)


def comment(i, **fields):
    node = {"__typename": "Comment", "id": f"c{i}", "legacy_fbid": str(100 + i), "created_time": 1_717_243_200 + i,
            "body": {"text": f"text {i}"}, "author": {"__typename": "User", "id": "9", "name": "Ann", "url": "u"},
            "depth": 0, "comment_parent": None,
            "feedback": {"reactors": {"count": i}, "replies_fields": {"total_count": 0}},
            "attachments": [], "url": f"https://www.facebook.com/c{i}"}
    node.update(fields)
    return node


def test_copies_merge_field_by_field_and_keep_the_first_place():
    partial = {"__typename": "Comment", "id": "c1", "body": {"text": "text 1"}}
    no_author = comment(1, author=None, feedback=None)
    documents = [{"data": {"preview": partial}}, {"list": [comment(2), no_author]}, {"again": [comment(1)]}]
    got = harvest.read_comments(documents, "p")
    assert [r["comment_id"] for r in got] == ["101", "102"]
    assert got[0] == harvest.read_comments([comment(1)], "p")[0]


def test_comments_are_found_wherever_the_site_puts_them_and_odd_nodes_cost_only_themselves():
    documents = [
        {"x": [[{"y": {"z": comment(1)}}]]},
        {"__typename": "Comment"},                 # no id
        {"__typename": "Comment", "id": ""},       # an empty id
        {"__typename": "Comment", "id": 5},        # not a text
        ["__typename", "Comment"],
        {"__typename": "Comment ", "id": "c9"},    # not this type
        "a text", 3, None,
        {"deep": {"deeper": comment(2, comment_parent={"id": "c1"}, depth=1)}},
    ]
    got = harvest.read_comments(documents, "p")
    assert [(r["comment_id"], r["parent_id"], r["depth"]) for r in got] == [("101", None, 0), ("102", "101", 1)]


def test_a_reply_comes_after_its_comment_whatever_the_order_they_arrived_in():
    reply = comment(3, comment_parent={"id": "c1"}, depth=1)
    got = harvest.read_comments([reply, comment(1), comment(2), comment(4, comment_parent={"id": "c1"}, depth=1)], "p")
    assert [r["comment_id"] for r in got] == ["101", "103", "104", "102"]


def test_replies_whose_comment_never_came_come_last_and_only_with_every_comment():
    documents = [comment(1), comment(5, comment_parent={"id": "gone"}, depth=1), comment(2)]
    assert [r["comment_id"] for r in harvest.read_comments(documents)] == ["101", "102", "105"]
    assert harvest.read_comments(documents)[2]["parent_id"] == "gone"
    assert [r["comment_id"] for r in harvest.read_comments(documents, comments=5)] == ["101", "102"]
    assert [r["comment_id"] for r in harvest.read_comments(documents, replies=0)] == ["101", "102"]


def test_a_reply_loop_ends():
    documents = [comment(1, comment_parent={"id": "c2"}), comment(2, comment_parent={"id": "c1"}), comment(3),
                 comment(4, comment_parent={"id": "c4"})]
    assert [r["comment_id"] for r in harvest.read_comments(documents)] == ["103", "104"]


def test_missing_fields_are_null_and_the_id_stands_in_for_the_number():
    bare = {"__typename": "Comment", "id": "opaque"}
    assert harvest.read_comments([bare], "p") == [{
        "comment_id": "opaque", "post_id": "p", "parent_id": None, "depth": 0, "author_name": None,
        "author_id": None, "author_url": None, "text": None, "created_time": None, "reactions": None,
        "replies": None, "media_urls": [], "comment_url": None}]
    odd = comment(1, legacy_fbid=12345, body={"text": ""}, author={"id": 77, "name": 3, "url": None},
                  feedback={"reactors": {"count": -1}, "replies_fields": {"total_count": True}}, depth="0")
    record = harvest.read_comments([odd], "p")[0]
    assert (record["comment_id"], record["author_id"], record["author_name"], record["text"]) == ("12345", "77",
                                                                                                  None, None)
    assert (record["reactions"], record["replies"], record["depth"]) == (None, None, 0)


def test_a_very_deep_answer_is_walked_without_exhausting_the_stack():
    deep = comment(1)
    for _ in range(200_000):
        deep = [deep]
    assert [r["comment_id"] for r in harvest.read_comments([deep])] == ["101"]


@pytest.mark.parametrize("value", [-1, 1.5, True, None, "3", [3]])
def test_limits_are_whole_numbers_or_all(value):
    with pytest.raises(ValueError, match="comments must be"):
        harvest.read_comments([], comments=value)


def utc_text(seconds):
    try:
        return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    except (OverflowError, OSError, ValueError):
        return None


@settings(max_examples=400, deadline=None)
@given(st.one_of(st.integers(-10**12, 10**12), st.floats(-7e10, 3e11, allow_nan=False),
                 st.integers(-(2**70), 2**70), st.sampled_from([0.9999995, -0.0000005, 1.5e-7, -1e-9, 2**63])))
def test_creation_times_are_written_as_datetime_writes_them(seconds):
    record = harvest.read_comments([comment(1, created_time=seconds)])[0]
    assert record["created_time"] == utc_text(seconds)


# A plain-Python yardstick for the reader: the same rules, written simply.

def reference(documents, post_id=None, comments=None, replies=None):
    nodes, todo = [], [documents]
    while todo:
        item = todo.pop()
        if isinstance(item, dict):
            if item.get("__typename") == "Comment":
                nodes.append(item)
            todo.extend(reversed([v for v in item.values() if isinstance(v, (dict, list))]))
        elif isinstance(item, list):
            todo.extend(reversed([v for v in item if isinstance(v, (dict, list))]))
    merged, order = {}, []
    for node in nodes:
        key = node.get("id")
        if type(key) is not str or not key:
            continue
        parent = (node.get("comment_parent") or {}).get("id") if isinstance(node.get("comment_parent"), dict) else None
        parent = parent if type(parent) is str and parent and parent != key else None
        record = graphql_factory.comment_record(node, post_id)
        if type(node.get("legacy_fbid")) is not str or not node.get("legacy_fbid"):
            record["comment_id"] = None
        record["depth"] = node.get("depth") if type(node.get("depth")) is int and node["depth"] >= 0 else None
        if key not in merged:
            merged[key] = (record, [parent])
            order.append(key)
            continue
        kept, kept_parent = merged[key]
        for k, v in record.items():
            if kept[k] in (None, []) and v not in (None, []):
                kept[k] = v
        if kept_parent[0] is None:
            kept_parent[0] = parent
    out = []

    def emit(key, level, parent_key):
        record = dict(merged[key][0])
        if record["comment_id"] is None:
            record["comment_id"] = key
        if parent_key is not None:
            parent = merged.get(parent_key)
            record["parent_id"] = (parent[0]["comment_id"] or parent_key) if parent else parent_key
        if record["depth"] is None:
            record["depth"] = level
        out.append(record)

    children = {key: [k for k in order if merged[k][1][0] == key and k != key] for key in order}
    done = set()

    def walk(key, level):
        todo = [(key, level)]
        while todo:
            k, lvl = todo.pop()
            if k in done:
                continue
            done.add(k)
            emit(k, lvl, merged[k][1][0])
            todo.extend(reversed([(c, lvl + 1) for c in children[k][:replies]]))

    tops = [k for k in order if merged[k][1][0] is None]
    for key in tops[:comments]:
        walk(key, 0)
    if comments is None and replies != 0:
        for key in order:
            if merged[key][1][0] is not None and merged[key][1][0] not in merged:
                walk(key, 1)
    return out


def node_strategy():
    ids = st.sampled_from(["a", "b", "c", "d", "e"])
    return st.fixed_dictionaries(
        {"__typename": st.just("Comment"), "id": ids},
        optional={"legacy_fbid": st.one_of(st.none(), st.sampled_from(["1", "2", "", "33"])),
                  "comment_parent": st.one_of(st.none(), st.fixed_dictionaries({"id": ids})),
                  "depth": st.one_of(st.none(), st.integers(-1, 2)),
                  "body": st.one_of(st.none(), st.fixed_dictionaries({"text": st.sampled_from(["", "hi", "yo"])})),
                  "author": st.one_of(st.none(), st.fixed_dictionaries(
                      {}, optional={"name": st.sampled_from(["Ann", "", None]), "id": st.sampled_from(["9", None]),
                                    "url": st.sampled_from(["u", None])})),
                  "created_time": st.one_of(st.none(), st.integers(0, 2**33)),
                  "feedback": st.fixed_dictionaries({}, optional={
                      "reactors": st.fixed_dictionaries({"count": st.integers(-1, 9)}),
                      "replies_fields": st.fixed_dictionaries({"total_count": st.integers(0, 3)})}),
                  "attachments": st.lists(st.fixed_dictionaries({"style_type_renderer": st.fixed_dictionaries({
                      "attachment": st.fixed_dictionaries({"media": st.fixed_dictionaries({"image": st.fixed_dictionaries(
                          {"uri": st.sampled_from(["p1", "p2", ""])})})})})}), max_size=3),
                  "url": st.sampled_from(["x", None])})


def nested(node_strategy):
    return st.recursive(node_strategy, lambda inner: st.one_of(st.lists(inner, max_size=3),
                                                                st.dictionaries(st.sampled_from(["k", "node", "edges"]),
                                                                                inner, max_size=3)), max_leaves=8)


@settings(max_examples=400, deadline=None)
@given(st.lists(nested(node_strategy()), max_size=6), st.one_of(st.none(), st.integers(0, 3)),
       st.one_of(st.none(), st.integers(0, 3)))
def test_the_reader_agrees_with_the_yardstick(documents, comments, replies):
    got = harvest.read_comments(documents, "p", comments="all" if comments is None else comments,
                                replies="all" if replies is None else replies)
    assert got == reference(documents, "p", comments, replies)


# ---- gathering on the local site's post pages, in a real browser

import types  # noqa: E402
import urllib.parse  # noqa: E402

import local_site  # noqa: E402
import tarnwick.gleanwork as gleanwork  # noqa: E402


class Pace:
    """The module-level `random` and ActionChains of tarnwick.harvest, recording
    each pointer action and the rests drawn for it."""

    def __init__(self, real_chains):
        self.events = []
        pace = self

        class Chains(real_chains):
            def move_to_element(self, element):
                pace.events.append(("move_to_element", element.tag_name))
                return super().move_to_element(element)

            def pause(self, seconds):
                pace.events.append(("pause", seconds))
                return super().pause(seconds)

            def click(self, *args):
                pace.events.append(("click", args))
                return super().click(*args)

            def perform(self):
                pace.events.append(("perform",))
                return super().perform()

        self.ActionChains = Chains
        self.random = types.SimpleNamespace(uniform=self.uniform, choice=random.choice)

    def uniform(self, a, b):
        self.events.append(("uniform", a, b))
        return 0.001 * (a + b) / 2  # kept short for the test; the draw's bounds are what counts

    def clicks(self):
        return [e for e in self.events if e[0] == "click"]


@pytest.fixture
def post_browser(test_site, chromium, monkeypatch):
    """A browser on the test site (pauses shortened) and the recorded pace of its clicks."""
    import time as real_time
    from selenium.webdriver.common.action_chains import ActionChains

    fast = types.ModuleType("time")
    fast.__dict__.update({k: v for k, v in vars(real_time).items() if not k.startswith("__")})
    fast.sleep = lambda seconds: real_time.sleep(seconds * 0.02)
    monkeypatch.setattr(gleanwork, "time", fast)
    monkeypatch.setattr(harvest, "time", fast)
    monkeypatch.setattr(harvest, "webdriver", chromium, raising=False)
    pace = Pace(ActionChains)
    monkeypatch.setattr(harvest, "ActionChains", pace.ActionChains, raising=False)
    monkeypatch.setattr(harvest, "random", pace.random)
    yield harvest.build_driver(), pace  # the chromium fixture quits it


def test_a_post_page_gathered_to_its_end_at_the_class_pace(test_site, post_browser):
    driver, pace = post_browser
    test_site.use_timeline(3, pinned=0)
    story = test_site.stories[1]
    post_id = local_site.story_post_id(story)
    # Reply threads among the document's comments and among those a click brought (17 on); a
    # click on a control is a quarter-second pointer move, so no more of them than that shows.
    thread = test_site.use_comments(story, 34, seed=3, replies=[0, 4, 0, 1, 7] + [0] * 12)
    records, reason = harvest.scrape_comments(driver, test_site.post_url(story), post_id=post_id,
                                              comments="all", replies="all")
    assert records == graphql_factory.thread_records(thread, post_id)
    assert reason == "no control left"
    answers = test_site.comment_answers
    assert [a["after"] for a in answers if a["doc"] == "comments"] == [5, 15, 25]
    # Each reply thread took its clicks: 4 replies two (3 + 1), 7 replies three.
    assert len([a for a in answers if a["doc"] == "replies"]) == sum(-(-len(t["replies"]) // 3) for t in thread)
    # Every click: onto the control, a rest of uniform(1, 2), the click.
    one_click = [("move_to_element", "div"), ("uniform", 1, 2), ("pause", 0.0015), ("click", ()), ("perform",)]
    assert pace.events == one_click * len(answers)


def test_limits_and_the_posts_that_give_nothing(test_site, post_browser):
    driver, pace = post_browser
    test_site.use_timeline(4, pinned=0)
    busy, off, missing, stalled = test_site.stories
    thread = test_site.use_comments(busy, 40, seed=4, replies=[5, 0, 2])
    test_site.use_comments(off, 12)
    test_site.comments_off.add(local_site.story_post_id(off))
    test_site.use_comments(missing, 12)
    test_site.missing_pages.add(urllib.parse.urlsplit(test_site.post_url(missing)).path)

    records, reason = harvest.scrape_comments(driver, test_site.post_url(busy), post_id="p", comments=12, replies=2)
    assert records == graphql_factory.thread_records(thread, "p", 12, 2)
    assert reason == "limit reached"
    # One "View more comments" (5 + 10 >= 12); one click for each kept comment's first replies, and at
    # most one reply control past the kept comments.
    answers = test_site.comment_answers
    assert [a["after"] for a in answers if a["doc"] == "comments"] == [5]
    kept = {t["node"]["id"] for t in thread[:15]}
    assert [a["target"] for a in answers if a["doc"] == "replies"] == [
        t["node"]["id"] for t in thread[:12] if t["replies"]] + [t["node"]["id"] for t in thread[12:15] if t["replies"]][:1]
    assert all(a["target"] in kept for a in answers if a["doc"] == "replies")

    assert harvest.scrape_comments(driver, test_site.post_url(off)) == ([], "no control left")
    with pytest.raises(harvest.HarvestError, match="not available"):
        harvest.scrape_comments(driver, test_site.post_url(missing))

    test_site.use_comments(stalled, 30)
    test_site.stall_comments = True
    del test_site.comment_answers[:]
    records, reason = harvest.scrape_comments(driver, test_site.post_url(stalled), comments="all")
    # The first click brings five new comments, the two after it nothing.
    assert reason == "two clicks brought nothing new" and len(test_site.comment_answers) == 3
    assert len(records) == 10


# ---- the command

import csv  # noqa: E402
import io  # noqa: E402
import subprocess  # noqa: E402

from conftest import TARNWICK  # noqa: E402

PAGE = "https://www.facebook.com/somepage"


@pytest.mark.parametrize("args, complaint", [
    (["--comments", "-2"], "not a number of 0 or more, or all"),
    (["--replies", "some"], "not a number of 0 or more, or all"),
    (["--comments", "3", "--output", "-"], "--output - with --comments needs --comments-output FILE"),
    (["--comments", "all", "--output", "-", "--comments-output", "-"], "cannot both go to standard output"),
])
def test_comment_usage_errors(args, complaint, tmp_path):
    result = subprocess.run([str(TARNWICK), "scrape", PAGE, *args], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 2 and complaint in result.stderr, result.stderr
    assert list(tmp_path.iterdir()) == []


def three_posts(site):
    """The three newest posts: one with comments and replies, one with its comments turned off, one whose
    page is not available; returns the first's thread."""
    busy, off, missing = site.stories[site.pinned:site.pinned + 3]
    thread = site.use_comments(busy, 12, seed=9, replies=[2, 0, 0, 0])
    site.comments_off.add(local_site.story_post_id(off))
    site.missing_pages.add(urllib.parse.urlsplit(site.post_url(missing)).path)
    return busy, thread


def cell(value):
    return "" if value is None else json.dumps(value, separators=(",", ":"), ensure_ascii=False) \
        if isinstance(value, (list, int)) else str(value)


def test_the_command_writes_comments_in_every_format_and_resumes(account, command):
    command.save_session()
    busy, thread = three_posts(account)
    post_id = local_site.story_post_id(busy)

    result = command.run("scrape", PAGE, "--posts", "3", "--comments", "all", "--replies", "all", "--format",
                         "ndjson")
    assert result.returncode == 0, result
    expected = graphql_factory.thread_records(thread, post_id)
    lines = (command.folder / "posts.comments.ndjson").read_text(encoding="utf-8").splitlines()
    assert [json.loads(line) for line in lines] == expected
    assert "comments: post 1 of 3, 0 comments" in result.stderr
    assert (f"comments: {len(expected)} comments of 2 of 3 posts (1 not: the post's page is not available) "
            "written to posts.comments.ndjson") in result.stderr

    result = command.run("scrape", PAGE, "--posts", "3", "--comments", "4", "--replies", "1", "--format", "csv",
                         "--output", "out.csv")
    assert result.returncode == 0, result
    rows = list(csv.reader(io.StringIO((command.folder / "out.comments.csv").read_text(encoding="utf-8"))))
    assert rows[0] == KEYS
    assert rows[1:] == [[cell(r[k]) for k in KEYS] for r in graphql_factory.thread_records(thread, post_id, 4, 1)]

    # Resumed: only the new post's page is opened, and the file keeps the earlier comments.
    (new,) = account.add_new_stories(1)
    new_thread = account.use_comments(new, 3, seed=2, replies=[1, 0, 0])
    del account.comment_answers[:]
    opened = len(account.requests)
    result = command.run("scrape", PAGE, "--resume", "--posts", "1", "--comments", "all", "--replies", "all",
                         "--format", "ndjson")
    assert result.returncode == 0, result
    lines = (command.folder / "posts.comments.ndjson").read_text(encoding="utf-8").splitlines()
    assert [json.loads(line) for line in lines] == graphql_factory.thread_records(
        new_thread, local_site.story_post_id(new)) + expected
    post_pages = {urllib.parse.urlsplit(account.post_url(s)).path for s in account.stories}
    assert [r["path"] for r in account.requests[opened:] if r["path"] in post_pages] == [
        urllib.parse.urlsplit(account.post_url(new)).path]


def test_workers_on_an_endpoint_gather_their_own_posts_comments(account, command, endpoints):
    command.save_session()
    busy, thread = three_posts(account)
    pages = [PAGE + "1", PAGE + "2"]
    result = command.run("scrape", *pages, "--workers", "2", "--posts", "2", "--remote", endpoints[0].url,
                         "--comments", "all", "--replies", "all")
    assert result.returncode == 0, result
    # Each page brought the same two posts: each post's page was opened once, by the worker that came to it
    # first, and its comments are listed once.
    records = json.loads((command.folder / "posts.comments.json").read_text(encoding="utf-8"))
    assert records == graphql_factory.thread_records(thread, local_site.story_post_id(busy))
    lines = result.stderr.splitlines()
    # One page's line counts the comments; the other's says where they are.
    ends = sorted(line.split(" (target reached)")[1].rsplit(",", 1)[0] for page in pages for line in lines
                  if line.startswith(f"{page}: 2 posts (target reached)"))
    assert ends == [f", {len(records)} comments of 2 of 2 posts", ", comments of 2 posts on another page's line"], lines
    assert lines[-1].endswith(f"comments: {len(records)} comments of 2 of 2 posts written to posts.comments.json")
    off = account.stories[account.pinned + 1]
    assert [len(account.requests_to(post_path(account, story))) for story in (busy, off)] == [1, 1]
    assert endpoints[0].wait_for_no_browser() == set()


def test_comments_of_the_posts_in_the_date_window_only(account, command):
    stories = account.stories[account.pinned:]
    threads = {k: account.use_comments(stories[k], 3, seed=k, replies=[1, 0]) for k in (0, 2, 5)}
    since, until = utc_text(local_site.NEWEST - 3 * 3600), utc_text(local_site.NEWEST - 3600 + 1)
    command.save_session()
    result = command.run("scrape", PAGE, "--posts", "0", "--since", since, "--until", until, "--comments", "all",
                         "--replies", "all")
    assert result.returncode == 0, result
    inside = stories[1:4]  # the hours from `since` up to the second before `until`
    posts = json.loads((command.folder / "posts.json").read_text(encoding="utf-8"))
    assert [r["post_id"] for r in posts] == [local_site.story_post_id(s) for s in inside]
    records = json.loads((command.folder / "posts.comments.json").read_text(encoding="utf-8"))
    assert records == graphql_factory.thread_records(threads[2], local_site.story_post_id(stories[2]))
    opened = {r["path"] for r in account.requests} & {post_path(account, s) for s in stories}
    assert opened == {post_path(account, s) for s in inside}
    assert f"comments: {len(records)} comments of 3 of 3 posts written" in result.stderr


# ---- comments kept across an interrupted run

import re  # noqa: E402
import signal  # noqa: E402
import stat  # noqa: E402

KEPT_NOTE = re.compile(r"^tarnwick: terminated: \d+ posts? kept in posts\.json\.part and (\d+) comments? in "
                       r"posts\.comments\.json\.part; run the same command again to continue$")


def kept_comments(path):
    """The posts whose comments a kept comments file holds whole: {post_id: records}."""
    if not path.exists():
        return {}
    lines = [json.loads(line) for line in path.read_text("utf-8").split("\n")[:-1]]  # whole lines only
    kept, i = {}, 0
    while i < len(lines) and i + 1 + lines[i]["comments"] <= len(lines):
        kept[lines[i]["tarnwick.post"]] = lines[i + 1:i + 1 + lines[i]["comments"]]
        i += 1 + lines[i]["comments"]
    return kept


def post_path(site, story):
    return urllib.parse.urlsplit(site.post_url(story)).path


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGKILL], ids=["sigterm", "kill-9"])
def test_comments_gathered_before_an_interruption_are_kept_and_not_gathered_again(account, command, signum):
    posts = account.stories[account.pinned:account.pinned + 3]  # the three newest
    ids = [local_site.story_post_id(story) for story in posts]
    # Two clicks a post: the comments after the document's, and one comment's replies.
    threads = [account.use_comments(story, 8, seed=k, replies=[0, 2, 0, 0]) for k, story in enumerate(posts)]
    expected = {post_id: graphql_factory.thread_records(thread, post_id) for post_id, thread in zip(ids, threads)}
    args = ("scrape", PAGE, "--posts", "3", "--comments", "all", "--replies", "all")
    part = command.folder / "posts.comments.json.part"
    command.save_session()

    process = command.start(*args)
    account.wait_for(lambda: kept_comments(part), timeout=120, what="the first post's comments kept")
    command.processes.note()
    process.send_signal(signum)
    result = command.wait(process, timeout=60)
    kept = kept_comments(part)
    assert kept and all(records == expected[post_id] for post_id, records in kept.items())
    heads = [line for line in map(json.loads, part.read_text("utf-8").split("\n")[:-1]) if "tarnwick.post" in line]
    assert heads and all(head["asked"] == {"comments": "all", "replies": "all"} for head in heads)
    assert stat.S_IMODE(part.stat().st_mode) == 0o600
    assert not (command.folder / "posts.comments.json").exists()
    if signum == signal.SIGKILL:
        assert result.returncode == -9
        command.processes.end_leftovers()  # no one closes the browser of a killed process
        # A post's lines that the kill cut short: that post is gathered again, the cut lines dropped.
        cut = next(post_id for post_id in ids if post_id not in kept)
        with part.open("a", encoding="utf-8") as file:
            file.write(json.dumps({"tarnwick.post": cut, "comments": 3}) + "\n" +
                       json.dumps(dict(expected[cut][0], text="cut")) + '\n{"comment_id": "12')
    else:
        assert result.returncode == 143, result
        note = KEPT_NOTE.match(result.stderr.splitlines()[-1])
        assert note and int(note[1]) == sum(map(len, kept.values())), result

    opened, scrolled = len(account.requests), len(account.graphql_answers)
    again = command.run(*args)
    assert again.returncode == 0, again
    records = json.loads((command.folder / "posts.comments.json").read_text("utf-8"))
    assert records == [record for post_id in ids for record in expected[post_id]]  # each once, in order
    assert f"comments: {len(records)} comments of 3 of 3 posts written" in again.stderr
    # Only the posts whose comments were not kept are opened; the timeline is not scrolled again.
    reopened = {r["path"] for r in account.requests[opened:]} & {post_path(account, s) for s in posts}
    assert reopened == {post_path(account, s) for s, post_id in zip(posts, ids) if post_id not in kept}
    assert len(account.graphql_answers) == scrolled
    assert not part.exists() and not (command.folder / "posts.json.part").exists()
    command.processes.assert_none_left()


def test_every_post_kept_needs_no_browser(account, command):
    """Posts and comments all kept, only the files were left to write (the
    disk was full): the run writes them without starting a browser."""
    posts = account.stories[account.pinned:account.pinned + 2]
    ids = [local_site.story_post_id(story) for story in posts]
    thread = account.use_comments(posts[0], 3, seed=1, replies=[1])
    account.comments_off.add(ids[1])
    output = command.folder / "posts.comments.json"
    command.save_session()
    process = command.start("scrape", PAGE, "--posts", "2", "--comments", "all", "--replies", "all", scale=0.1)
    account.wait_for(lambda: account.requests_to("/somepage"), timeout=60, what="the page")
    output.mkdir()  # the comments cannot be written when they are gathered
    result = command.wait(process, timeout=120)
    assert result.returncode == 1, result
    last = result.stderr.splitlines()[-1]
    assert last.startswith("tarnwick: cannot write posts.comments.json: [Errno 21] Is a directory"), result
    expected = graphql_factory.thread_records(thread, ids[0])
    assert last.endswith(f"{len(expected)} comments in posts.comments.json.part; run the same command again to "
                         "continue"), result
    assert kept_comments(command.folder / "posts.comments.json.part") == {ids[0]: expected, ids[1]: []}

    output.rmdir()
    requests = len(account.requests)
    again = command.run("scrape", PAGE, "--posts", "2", "--comments", "all", "--replies", "all")
    assert again.returncode == 0, again
    assert len(account.requests) == requests
    assert json.loads(output.read_text("utf-8")) == expected
    assert sorted(p.name for p in command.folder.iterdir()) == [".stderr", ".stdout", "config", "posts.comments.json",
                                                                "posts.json"]


def test_kept_comments_serve_a_rerun_only_when_they_are_what_its_limits_give(account, command):
    """A rerun with other limits: a post whose kept comments stopped at the earlier limit is gathered again, the
    new comments replacing the kept; one whose kept comments hold all the site gave, and one whose last lines
    carry no limits (a file written before they did), are not opened again."""
    posts = account.stories[account.pinned:account.pinned + 3]  # the three newest
    ids = [local_site.story_post_id(story) for story in posts]
    threads = [account.use_comments(story, n, seed=k, replies=[1, 2, 0])
               for k, (story, n) in enumerate(zip(posts, (8, 2, 3)))]
    kept = [  # (post, the lines' limits, kept records); None: a line without limits
        (0, {"comments": 2, "replies": 0}, graphql_factory.thread_records(threads[0], ids[0], 2, 0)),
        (1, {"comments": 10, "replies": "all"}, graphql_factory.thread_records(threads[1], ids[1])),
        (2, {"comments": 1, "replies": 0}, graphql_factory.thread_records(threads[2], ids[2], 1, 0)),
        (2, None, graphql_factory.thread_records(threads[2], ids[2], 1, 0)),  # the later lines count
    ]
    with (command.folder / "posts.comments.json.part").open("w", encoding="utf-8") as file:
        for k, asked, records in kept:
            head = {"tarnwick.post": ids[k], "comments": len(records)} | ({"asked": asked} if asked else {})
            file.writelines(json.dumps(line) + "\n" for line in [head, *records])
    command.save_session()
    result = command.run("scrape", PAGE, "--posts", "3", "--comments", "5", "--replies", "all")
    assert result.returncode == 0, result
    assert json.loads((command.folder / "posts.comments.json").read_text("utf-8")) == [
        *graphql_factory.thread_records(threads[0], ids[0], 5), *kept[1][2], *kept[3][2]]
    opened = {r["path"] for r in account.requests} & {post_path(account, s) for s in posts}
    assert opened == {post_path(account, posts[0])}


def test_comments_on_standard_output_keep_no_part(account, command):
    account.use_comments(account.stories[account.pinned], 8, seed=1, replies=[0])
    command.save_session()
    process = command.start("scrape", PAGE, "--posts", "2", "--comments", "all", "--comments-output", "-")
    account.wait_for(lambda: account.comment_answers, timeout=60, what="a click on a comment control")
    command.processes.note()
    process.send_signal(signal.SIGINT)
    result = command.wait(process, timeout=60)
    assert result.returncode == 130, result
    assert re.match(r"tarnwick: interrupted: \d+ posts kept in posts\.json\.part; run the same command again to "
                    r"continue$", result.stderr.splitlines()[-1]), result
    assert sorted(p.name for p in command.folder.iterdir()) == [".stderr", ".stdout", "config", "posts.json.part"]


@pytest.mark.parametrize("lines, why", [
    (["not json"], "a line is not JSON"),
    ([{"comment_id": "1"}], "a line names no post"),
    ([{"tarnwick.post": "1", "comments": -1}], "a line names no post"),
    ([{"tarnwick.post": "1", "comments": 2}, {"comment_id": "1"}, {"tarnwick.post": "2", "comments": 0}],
     "a line is not a comment"),
])
def test_a_kept_comments_file_that_is_not_one_is_left_alone(command, lines, why):
    part = command.folder / "posts.comments.json.part"
    text = "".join((line if isinstance(line, str) else json.dumps(line)) + "\n" for line in lines)
    part.write_text(text)
    result = command.run("scrape", PAGE, "--comments", "all")
    assert result.returncode == 1, result
    assert result.stderr.splitlines()[-1] == (
        f"tarnwick: posts.comments.json.part is not a file of kept comments ({why}); it was left as it is")
    assert part.read_text() == text
    assert not (command.folder / "posts.json").exists()


# ---- the click loop without a browser


def log_event(request_id, method, **params):
    event = {"method": method, "params": {"requestId": request_id, **params}}
    return {"level": "INFO", "message": json.dumps({"message": event}), "timestamp": 0}


class EndlessPost:
    """A driver on a post page whose "View more comments" never runs out: the
    page's document holds one comment, and each click's answer one more."""

    def __init__(self):
        self.log, self.bodies, self.clicks = [], {}, 0
        self.control = object()

    def _answer(self, body, document):
        request_id = f"r{len(self.bodies)}"
        kind = "Document" if document else "XHR"
        url = "https://www.facebook.com/p" if document else "https://www.facebook.com/api/graphql/"
        self.log += [log_event(request_id, "Network.responseReceived", type=kind, response={"url": url}),
                     log_event(request_id, "Network.loadingFinished")]
        self.bodies[request_id] = {"body": body, "base64Encoded": False}

    def get(self, url):
        block = json.dumps({"__bbox": {"result": {"data": {"c": comment(0)}}}})
        self._answer(f'<script type="application/json">{block}</script>', document=True)

    def click(self):
        self.clicks += 1
        self._answer(json.dumps({"data": {"node": comment(self.clicks)}}), document=False)

    def execute_script(self, script, *args):
        return [self.control, False, 0] if "View more comments" in script else None

    def get_log(self, name):
        entries, self.log = self.log, []
        return entries

    def execute_cdp_cmd(self, command, params):
        return self.bodies.get(params.get("requestId"), {})


def test_a_post_stops_after_200_clicks(monkeypatch):
    driver = EndlessPost()

    class Chains:
        def __init__(self, driver):
            self.driver = driver

        def move_to_element(self, element):
            assert element is driver.control
            return self

        def pause(self, seconds):
            return self

        def click(self):
            return self

        def perform(self):
            self.driver.click()

    no_sleep = types.SimpleNamespace(sleep=lambda seconds: None, time=__import__("time").time)
    monkeypatch.setattr(gleanwork, "time", no_sleep)
    monkeypatch.setattr(harvest, "time", no_sleep)
    monkeypatch.setattr(harvest, "ActionChains", Chains, raising=False)
    records, reason = harvest.scrape_comments(driver, "https://www.facebook.com/p", comments=500)
    assert (reason, driver.clicks, len(records)) == ("200 clicks", 200, 201)
    assert [r["comment_id"] for r in records] == [str(100 + i) for i in range(201)]
