"""The extension's story readers against the plain-Python yardstick in
extract_reference: same results, same key orders, same calls on the inputs."""
import os
import random

from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import graphql_factory as factory
from extract_reference import ReferenceScraper
from story_parts import Claiming
from test_extract_properties import WORDS, json_like, mutated_stories

LOG = []


class Logged(dict):
    """A dict subclass that records each call on its own methods."""

    def get(self, *args):
        LOG.append(("get",) + tuple(map(_tag, args)))
        return super().get(*args)

    def __contains__(self, key):
        LOG.append(("in", _tag(key)))
        return super().__contains__(key)

    def __getitem__(self, key):
        LOG.append(("[]", _tag(key)))
        return super().__getitem__(key)

    def items(self):
        LOG.append(("items",))
        return super().items()

    def values(self):
        LOG.append(("values",))
        return super().values()


class LoggedList(list):
    def __iter__(self):
        LOG.append(("iter", len(self)))
        return super().__iter__()


def _tag(v):
    return type(v).__name__ if isinstance(v, (dict, list)) else repr(v)


def logged(value):
    """A deep copy with every dict a Logged and every list a LoggedList."""
    if isinstance(value, dict):
        return Logged({k: logged(v) for k, v in value.items()})
    if isinstance(value, list):
        return LoggedList(logged(v) for v in value)
    return value


def claiming(value):
    """A deep copy with every dict wrapped in an object that only claims to be a dict."""
    if isinstance(value, dict):
        return Claiming({k: claiming(v) for k, v in value.items()})
    if isinstance(value, list):
        return [claiming(v) for v in value]
    return value


WRAPS = st.sampled_from([lambda v: v, logged, claiming])


def canon(value):
    """A comparable picture of a result: types, key orders, floats by repr."""
    if isinstance(value, dict):
        return (type(value).__name__, [(canon(k), canon(v)) for k, v in value.items()])
    if isinstance(value, Claiming):
        return ("Claiming", canon(value.mapping))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [canon(v) for v in value])
    if isinstance(value, float):
        return ("float", repr(value))
    return (type(value).__name__, value)


def without_timestamps(records):
    for r in records:
        if isinstance(r, dict):
            r.pop("timestamp", None)
    return records


READERS = [
    ("_get_ufi_feedback", 1), ("_extract_number", 1), ("_extract_reactions_breakdown", 1),
    ("_extract_text_from_comet_sections", 1), ("_extract_hashtags", 1), ("_determine_post_type", 2),
    ("_extract_video_data", 1), ("_extract_video_duration", 1), ("_extract_video_url", 1),
    ("_format_attachments", 2), ("_extract_page_info", 1), ("_detect_verification", 2),
    ("_check_if_sponsored", 1),
]


def outcome(call):
    try:
        return ("ok", canon(call()))
    except RecursionError:
        return ("raised", "RecursionError")
    except Exception as error:
        return ("raised", type(error).__name__)


def same_everywhere(scraper, name, args):
    ref = ReferenceScraper()
    LOG.clear()
    expected = outcome(lambda: getattr(ref, name)(*args))
    expected_log = list(LOG)
    LOG.clear()
    got = outcome(lambda: getattr(scraper, name)(*args))
    got_log = list(LOG)
    assert got == expected, name
    assert got_log == expected_log, name


def record_outcome(reader, story):
    out = []
    reader._extract_post_data(story, out)
    return canon(without_timestamps(out))


def shallow(value, limit=200):
    """Nested less deep than limit (the yardstick recurses as the interpreter does)."""
    stack = [(value, 0)]
    while stack:
        v, depth = stack.pop()
        if depth > limit:
            return False
        if isinstance(v, dict):
            stack.extend((x, depth + 1) for x in v.values())
        elif isinstance(v, (list, tuple)):
            stack.extend((x, depth + 1) for x in v)
    return True


# TARNWICK_REFERENCE_EXAMPLES=5000 for a longer search.
SETTINGS = settings(max_examples=int(os.environ.get("TARNWICK_REFERENCE_EXAMPLES", 200)), deadline=None,
                    suppress_health_check=list(HealthCheck))
stories = st.one_of(json_like, mutated_stories().filter(shallow))

# Decoded JSON and nothing else: dicts with str keys, lists, and scalars,
# with the keys and texts of the message and the badge so frequent that empty
# and full messages, and badges, turn up anywhere, at any depth, in lists of
# lists, or not at all.
plain_keys = st.one_of(st.sampled_from(["message", "text", "__typename", "badge", "comet_sections", "story"]),
                       st.sampled_from(WORDS))
plain_json = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(-2, 2), st.floats(-1.5, 1.5),
              st.sampled_from(["", "x", "#Tag and #tag", factory.VERIFIED_BADGE]),
              st.builds(lambda: {"__typename": factory.VERIFIED_BADGE})),
    lambda children: st.one_of(st.lists(children, max_size=4),
                               st.dictionaries(plain_keys, children, max_size=5)),
    max_leaves=30)


@st.composite
def plain_stories(draw):
    story = draw(st.dictionaries(st.sampled_from(WORDS), plain_json, max_size=4))
    if draw(st.booleans()):
        story["comet_sections"] = draw(plain_json)
    story["feedback"] = {"owning_profile": {"id": "1", "is_verified": draw(st.sampled_from([False, None, 0]))}}
    story["post_id"] = "1"  # a record whatever the text
    return story


@SETTINGS
@given(value=stories, other=stories, wrap=WRAPS)
def test_readers_match_the_yardstick(scraper, value, other, wrap):
    value, other = wrap(value), wrap(other)
    for name, arity in READERS:
        same_everywhere(scraper, name, (value, other)[:arity])


@SETTINGS
@given(story=stories, wrap=WRAPS)
def test_records_match_the_yardstick(scraper, story, wrap):
    story = wrap(story)
    ref = ReferenceScraper()
    LOG.clear()
    expected = record_outcome(ref, story)
    expected_log = list(LOG)
    LOG.clear()
    got = record_outcome(scraper, story)
    assert got == expected
    assert LOG == expected_log


def plain_story(sections, **more):
    return {"post_id": "1", "comet_sections": sections, "feedback": {"owning_profile": {"id": "1"}}, **more}


@SETTINGS
@given(story=plain_stories())
@example(story=plain_story([{"message": ""}, {"message": "x"}]))  # an element's own message ends the list
@example(story=plain_story({"a": [{"message": {"text": ""}}, {"message": "x"}], "b": {"message": "y"}}))
@example(story=plain_story({"message": {"ranges": []}, "a": {"message": "x"}}))
@example(story=plain_story([[{"message": "x"}]], z=[[{"__typename": factory.VERIFIED_BADGE}]]))
@example(story=plain_story({"message": "x"}, z={"badge": {"__typename": factory.VERIFIED_BADGE}}))
def test_records_of_plain_json_match_the_yardstick(scraper, story):
    assert record_outcome(scraper, story) == record_outcome(ReferenceScraper(), story)


@SETTINGS
@given(stories=st.lists(stories, max_size=5), extra=st.lists(json_like, max_size=3),
       num_posts=st.one_of(st.none(), st.integers(-2, 6)), wrap=WRAPS, data=st.data())
def test_the_parser_matches_the_yardstick(scraper, stories, extra, num_posts, wrap, data):
    documents = [data.draw(st.sampled_from([
        factory.timeline_document([story], random.Random(i)),
        factory.stream_document(story, i, random.Random(i)),
        {"data": {"node": {"timeline_list_feed_units": {"edges": [story, {"node": story}]}}}},
        {"label": factory.STREAM_LABEL, "path": [], "data": story},
    ])) for i, story in enumerate(stories)] + extra
    entries = []
    while documents:
        cut = data.draw(st.integers(1, 3))
        entries.append({"responses": documents[:cut]} if data.draw(st.booleans()) else documents[0])
        documents = documents[cut:]
    entries = wrap(entries)
    LOG.clear()
    expected = outcome(lambda: without_timestamps(ReferenceScraper().parse_graphql_manually(entries, num_posts)))
    expected_log = list(LOG)
    LOG.clear()
    got = outcome(lambda: without_timestamps(scraper.parse_graphql_manually(entries, num_posts)))
    assert got == expected
    assert LOG == expected_log
