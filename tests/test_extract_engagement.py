"""Engagement figures of a story: the UFI feedback mapping, counts, reactions breakdown."""
import math

import pytest

from extract_reference import UFI_PATH
from leak_check import growth_in_bytes


def story_with_ufi(value, path=UFI_PATH):
    """A story whose UFI path leads to value."""
    node = value
    for key in reversed(path):
        node = {key: node}
    return node


class HashCollision:
    """A key with the hash of a text key and an __eq__ that raises."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        raise RuntimeError("compared")


# ---------------------------------------------------------------- UFI path


def test_ufi_feedback_is_the_stored_mapping(scraper):
    feedback = {"reaction_count": {"count": 3}, "share_count": {"count": 1}}
    story = story_with_ufi(feedback)
    assert scraper._get_ufi_feedback(story) is feedback
    assert scraper._get_ufi_feedback(post=story) is feedback


@pytest.mark.parametrize(
    "post",
    [
        {},
        None,
        [],
        ["comet_sections"],
        "comet_sections",
        42,
        story_with_ufi({}, UFI_PATH[:3]),  # no "story_ufi_container"
        story_with_ufi(None, UFI_PATH[:6]),  # "feedback_context" holds null
        story_with_ufi([1], UFI_PATH[:4]),  # a list on the way
        story_with_ufi("text", UFI_PATH[:8]),  # text one step before the end
        {HashCollision("comet_sections"): 1},  # the lookup itself raises
    ],
    ids=["empty", "none", "list", "list-with-key", "text", "number", "missing-key", "null-step", "list-step",
         "text-step", "raising-key"],
)
def test_ufi_feedback_falls_back_to_a_new_empty_mapping(scraper, post):
    first = scraper._get_ufi_feedback(post)
    second = scraper._get_ufi_feedback(post)
    assert type(first) is dict and first == {}
    assert first is not second


@pytest.mark.parametrize("last", [None, 0, "", "text", [1, 2], False])
def test_ufi_feedback_returns_a_non_mapping_last_value_as_found(scraper, last):
    assert scraper._get_ufi_feedback(story_with_ufi(last)) is last


def test_ufi_feedback_uses_a_mapping_subclass_get_with_a_fresh_default(scraper):
    seen = []

    class Recording(dict):
        def get(self, key, default=None):
            seen.append((key, type(default), default))
            default["reached"] = key
            return default

    result = scraper._get_ufi_feedback(Recording())
    # The subclass handed back its default, a plain empty mapping, which then
    # carries the walk on: the remaining steps find nothing.
    assert seen == [("comet_sections", dict, {"reached": "comet_sections"})]
    assert result == {} and type(result) is dict


def test_ufi_feedback_follows_any_object_with_get(scraper):
    feedback = {"share_count": 2}

    class Path:
        def __init__(self):
            self.keys = []

        def get(self, key, default):
            self.keys.append(key)
            return feedback if len(self.keys) == len(UFI_PATH) else self

    path = Path()
    assert scraper._get_ufi_feedback(path) is feedback
    assert path.keys == UFI_PATH


@pytest.mark.parametrize("exc", [LookupError, RuntimeError, ValueError])
def test_ufi_feedback_swallows_exceptions(scraper, exc):
    class Raising(dict):
        def get(self, key, default=None):
            raise exc("stop")

    assert scraper._get_ufi_feedback(story_with_ufi(Raising(), UFI_PATH[:2])) == {}


# ---------------------------------------------------------------- numbers


class Count(int):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (0, 0),
        (7, 7),
        (7.5, 7.5),
        (True, True),
        (False, False),
        (-3, -3),
        ({"count": 5, "total_count": 9}, 5),
        ({"total_count": 9, "value": 3}, 9),
        ({"value": 3}, 3),
        ({"count": None}, None),
        ({"count": "12"}, "12"),
        ({"count": [1]}, [1]),
        ({"other": 1}, None),
        ({}, None),
        ("57", None),
        ("", None),
        ([3], None),
        ((3,), None),
    ],
)
def test_extract_number(scraper, value, expected):
    result = scraper._extract_number(value)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("value", [7.5, True, Count(4), 10**30])
def test_extract_number_returns_numbers_themselves(scraper, value):
    assert scraper._extract_number(value) is value
    stored = {"count": value}
    assert scraper._extract_number(stored) is value


def test_extract_number_uses_the_membership_test_of_a_mapping_subclass(scraper):
    class Hiding(dict):
        def __contains__(self, key):
            return key != "count" and super().__contains__(key)

    assert scraper._extract_number(Hiding(count=1, total_count=2)) == 2


@pytest.mark.parametrize(
    "value, error",
    [({HashCollision("count"): 1}, RuntimeError), ({HashCollision("value"): 1, "x": 2}, RuntimeError)],
)
def test_extract_number_has_no_guard(scraper, value, error):
    with pytest.raises(error):
        scraper._extract_number(value)


# ---------------------------------------------------------------- reactions


def edge(name, count, **extra):
    e = {"node": {"localized_name": name}, "reaction_count": count}
    e.update(extra)
    return e


def top(*edges):
    return {"top_reactions": {"edges": list(edges)}}


def entry(kind, count):
    return {"type": kind, "reaction_count": count}


@pytest.mark.parametrize(
    "ufi, expected",
    [
        # first source: names as found, counts through int()
        (top(edge("Like", 10), edge("Love", "3"), edge("Haha", "lots")), [entry("Like", 10), entry("Love", 3)]),
        (top(edge("wow", 2.9), edge("Sad", True)), [entry("wow", 2), entry("Sad", 1)]),
        (
            top(edge("A", 0), edge("B", None), {"reaction_count": 4}, {"node": {}, "reaction_count": 4},
                edge("", 4), edge("C", "0"), edge("D", -2), ["not", "an", "edge"], "edge", None, edge("E", 5)),
            [entry("E", 5)],
        ),
        (top(edge("F", 1.5), edge("G", [1])), [entry("F", 1)]),  # int([1]) raises TypeError: skipped
        (top(edge("H", math.nan), edge("I", 2)), [entry("I", 2)]),  # int(nan) raises ValueError: skipped
        ({"top_reactions": {"edges": [{"node": {"localized_name": "X"}}]}, "reaction_count": 3}, [entry("Count", 3)]),
        # a failure outside the per-edge guard empties the whole list
        (top(edge("Like", 10), edge("Huge", math.inf)), []),  # OverflowError
        (top(edge("Like", 10), {"node": None, "reaction_count": 1}), []),
        ({"top_reactions": {"edges": None}, "reaction_count": 57}, []),
        ({"top_reactions": {"edges": 5}, "reaction_count": 57}, []),
        ({"top_reactions": None, "reaction_count": 57}, [entry("Count", 57)]),
        ({"top_reactions": [], "reaction_count": 57}, [entry("Count", 57)]),
        # second source: "reaction_count" as a mapping of counts
        ({"reaction_count": {"count": 57}}, [entry("Count", 57)]),
        ({"reaction_count": {"count": 57, "total_count": 57}}, [entry("Count", 57), entry("Total_count", 57)]),
        ({"reaction_count": {"like": 2.9}}, [entry("Like", 2)]),
        ({"reaction_count": {"like": 0.5}}, [entry("Like", 0)]),
        ({"reaction_count": {"LOVE": True, "haha": 0, "sad": -1, "wow": None}}, [entry("Love", 1)]),
        ({"reaction_count": {"like": math.nan, "love": 2}}, [entry("Love", 2)]),
        ({"reaction_count": {"like": math.inf}}, []),
        ({"reaction_count": {1: 5}}, []),  # a key without capitalize()
        ({"reaction_count": {"ǆemal": 1, "ΣΑΣ": 1}}, [entry("ǅemal", 1), entry("Σας", 1)]),
        # third source: a bare total, kept as _extract_number returns it
        ({"reaction_count": 57}, [entry("Count", 57)]),
        ({"reaction_count": 7.5}, [entry("Count", 7.5)]),
        ({"reaction_count": True}, [entry("Count", True)]),
        ({"reaction_count": {"count": "57"}}, []),  # text compared with 0 raises
        ({"reaction_count": {"count": 0}}, []),
        ({"reaction_count": 0}, []),
        ({"reaction_count": None}, []),
        ({"reaction_count": "57"}, []),
        ({}, []),
        (None, []),
        ([], []),
        ("reaction_count", []),
    ],
)
def test_reactions_breakdown(scraper, ufi, expected):
    result = scraper._extract_reactions_breakdown(ufi)
    assert result == expected
    for got, want in zip(result, expected):
        assert list(got) == ["type", "reaction_count"]
        assert type(got["reaction_count"]) is type(want["reaction_count"])


def test_reactions_breakdown_keeps_the_name_object(scraper):
    name = "Like"
    ufi = top(edge(name, 1))
    assert scraper._extract_reactions_breakdown(ufi)[0]["type"] is name


def test_reactions_breakdown_outer_guard_catches_other_exceptions(scraper):
    class Failing:
        def __int__(self):
            raise RuntimeError("no count")  # not a ValueError or TypeError: the edge's guard lets it by

    assert scraper._extract_reactions_breakdown(top(edge("Like", 2), edge("Love", Failing()))) == []


def test_reactions_breakdown_reads_mapping_subclasses_through_their_methods(scraper):
    class Feedback(dict):
        def get(self, key, default=None):
            if key == "top_reactions":
                return {"edges": [edge("Care", 4)]}
            return super().get(key, default)

    class Counts(dict):
        def items(self):
            return [("love", 1), ("like", 2)]

    assert scraper._extract_reactions_breakdown(Feedback()) == [entry("Care", 4)]
    assert scraper._extract_reactions_breakdown({"reaction_count": Counts(x=9)}) == [entry("Love", 1), entry("Like", 2)]


def test_reactions_breakdown_total_goes_through_extract_number_on_the_instance(gw):
    calls = []

    class Scraper(gw.FacebookScraper):
        def _extract_number(self, value):
            calls.append(value)
            return 99

    s = Scraper("a", "b")
    assert s._extract_reactions_breakdown({"reaction_count": "many"}) == [entry("Count", 99)]
    assert calls == ["many"]
    # Not reached when an earlier source yields an entry.
    assert s._extract_reactions_breakdown({"reaction_count": {"like": 3}}) == [entry("Like", 3)]
    assert calls == ["many"]


def test_reactions_breakdown_sees_an_override_set_on_the_instance(scraper):
    scraper._extract_number = lambda value: 5
    assert scraper._extract_reactions_breakdown({}) == [entry("Count", 5)]


# ---------------------------------------------------------------- memory


def test_readers_do_not_leak(scraper):
    feedback = {
        "top_reactions": {"edges": [edge("Like", 10), edge("Love", "3"), edge("Haha", "x")]},
        "reaction_count": {"count": 13},
    }
    story = story_with_ufi(feedback)

    def calls():
        scraper._get_ufi_feedback(story)
        scraper._get_ufi_feedback({})
        scraper._get_ufi_feedback(None)
        scraper._extract_number({"total_count": 4})
        scraper._extract_reactions_breakdown(feedback)
        scraper._extract_reactions_breakdown({"reaction_count": {"like": 2.5, 1: 2}})
        scraper._extract_reactions_breakdown({"reaction_count": 8})

    assert growth_in_bytes(calls) < 1000
