"""The timeline parser: story nodes out of captured responses, newest first."""
from datetime import datetime, timezone

import pytest

import graphql_factory as factory

STREAM = "ProfileCometTimelineFeed_user$stream"


def entry(*documents):
    return {"url": factory.GRAPHQL_URL, "request_id": "1.1", "responses": list(documents), "timestamp": 0.0}


def page(*nodes, skip=()):
    edges = [{"cursor": "c"} if i in skip else {"node": n, "cursor": "c"} for i, n in enumerate(nodes)]
    return {"data": {"node": {"timeline_list_feed_units": {"edges": edges}}}}


def segment(node, label=STREAM + "$ProfileCometTimelineFeed_user_timeline_list_feed_units", path=True):
    document = {"label": label, "data": {"node": node}}
    if path:
        document["path"] = ["node", "timeline_list_feed_units", "edges", 3]
    return document


def node(post_id, when=None):
    story = {"post_id": post_id}
    if when is not None:
        story["creation_time"] = when
    return story


def utc(seconds):
    return datetime.fromtimestamp(seconds, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


@pytest.fixture
def seen(gw):
    """A scraper whose _extract_post_data lists its arguments, then builds the record."""
    calls = []

    class Seen(gw.FacebookScraper):
        def _extract_post_data(self, post, organized_posts, *rest, **kwargs):
            calls.append((post, organized_posts, rest, kwargs))
            return super()._extract_post_data(post, organized_posts)

    scraper = Seen("e", "p")
    scraper.calls = calls
    return scraper


# --------------------------------------------------------------------------- shapes


@pytest.mark.parametrize("data", [None, [], (), {}, ""])
def test_nothing_to_parse(seen, data):
    result = seen.parse_graphql_manually(data)
    assert result == [] and type(result) is list
    assert seen.calls == []


def test_empty_results_are_new_lists(scraper):
    assert scraper.parse_graphql_manually([]) is not scraper.parse_graphql_manually([])


@pytest.mark.parametrize("documents", [
    [{}],
    [{"data": {}}],
    [{"data": None}],
    [{"data": {"node": None}}],
    [{"data": {"node": {}}}],
    [{"data": {"node": {"timeline_list_feed_units": {"edges": []}}}}],
    [{"data": {"node": {"timeline_list_feed_units": {"edges": None}}}}],
    [{"extensions": {"is_final": True}}],
    [{"label": "other", "path": [], "data": {"node": node("1")}}],
])
def test_documents_without_stories(seen, documents):
    assert seen.parse_graphql_manually([entry(*documents)]) == []
    assert seen.calls == []


def test_timeline_edges_are_passed_on_in_order(seen):
    a, b = node("a"), node("b")
    result = seen.parse_graphql_manually([entry(page(a, None, b, skip={1}))])
    assert [c[0] for c in seen.calls] == [a, {}, b]
    assert seen.calls[0][0] is a and seen.calls[2][0] is b
    organized = seen.calls[0][1]
    assert all(c[1] is organized for c in seen.calls)
    assert all(c[2:] == ((), {}) for c in seen.calls)  # by position, nothing more
    assert result is organized
    assert [r["post_id"] for r in result] == ["a", "b"]


@pytest.mark.parametrize("label, path, taken", [
    (STREAM, True, True),
    (STREAM + "$ProfileCometTimelineFeed_user_timeline_list_feed_units", True, True),
    (STREAM + "$anything", False, False),
    ("profilecomettimelinefeed_user$stream", True, False),
    ("ProfileCometTimelineFeed_user$defer$page_info", True, False),
    ("x" + STREAM, True, False),
])
def test_stream_label_rules(seen, label, path, taken):
    story = node("s")
    seen.parse_graphql_manually([entry(segment(story, label, path))])
    assert [c[0] for c in seen.calls] == ([story] if taken else [])


@pytest.mark.parametrize("data, passed", [
    ({"node": None}, [None]),
    ({"node": {}}, [{}]),
    ({"node": []}, [[]]),
    ({}, []),
    ({"other": 1}, []),
])
def test_segment_node_is_passed_as_stored(seen, data, passed):
    document = {"label": STREAM, "path": [], "data": data}
    seen.parse_graphql_manually([entry(document)])
    assert [c[0] for c in seen.calls] == passed


def test_segment_without_data(seen):
    seen.parse_graphql_manually([entry({"label": STREAM, "path": []})])
    assert seen.calls == []


def test_a_document_of_both_shapes_gives_both(seen):
    edge_story = node("edge")
    document = page(edge_story)
    document.update(label=STREAM, path=[])
    seen.parse_graphql_manually([entry(document)])
    # the segment rule takes data → node, which here is the timeline node itself
    assert [c[0] for c in seen.calls] == [edge_story, document["data"]["node"]]
    assert seen.calls[1][0] is document["data"]["node"]


def test_no_deduplication(scraper):
    story = node("same", 100)
    result = scraper.parse_graphql_manually([entry(page(story), segment(story)), entry(segment(story))])
    assert [r["post_id"] for r in result] == ["same"] * 3


# --------------------------------------------------------------------------- guard


@pytest.mark.parametrize("bad", [
    [],                                                   # a document that is a list
    "text",
    None,
    {"data": {"node": [1]}},                              # node without get
    {"data": {"node": {"timeline_list_feed_units": []}}},
    {"data": {"node": {"timeline_list_feed_units": {"edges": 5}}}},
    {"data": [1]},
    {"label": 5, "path": []},                             # label without startswith
    {"label": STREAM, "path": [], "data": None},
    {"label": STREAM, "path": [], "data": [1]},
])
def test_one_bad_document_costs_the_rest_of_its_entry(seen, bad):
    first, lost, other = node("first", 30), node("lost", 20), node("other", 10)
    data = [entry(page(first), bad, page(lost)), entry(segment(other))]
    result = seen.parse_graphql_manually(data)
    assert [r["post_id"] for r in result] == ["first", "other"]


@pytest.mark.parametrize("bad_entry", [None, 5, "text", [1, 2], {"responses": None}, {"responses": 7}])
def test_bad_entries_are_skipped(scraper, bad_entry):
    result = scraper.parse_graphql_manually([bad_entry, entry(page(node("ok")))])
    assert [r["post_id"] for r in result] == ["ok"]


def test_entry_without_responses(scraper):
    assert scraper.parse_graphql_manually([{"url": "u"}]) == []


def test_exception_from_the_builder_ends_its_entry(gw):
    class Failing(gw.FacebookScraper):
        def _extract_post_data(self, post, organized_posts):
            if post.get("post_id") == "boom":
                raise ValueError("bad story")
            organized_posts.append({"created_time": post.get("when"), "id": post["post_id"]})

    result = Failing("e", "p").parse_graphql_manually([
        entry(page({"post_id": "a"}, {"post_id": "boom"}, {"post_id": "lost"}), segment({"post_id": "lost2"})),
        entry(segment({"post_id": "b"})),
    ])
    assert [r["id"] for r in result] == ["a", "b"]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupts_propagate(gw, error):
    class Interrupted(gw.FacebookScraper):
        def _extract_post_data(self, post, organized_posts):
            raise error()

    with pytest.raises(error):
        Interrupted("e", "p").parse_graphql_manually([entry(page(node("x")))])


@pytest.mark.parametrize("data, error", [(5, TypeError), (True, TypeError), (3.5, TypeError)])
def test_data_that_cannot_be_walked_raises(scraper, data, error):
    with pytest.raises(error):
        scraper.parse_graphql_manually(data)


def test_entries_from_any_iterable(scraper):
    entries = (entry(page(node(str(i), i))) for i in range(1, 4))
    assert [r["post_id"] for r in scraper.parse_graphql_manually(entries)] == ["3", "2", "1"]


# --------------------------------------------------------------------------- order and selection


def test_newest_first_and_stable(scraper):
    stories = [node("old", 100), node("none-1"), node("tie-1", 500), node("new", 900), node("zero", 0),
               node("tie-2", 500), node("text", "yesterday"), node("none-2")]
    result = scraper.parse_graphql_manually([entry(page(*stories[:4])), entry(segment(stories[4]),
                                                                              page(*stories[5:]))])
    assert [r["post_id"] for r in result] == ["new", "tie-1", "tie-2", "old", "none-1", "zero", "text",
                                              "none-2"]
    assert [r["created_time"] for r in result[:4]] == [utc(900), utc(500), utc(500), utc(100)]


def test_sort_key_falls_back_to_the_epoch_text(gw):
    class Given(gw.FacebookScraper):
        def _extract_post_data(self, post, organized_posts):
            organized_posts.append(post)

    stories = [{"n": 1, "created_time": None}, {"n": 2, "created_time": "1970-01-01T00:00:00Z"},
               {"n": 3, "created_time": "1969-12-31T23:59:59Z"}, {"n": 4}, {"n": 5, "created_time": ""},
               {"n": 6, "created_time": "2024-01-01T00:00:00Z"}]
    result = Given("e", "p").parse_graphql_manually([entry(page(*stories))])
    assert [r["n"] for r in result] == [6, 1, 2, 4, 5, 3]


@pytest.mark.parametrize("records", [
    [{"created_time": "2024"}, {"created_time": 5}],
    [{"created_time": 5}, {"created_time": None}],
    [{"created_time": "x"}, ["not", "a", "mapping"]],
])
def test_uncomparable_keys_raise(gw, records):
    class Given(gw.FacebookScraper):
        def _extract_post_data(self, post, organized_posts):
            organized_posts.extend(records)

    with pytest.raises((TypeError, AttributeError)):
        Given("e", "p").parse_graphql_manually([entry(page(node("x")))])


def test_one_odd_record_is_not_compared(gw):
    class Given(gw.FacebookScraper):
        def _extract_post_data(self, post, organized_posts):
            organized_posts.append({"created_time": 5})

    assert Given("e", "p").parse_graphql_manually([entry(page(node("x")))]) == [{"created_time": 5}]


@pytest.mark.parametrize("num_posts, expected, cut", [
    (3, ["e", "d", "c"], True),
    (5, ["e", "d", "c", "b", "a"], False),
    (9, ["e", "d", "c", "b", "a"], False),
    (None, ["e", "d", "c", "b", "a"], False),
    (0, ["e", "d", "c", "b", "a"], False),
    (False, ["e", "d", "c", "b", "a"], False),
    (1, ["e"], True),
    (-2, ["e", "d", "c"], True),
    (True, ["e"], True),
])
def test_selection(seen, num_posts, expected, cut):
    stories = [node(name, 100 * (i + 1)) for i, name in enumerate("abcde")]
    result = seen.parse_graphql_manually([entry(page(*stories))], num_posts)
    organized = seen.calls[0][1]
    assert [r["post_id"] for r in result] == expected
    assert (result is not organized) == cut
    assert len(organized) == 5  # the working list itself is never cut


def test_selection_by_keyword(scraper):
    stories = [node(str(i), i + 1) for i in range(4)]
    result = scraper.parse_graphql_manually(num_posts=2, graphql_data=[entry(page(*stories))])
    assert [r["post_id"] for r in result] == ["3", "2"]


@pytest.mark.parametrize("num_posts, error", [(2.5, TypeError), ("2", TypeError)])
def test_selection_with_odd_counts_raises(scraper, num_posts, error):
    stories = [node(str(i), i + 1) for i in range(4)]
    with pytest.raises(error):
        scraper.parse_graphql_manually([entry(page(*stories))], num_posts)


# --------------------------------------------------------------------------- the instance


def test_a_replaced_datetime_is_used(gw, scraper, monkeypatch):
    class Fixed:
        class Moment:
            def __init__(self, value):
                self.value = value

            def strftime(self, fmt):
                return f"T{self.value:012d}"

        @classmethod
        def fromtimestamp(cls, value, tz=None):
            assert tz is timezone.utc
            return cls.Moment(value)

        @classmethod
        def now(cls, tz=None):
            return cls.Moment(0)

    monkeypatch.setattr(gw, "datetime", Fixed)
    result = scraper.parse_graphql_manually([entry(page(node("a", 5), node("b", 7)))])
    assert [(r["post_id"], r["created_time"], r["timestamp"]) for r in result] == [
        ("b", "T000000000007", "T000000000000"), ("a", "T000000000005", "T000000000000")]


def test_an_override_on_the_instance_is_seen(scraper):
    calls = []
    scraper._extract_post_data = lambda post, organized_posts: calls.append(post)
    story = node("x")
    assert scraper.parse_graphql_manually([entry(page(story))]) == []
    assert calls == [story]


def test_the_builders_result_is_ignored(gw):
    class Returning(gw.FacebookScraper):
        def _extract_post_data(self, post, organized_posts):
            organized_posts.append({"created_time": None, "id": post["post_id"]})
            return "ignored"

    assert Returning("e", "p").parse_graphql_manually([entry(page(node("a")))]) == [
        {"created_time": None, "id": "a"}]


# --------------------------------------------------------------------------- a realistic capture


def test_realistic_capture(scraper):
    capture = factory.make_capture(300, seed=3)
    result = scraper.parse_graphql_manually(capture)
    assert len(result) == factory.count_stories(capture) == 300
    keys = [r["created_time"] or "1970-01-01T00:00:00Z" for r in result]
    assert keys == sorted(keys, reverse=True)
    assert all(k.endswith("Z") for k in keys)
    selected = scraper.parse_graphql_manually(capture, 10)
    assert [r["post_id"] for r in selected] == [r["post_id"] for r in result[:10]]


def test_realistic_capture_times_are_utc(scraper):
    capture = factory.make_capture(40, seed=9)
    times = {}
    for e in capture:
        for document in e["responses"]:
            units = (document.get("data", {}).get("node") or {}).get("timeline_list_feed_units") or {}
            nodes = [edge["node"] for edge in units.get("edges", [])]
            if document.get("label", "").startswith(STREAM):
                nodes.append(document["data"]["node"])
            for story in nodes:
                seconds = story["comet_sections"].get("timestamp", {}).get("story", {}).get("creation_time") or \
                    story.get("creation_time")
                times[story["permalink_url"]] = utc(seconds) if seconds else None
    result = scraper.parse_graphql_manually(capture)
    assert {r["url"]: r["created_time"] for r in result} == times


def test_a_reader_replaced_between_stories_is_called_for_the_next(gw):
    """Code run between two stories (here a document's own get) may replace a
    reader on the instance: the next story calls the replacement."""
    scraper = gw.FacebookScraper("e", "p")

    class Replacing(dict):
        def get(self, key, default=None):
            scraper._extract_hashtags = lambda text: ["replaced"]
            return super().get(key, default)

    result = scraper.parse_graphql_manually([entry(page(node("1")), Replacing(page(node("2"))))])
    assert [(r["post_id"], r["hashtags"]) for r in result] == [("1", []), ("2", ["replaced"])]
