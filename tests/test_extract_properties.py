"""Whole-extraction properties: any decoded value, however odd or deep, is read
without a crash and without an exception the reader does not let out; mappings
come back with their keys in order; memory stays flat over many runs."""
import copy
import gc
import os
import random
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from extract_reference import OPTIONAL_KEYS, PAGE_KEYS, RECORD_KEYS
from leak_check import growth_in_bytes
import graphql_factory as factory

PHOTO_KEYS = ["id", "type", "url", "video_url"]
VIDEO_KEYS = ["id", "type", "url", "video_length", "video_url", "attachment_url"]

# Keys and texts the readers look for, so that arbitrary values often hit them.
WORDS = [
    "comet_sections", "feedback", "story", "story_ufi_container", "feedback_context",
    "feedback_target_with_context", "comet_ufi_summary_and_actions_renderer", "top_reactions", "edges",
    "node", "localized_name", "reaction_count", "count", "total_count", "value", "message", "text",
    "styles", "attachment", "media", "__typename", "Video", "url", "id", "image", "photo_image",
    "viewer_image", "uri", "view_count", "playable_duration", "playable_duration_in_ms", "duration",
    "length_in_second", "videoDeliveryResponseFragment", "videoDeliveryResponseResult", "progressive_urls",
    "progressive_url", "playable_url", "videoDeliveryLegacyFields", "owning_profile", "username",
    "is_verified", "subscribers", "bio", "introduction", "profile_picture", "cover_photo", "photo",
    "creation_time", "context_layout", "badge", "CometFeedUserVerifiedBadgeStrategy", "sponsored_data",
    "content", "CometFeedStorySponsoredStrategy", "post_id", "permalink_url", "name",
    "comments_count_summary_renderer", "comment_rendering_instance", "comments", "total_comment_count",
    "share_count", "all_subattachments", "nodes", "timestamp", "attachments", "data",
    "timeline_list_feed_units", "label", "path", "responses", "ProfileCometTimelineFeed_user$stream",
    "https://www.facebook.com/reel/1", "x.mp4", "#Tag text #Ünïcode",
]


class SubDict(dict):
    """A dict subclass that behaves like a dict through its own methods."""

    def get(self, key, default=None):
        return super().get(key, default)


class PlainSubDict(dict):
    pass


class SubList(list):
    pass


scalars = st.one_of(
    st.none(), st.booleans(), st.integers(min_value=-2**70, max_value=2**70),
    st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=8), st.sampled_from(WORDS),
)
keys = st.one_of(st.sampled_from(WORDS), st.text(max_size=4), st.integers(-3, 3), st.none(),
                 st.booleans(), st.floats(allow_nan=False), st.tuples(st.integers(0, 2)))


def containers(children):
    return st.one_of(
        st.lists(children, max_size=4),
        st.dictionaries(keys, children, max_size=5),
        st.dictionaries(st.sampled_from(WORDS), children, max_size=5),
        st.builds(SubDict, st.dictionaries(keys, children, max_size=4)),
        st.builds(PlainSubDict, st.dictionaries(st.sampled_from(WORDS), children, max_size=4)),
        st.builds(SubList, st.lists(children, max_size=3)),
        st.tuples(children, children),
    )


json_like = st.recursive(scalars, containers, max_leaves=25)


def nest(value, depth, kind):
    for i in range(depth):
        if kind == "dict":
            value = {WORDS[i % len(WORDS)]: value}
        elif kind == "list":
            value = [value]
        else:
            value = [{"comet_sections": value}] if i % 2 else {"items": value}
    return value


@st.composite
def deep_values(draw):
    return nest(draw(json_like), draw(st.integers(500, 4000)), draw(st.sampled_from(["dict", "list", "mixed"])))


@st.composite
def mutated_stories(draw):
    """A realistic story node with a few values anywhere in it replaced by arbitrary ones."""
    rng = random.Random(draw(st.integers(0, 2**32)))
    story = factory.make_story(draw(st.integers(0, 30)), rng, factory.make_profile(rng))
    for _ in range(draw(st.integers(0, 4))):
        parent, key, current = None, None, story
        for _ in range(draw(st.integers(0, 12))):
            if isinstance(current, dict) and current:
                k = draw(st.sampled_from(list(current)))
            elif isinstance(current, list) and current:
                k = draw(st.integers(0, len(current) - 1))
            else:
                break
            parent, key, current = current, k, current[k]
        if parent is not None:
            parent[key] = draw(st.one_of(json_like, deep_values()) if draw(st.integers(0, 9)) == 0 else json_like)
    if draw(st.booleans()):
        story = to_subclasses(story)
    return story


def to_subclasses(value):
    """The same value with every dict a SubDict and every list a SubList (built without recursion)."""
    memo = {}
    stack = [value]
    order = []
    while stack:
        v = stack.pop()
        if id(v) in memo or not isinstance(v, (dict, list)):
            continue
        memo[id(v)] = SubDict() if isinstance(v, dict) else SubList()
        order.append(v)
        stack.extend(v.values() if isinstance(v, dict) else v)
    for v in order:
        new = memo[id(v)]
        if isinstance(v, dict):
            for k, item in v.items():
                new[k] = memo.get(id(item), item) if isinstance(item, (dict, list)) else item
        else:
            new.extend(memo.get(id(item), item) if isinstance(item, (dict, list)) else item for item in v)
    return memo.get(id(value), value)


values = st.one_of(json_like, mutated_stories(), deep_values())


def is_ordered_subsequence(keys_seen, order):
    it = iter(order)
    return all(any(k == o for o in it) for k in keys_seen)


def check_record(record):
    assert type(record) is dict
    keys_seen = list(record)
    assert keys_seen[:27] == RECORD_KEYS
    assert is_ordered_subsequence(keys_seen[27:], OPTIONAL_KEYS)
    if "page_logo" in record:
        assert keys_seen[keys_seen.index("page_logo") + 1] == "avatar_image_url"
    assert list(record["num_likes_type"]) == ["type", "num"]
    for attachment in record["attachments"]:
        check_attachment(attachment)
    for reaction in record["count_reactions_type"]:
        assert list(reaction) == ["type", "reaction_count"]
    assert all(isinstance(u, object) for u in record["media_urls"])


def check_attachment(attachment):
    assert list(attachment) in (PHOTO_KEYS, VIDEO_KEYS)
    assert list(attachment) == (VIDEO_KEYS if attachment["type"] == "Video" else PHOTO_KEYS)


def check_page_info(info):
    keys_seen = list(info)
    assert is_ordered_subsequence(keys_seen, PAGE_KEYS)
    plain = [k for k in keys_seen if k != "creation_time"]
    assert plain == PAGE_KEYS[:len(plain)]
    if "creation_time" in info:
        assert plain == PAGE_KEYS[:10]


SETTINGS = settings(max_examples=250, deadline=None, suppress_health_check=list(HealthCheck))


@SETTINGS
@given(value=values, other=values)
def test_every_reader_takes_any_value(scraper, value, other):
    s = scraper
    # Readers that never let an exception out.
    s._get_ufi_feedback(value)
    breakdown = s._extract_reactions_breakdown(value)
    assert type(breakdown) is list
    for reaction in breakdown:
        assert list(reaction) == ["type", "reaction_count"]
    assert s._determine_post_type(value, other) in ("Post", "Video", "Reel")
    video_data = s._extract_video_data(value)
    assert list(video_data) == ["view_count", "video_length", "video_url"]
    duration = s._extract_video_duration(value)
    assert duration is None or isinstance(duration, str)
    s._extract_video_url(value)
    for attachment in s._format_attachments(value, other):
        check_attachment(attachment)
    for attachment in s._format_attachments(value, video_data):
        check_attachment(attachment)
    check_page_info(s._extract_page_info(value))
    assert s._check_if_sponsored(value) in (True, False)

    # Readers that may let an exception out, each only from where it may.
    try:
        s._detect_verification(value, other)
    except Exception:
        assert not isinstance(other, dict)  # only the stored flag's own lookup may fail
    for name in ("_extract_number", "_extract_hashtags", "_extract_text_from_comet_sections"):
        try:
            getattr(s, name)(value)
        except Exception as error:
            if name == "_extract_hashtags":
                assert isinstance(error, TypeError) and not isinstance(value, str)

    out = []
    assert s._extract_post_data(value, out) is None
    assert len(out) <= 1
    for record in out:
        check_record(record)


@SETTINGS
@given(stories=st.lists(values, max_size=6), extra=st.lists(values, max_size=3),
       num_posts=st.one_of(st.none(), st.integers(-3, 8)), data=st.data())
def test_parser_takes_any_capture(scraper, stories, extra, num_posts, data):
    documents = []
    for i, story in enumerate(stories):
        documents.append(data.draw(st.sampled_from([
            factory.timeline_document([story], random.Random(i)),
            factory.stream_document(story, i, random.Random(i)),
            {"data": {"node": {"timeline_list_feed_units": {"edges": [story, {"node": story}]}}}},
            {"label": factory.STREAM_LABEL, "path": [], "data": story},
        ])))
    documents.extend(extra)
    entries = []
    while documents:
        cut = data.draw(st.integers(1, 3))
        entries.append({"responses": documents[:cut]} if data.draw(st.booleans()) else documents[0])
        documents = documents[cut:]
    result = scraper.parse_graphql_manually(entries, num_posts)
    assert type(result) is list
    for record in result:
        check_record(record)
    sort_keys = [r["created_time"] or "1970-01-01T00:00:00Z" for r in result]
    assert sort_keys == sorted(sort_keys, reverse=True)


def test_dict_subclasses_read_like_dicts(scraper):
    capture = factory.make_capture(60, seed=21)
    plain = scraper.parse_graphql_manually(capture)
    sub = scraper.parse_graphql_manually(to_subclasses(capture))
    assert len(plain) == len(sub) == 60
    for a, b in zip(plain, sub):
        a.pop("timestamp"), b.pop("timestamp")
        assert a == b
        assert list(a) == list(b)


# --------------------------------------------------------------------------- depth


DEPTH = 100_000


def deep_chain(kind, leaf):
    value = leaf
    for i in range(DEPTH):
        if kind == "dict":
            value = {"section": value}
        elif kind == "list":
            value = [value]
        elif kind == "mixed":
            value = [{"section": value}] if i % 2 else {"items": value}
        elif kind == "subdict":
            value = SubDict(section=value)
    return value


@pytest.mark.parametrize("kind", ["dict", "list", "mixed", "subdict"])
def test_deep_input_through_the_parser(scraper, kind):
    leaf = {"message": {"text": "deep #down"}, "badge": {"__typename": "CometFeedUserVerifiedBadgeStrategy"}}
    deep = deep_chain(kind, leaf)
    stories = [
        {"post_id": "sections", "comet_sections": deep},
        {"post_id": "elsewhere", "extra": deep, "attachments": [{"styles": deep}]},
        {"post_id": "feedback", "feedback": {"owning_profile": {"name": "n", "extra": deep}}},
        {"post_id": "flat", "comet_sections": {"message": {"text": "flat"}}},
    ]
    capture = [{"responses": [factory.timeline_document(stories[:2]), factory.stream_document(stories[2], 2),
                              {"label": factory.STREAM_LABEL, "path": [], "data": {"node": deep}}]},
               {"responses": [factory.timeline_document(stories[3:])]}]
    result = scraper.parse_graphql_manually(capture)
    ids = [r["post_id"] for r in result]
    assert "flat" in ids and "elsewhere" in ids and "feedback" in ids
    for record in result:
        check_record(record)
    # every reader on its own, too
    for name in ("_get_ufi_feedback", "_extract_reactions_breakdown", "_extract_video_data",
                 "_extract_video_duration", "_extract_video_url", "_extract_page_info", "_check_if_sponsored",
                 "_extract_number"):
        getattr(scraper, name)(deep)
    if kind == "list":
        assert scraper._extract_text_from_comet_sections(deep) is None  # a list inside a list is not searched
    else:
        with pytest.raises(RecursionError):
            scraper._extract_text_from_comet_sections(deep)
    scraper._detect_verification(deep, {})
    scraper._format_attachments([{"styles": deep}], {})
    scraper._determine_post_type({}, [{"styles": deep}])
    del capture, stories, deep  # freeing 100,000 levels must not crash either
    gc.collect()


# --------------------------------------------------------------------------- memory


def small_capture():
    capture = factory.make_capture(2, seed=2)
    capture[0]["responses"].append(factory.stream_document({"post_id": "x", "feedback": None}, 9))
    capture[0]["responses"].append(factory.stream_document({"post_id": "y", "attachments": [None, {"styles": None}]}, 9))
    capture[0]["responses"].append(factory.stream_document({"comet_sections": {"message": {"text": 42}}}, 9))
    capture[0]["responses"].append(factory.stream_document({"post_id": "t", "creation_time": "soon"}, 9))
    capture.append({"responses": [{"data": {"node": [1]}}, factory.timeline_document([{"id": "lost"}])]})
    capture.append(None)
    capture.append({"responses": [to_subclasses(factory.timeline_document(
        [factory.make_story(0, random.Random(3))]))]})
    return capture


@pytest.mark.slow
def test_parser_memory_stays_flat(scraper):
    capture = small_capture()
    expected = len(scraper.parse_graphql_manually(capture))
    assert expected >= 4

    def parse(num_posts):
        result = scraper.parse_graphql_manually(capture, num_posts)
        assert len(result) == (num_posts or expected)

    # 2,500 rounds: one int (32 bytes) leaked by either call alone passes the bound.
    grown = growth_in_bytes([lambda: parse(None), lambda: parse(3)], rounds=2_500, warmup=100)
    assert grown < 64 * 1024, f"traced memory grew by {grown} bytes"


def test_capture_is_read_in_place(scraper):
    capture = factory.make_capture(30, seed=4)
    pristine = copy.deepcopy(capture)
    counts = [sys.getrefcount(e) for e in capture]
    scraper.parse_graphql_manually(capture)
    assert capture == pristine
    assert [sys.getrefcount(e) for e in capture] == counts


# --- walks of very deep stories on a small thread stack ----------------------

DEEP_WALKS = """
import sys, threading
import tarnwick.gleanwork as gw

depth = int(sys.argv[1])
scraper = gw.FacebookScraper("e", "p")


def deep(shape):
    node = {"message": {"text": "bottom"}, "badge": {"__typename": "CometFeedUserVerifiedBadgeStrategy"}}
    for level in range(depth):
        node = {"k": [node]} if shape == "dicts-and-lists" and level % 2 else {"k": node}
    return node


CALLS = {
    "_extract_text_from_comet_sections": scraper._extract_text_from_comet_sections,
    "_detect_verification": lambda story: scraper._detect_verification(story, {}),
    "_extract_page_info": lambda story: scraper._extract_page_info(
        {"feedback": {"owning_profile": {"id": 1}}, "x": story}),
    "parse_graphql_manually": lambda story: scraper.parse_graphql_manually([{"responses": [{"data": {"node": {
        "timeline_list_feed_units": {"edges": [{"node": {"post_id": "1", "comet_sections": story}}]}}}}]}]),
}

threading.stack_size(256 * 1024)
for shape in ("dicts", "dicts-and-lists"):
    story = deep(shape)
    for name, call in CALLS.items():
        print(shape, name, end=" ", flush=True)
        outcome = []

        def run():
            try:
                call(story)
                outcome.append("result")
            except RecursionError:
                outcome.append("RecursionError")

        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        print(outcome[0] if outcome else "nothing", flush=True)
"""


def _run_with_args(code, *args):
    import tarnwick

    # The package as the tests see it, wherever it was built or installed.
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, cwd="/", env=env,
                          timeout=300)


@pytest.mark.parametrize("depth", [5_000, 100_000])
def test_deep_stories_on_a_small_thread_stack_end_in_a_result_or_recursion_error(depth):
    # In a child process, so that a stack overflow fails the test instead of ending the run.
    result = _run_with_args(DEEP_WALKS, str(depth))
    lines = result.stdout.splitlines()
    assert result.returncode == 0, (lines[-1:], result.stderr[-2000:])
    assert len(lines) == 8
    for line in lines:
        assert line.endswith((" result", " RecursionError")), line
