"""The extension's story readers against the plain-Python yardstick in
extract_reference: same results, same key orders, same calls on the inputs."""
import copy
import math
import random

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import graphql_factory as factory
from extract_reference import ReferenceScraper
from test_extract_properties import json_like, mutated_stories, to_subclasses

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


def canon(value):
    """A comparable picture of a result: types, key orders, floats by repr."""
    if isinstance(value, dict):
        return (type(value).__name__, [(canon(k), canon(v)) for k, v in value.items()])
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


SETTINGS = settings(max_examples=int(__import__("os").environ.get("YARD_EXAMPLES", 300)), deadline=None, suppress_health_check=list(HealthCheck))
stories = st.one_of(json_like, mutated_stories().filter(shallow))


@SETTINGS
@given(value=stories, other=stories, wrap=st.booleans())
def test_readers_match_the_yardstick(scraper, value, other, wrap):
    if wrap:
        value, other = logged(value), logged(other)
    for name, arity in READERS:
        same_everywhere(scraper, name, (value, other)[:arity])


@SETTINGS
@given(story=stories, wrap=st.booleans())
def test_records_match_the_yardstick(scraper, story, wrap):
    if wrap:
        story = logged(story)
    ref = ReferenceScraper()
    LOG.clear()
    expected = record_outcome(ref, story)
    expected_log = list(LOG)
    LOG.clear()
    got = record_outcome(scraper, story)
    assert got == expected
    assert LOG == expected_log
