"""Page information of a story's owning profile, verification and the
sponsored flag."""
import datetime as datetime_module
import time

import pytest
import tarnwick.gleanwork as gleanwork
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from extract_reference import PAGE_KEYS, ReferenceScraper
from leak_check import growth_in_bytes
from story_parts import Clash, Failing, Interrupting, count_rule, ordered, reader  # noqa: F401

BADGE = "CometFeedUserVerifiedBadgeStrategy"
SPONSORED = "CometFeedStorySponsoredStrategy"


def story(profile, **keys):
    return {"feedback": {"owning_profile": profile}, **keys}


def direct_badge(type_name=BADGE):
    return {"context_layout": {"story": {"comet_sections": {"badge": {"__typename": type_name}}}}}


def nested(depth, leaf, kind="dict"):
    value = leaf
    for _ in range(depth):
        value = {"x": value} if kind == "dict" else [value]
    return value


# --- The same rules in Python, for the comparison on generated stories -----


_reference = ReferenceScraper()
model_verification = _reference._detect_verification
model_sponsored = _reference._check_if_sponsored
model_page_info = _reference._extract_page_info


# --- Page information ------------------------------------------------------

FULL_PROFILE = {
    "id": "100",
    "username": "riverside.bakery",
    "url": "https://site.test/riverside.bakery",
    "is_verified": False,
    "subscribers": {"count": 2400},
    "category_name": "Bakery",
    "bio": "Fresh bread daily",
    "introduction": "unused",
    "profile_picture": {"uri": "https://cdn.test/logo.jpg"},
    "cover_photo": {"photo": {"image": {"uri": "https://cdn.test/cover.jpg"}}},
    "website": "https://bakery.test",
    "contact_email": "hello@bakery.test",
    "creation_time": 1700000000,
}


def test_full_page_information(reader):
    info = reader._extract_page_info(story(FULL_PROFILE))
    assert ordered(info) == ordered({
        "profile_id": "100",
        "profile_handle": "riverside.bakery",
        "is_verified": False,
        "followers": 2400,
        "category": "Bakery",
        "intro": "Fresh bread daily",
        "profile_picture": "https://cdn.test/logo.jpg",
        "cover_photo": "https://cdn.test/cover.jpg",
        "website": "https://bakery.test",
        "email": "hello@bakery.test",
        "creation_time": "2023-11-14T22:13:20.000000Z",
    })


@pytest.mark.parametrize("post", [{}, story(None), story({}), {"feedback": {}}, {"feedback": None}, None, [], "x",
                                  story([]), story("handle"), story(5)])
def test_no_owning_profile_gives_an_empty_object(gw, post):
    calls = []

    class Watching(gw.FacebookScraper):
        def _detect_verification(self, post, owning_profile):
            calls.append(owning_profile)
            return True

    assert Watching("a", "b")._extract_page_info(post) == {}
    assert calls == []


@pytest.mark.parametrize(
    "profile, handle",
    [
        ({"username": "handle"}, "handle"),
        ({"username": "handle", "url": "https://site.test/pages/other"}, "handle"),
        ({"url": "https://site.test/pages/Riverside/12345"}, "12345"),
        ({"username": "", "url": "https://site.test/pages/name"}, "name"),
        ({"username": None, "url": "no-slash"}, "no-slash"),
        ({"url": "https://site.test/name/"}, ""),
        ({"id": 1}, ""),
        ({"url": ""}, ""),
    ],
)
def test_profile_handle(reader, profile, handle):
    assert reader._extract_page_info(story(profile))["profile_handle"] == handle


@pytest.mark.parametrize(
    "profile, keys",
    [
        # a step that fails ends the object; the keys before it stay
        ({"id": 1, "url": None}, ["profile_id"]),
        ({"id": 1, "url": 5}, ["profile_id"]),
        ({"id": 1, "subscribers": None}, PAGE_KEYS[:3]),
        ({"id": 1, "subscribers": []}, PAGE_KEYS[:3]),
        ({"id": 1, "profile_picture": None}, PAGE_KEYS[:6]),
        ({"id": 1, "cover_photo": {"photo": None}}, PAGE_KEYS[:7]),
        ({"id": 1, "cover_photo": {"photo": {"image": "x"}}}, PAGE_KEYS[:7]),
        # the creation time has its own guard
        ({"id": 1, "creation_time": "1700000000"}, PAGE_KEYS[:10]),
        ({"id": 1, "creation_time": 10**20}, PAGE_KEYS[:10]),
        ({"id": 1, "creation_time": 0}, PAGE_KEYS[:10]),
        ({"id": 1, "creation_time": None}, PAGE_KEYS[:10]),
        ({"id": 1, "creation_time": 1}, PAGE_KEYS),
    ],
)
def test_page_information_ends_at_the_failing_step(reader, profile, keys):
    assert list(reader._extract_page_info(story(profile))) == keys


@pytest.mark.parametrize(
    "profile, intro",
    [
        ({"bio": "About us"}, "About us"),
        ({"bio": "", "introduction": "Intro"}, "Intro"),
        ({"bio": None, "introduction": "Intro"}, "Intro"),
        ({"bio": "", "introduction": ""}, ""),
        ({}, None),
        ({"bio": ["kept"], "introduction": "Intro"}, ["kept"]),
    ],
)
def test_intro(reader, profile, intro):
    assert reader._extract_page_info(story({"id": 1, **profile}))["intro"] == intro


@pytest.mark.parametrize(
    "subscribers, followers",
    [({"count": 12}, 12), ({"count": 0}, 0), ({}, None), ({"count": {"count": 3}}, 3), ({"count": "12"}, None)],
)
def test_followers(reader, subscribers, followers):
    assert reader._extract_page_info(story({"id": 1, "subscribers": subscribers}))["followers"] == followers


@pytest.mark.parametrize(
    "value, text",
    [
        (1700000000, "2023-11-14T22:13:20.000000Z"),
        (1700000000.25, "2023-11-14T22:13:20.250000Z"),
        (-1, "1969-12-31T23:59:59.000000Z"),
        (True, "1970-01-01T00:00:01.000000Z"),
        (0, None),
        ("", None),
        ("1700000000", None),
        (10**20, None),
        (float("nan"), None),
    ],
)
def test_creation_time_is_utc(reader, value, text):
    # The tests run in a zone far from UTC: the local text would differ.
    assert time.localtime(1700000000).tm_hour != 22
    info = reader._extract_page_info(story({"id": 1, "creation_time": value}))
    assert info.get("creation_time") == text


def test_creation_time_uses_the_module_level_datetime(reader, monkeypatch):
    calls = []

    class Moment:
        def strftime(self, fmt):
            calls.append(fmt)
            return "rendered"

    class StandIn:
        @staticmethod
        def fromtimestamp(value, tz=None):
            calls.append((value, tz))
            return Moment()

    monkeypatch.setattr(gleanwork, "datetime", StandIn)
    info = reader._extract_page_info(story({"id": 1, "creation_time": 42}))
    assert info["creation_time"] == "rendered"
    assert calls == [(42, datetime_module.timezone.utc), "%Y-%m-%dT%H:%M:%S.%fZ"]


@pytest.mark.parametrize("failure", [None, ValueError, RuntimeError])
def test_creation_time_failure_loses_only_its_key(reader, monkeypatch, failure):
    class Failing:
        @staticmethod
        def fromtimestamp(value, tz=None):
            raise failure

    # Replaced, not deleted: the module namespace keeps its order for other tests.
    monkeypatch.setattr(gleanwork, "datetime", object() if failure is None else Failing)
    info = reader._extract_page_info(story({"id": 1, "creation_time": 42, "website": "w"}))
    assert list(info) == PAGE_KEYS[:10] and info["website"] == "w"


def test_page_information_values_kept_as_found(reader):
    odd = {"any": ["value"]}
    info = reader._extract_page_info(story({"id": odd, "category_name": odd, "website": odd, "contact_email": odd}))
    assert info["profile_id"] is odd and info["category"] is odd and info["website"] is odd and info["email"] is odd


def test_page_information_calls_overrides(gw):
    calls = []

    class Tracing(gw.FacebookScraper):
        def _detect_verification(self, post, owning_profile):
            calls.append(("verification", post, owning_profile))
            return "checked"

        def _extract_number(self, value):
            calls.append(("number", value))
            return ("followers", value)

    post = story({"id": 1, "subscribers": {"count": 5}})
    info = Tracing("a", "b")._extract_page_info(post)
    assert calls == [("verification", post, post["feedback"]["owning_profile"]), ("number", 5)]
    assert calls[0][1] is post and calls[0][2] is post["feedback"]["owning_profile"]
    assert info["is_verified"] == "checked" and info["followers"] == ("followers", 5)


def test_failing_verification_ends_the_object_after_the_handle(reader):
    class Refusing(dict):
        def get(self, key, default=None):
            if key == "is_verified":
                raise ValueError("stored flag unreadable")
            return dict.get(self, key, default)

    info = reader._extract_page_info(story(Refusing(id=1, username="h")))
    assert info == {"profile_id": 1, "profile_handle": "h"}


# --- Verification ----------------------------------------------------------


@pytest.mark.parametrize(
    "post, profile, expected",
    [
        ({"comet_sections": direct_badge()}, {"is_verified": False}, True),
        ({"comet_sections": direct_badge("Other")}, {"is_verified": False}, False),
        ({"a": [{"b": [[{"__typename": BADGE}]]}]}, {"is_verified": False}, True),
        ({"a": {"badge": {"__typename": BADGE}}}, {}, True),
        ({"badge": {"__typename": BADGE}}, {}, True),
        ({"__typename": BADGE}, {}, True),
        ([{"__typename": BADGE}], {}, False),  # a list story has no get(): the stored flag decides
        ({"a": ({"__typename": BADGE},)}, {}, False),  # tuples are not walked
        ({"a": {"__typename": BADGE.lower()}}, {}, False),
        ({"badge": "x", "a": 1}, {"is_verified": True}, True),
        # no badge: the stored flag as stored
        ({}, {"is_verified": False}, False),
        ({}, {"is_verified": None}, None),
        ({}, {"is_verified": "yes"}, "yes"),
        ({}, {}, False),
        # a list of comet sections skips the direct path only
        ({"comet_sections": [{"badge": {"__typename": BADGE}}]}, {}, True),
        ({"comet_sections": {"context_layout": None}, "x": {"__typename": BADGE}}, {}, True),
        # a post without get(): the stored flag
        (None, {"is_verified": "stored"}, "stored"),
        ("text", {"is_verified": "stored"}, "stored"),
        # a found badge needs no profile
        ({"x": {"__typename": BADGE}}, None, True),
    ],
)
def test_detect_verification(scraper, post, profile, expected):
    assert scraper._detect_verification(post, profile) == expected
    assert model_verification(post, profile) == expected


def test_unreadable_stored_flag_propagates(scraper):
    with pytest.raises(AttributeError):
        scraper._detect_verification({}, None)
    with pytest.raises(AttributeError):
        scraper._detect_verification(None, None)


@pytest.mark.parametrize("kind", ["dict", "list"])
def test_deep_story_falls_back_to_the_stored_flag(scraper, kind):
    deep = nested(100_000, {"__typename": BADGE}, kind)
    assert scraper._detect_verification({"x": deep}, {"is_verified": "stored"}) == "stored"
    # a badge found before the walk goes deep still counts
    assert scraper._detect_verification({"__typename": BADGE, "x": deep}, {}) is True
    assert scraper._detect_verification({"comet_sections": direct_badge(), "x": deep}, {}) is True
    assert scraper._detect_verification({"x": nested(200, {"__typename": BADGE}, kind)}, {}) is True


def test_deep_story_in_page_information(reader):
    post = story({"id": 1, "is_verified": None}, x=nested(100_000, {}))
    assert list(reader._extract_page_info(post)) == PAGE_KEYS[:10]
    assert reader._extract_page_info(post)["is_verified"] is None


class Renamed(dict):
    """A mapping whose get reads the key with "alt_" in front."""

    def get(self, key, default=None):
        return dict.get(self, "alt_" + key, default)


class NoValues(dict):
    def values(self):
        return []


class Keyed(dict):
    """A mapping that holds "badge" only for the membership test and subscript."""

    def __contains__(self, key):
        return key == "badge" or dict.__contains__(self, key)

    def __missing__(self, key):
        return {"__typename": BADGE}


class Repeating(list):
    def __iter__(self):
        return iter([{"__typename": BADGE}])


@pytest.mark.parametrize(
    "post, expected",
    [
        ({"x": Renamed({"__typename": BADGE})}, "stored"),
        ({"x": Renamed({"alt___typename": BADGE})}, True),
        ({"x": NoValues({"y": {"__typename": BADGE}})}, "stored"),
        ({"x": Keyed()}, True),
        ({"x": Repeating()}, True),
        ({"x": {"y": Clash("a")}}, "stored"),  # no comparison is made with non-containers
        ({"x": {Clash("__typename"): 1}}, "stored"),  # the lookup raises ValueError
    ],
)
def test_deep_search_on_other_kinds(scraper, post, expected):
    assert scraper._detect_verification(post, {"is_verified": "stored"}) == expected
    assert model_verification(post, {"is_verified": "stored"}) == expected


class Key(str):
    """A key of another kind that equals its text."""

    __hash__ = str.__hash__


class Meddling:
    """A type name whose comparison changes the story it is found in."""

    def __init__(self, change):
        self.change = change

    def __eq__(self, other):
        self.change()
        return False


def meddling_story(change):
    story = {}
    story["a"] = {"__typename": Meddling(lambda: change(story))}
    story["b"] = {"__typename": "Other"}
    return story


def badge_added_beside_type_name():
    inner = {"x": 1}
    inner["__typename"] = Meddling(lambda: inner.__setitem__("badge", {"__typename": BADGE}))
    return {"y": inner}


@pytest.mark.parametrize(
    "make_post, expected",
    [
        # many nested values: the walk goes on past the first few
        (lambda: {**{f"k{i}": {} for i in range(40)}, "z": {"__typename": BADGE}}, True),
        (lambda: {**{f"k{i}": [1] for i in range(16)}, "z": [{"__typename": BADGE}]}, True),
        (lambda: {**{f"k{i}": [1] for i in range(17)}, "z": [{"__typename": BADGE}]}, True),
        (lambda: {**{f"k{i}": {"y": [0]} for i in range(30)}}, "stored"),
        # keys of other kinds
        (lambda: {1: "x", "a": {"__typename": BADGE}}, True),
        (lambda: {None: 2, "__typename": BADGE}, True),
        (lambda: {Key("__typename"): BADGE}, True),
        (lambda: {"x": {Key("badge"): {"__typename": BADGE}}}, True),
        # Python code run by a comparison changes the story under the walk
        (lambda: meddling_story(lambda story: story.__setitem__("late", 1)), "stored"),  # size changed
        (lambda: meddling_story(lambda story: story.__setitem__("b", {"__typename": BADGE})), True),
        (lambda: meddling_story(lambda story: story.__setitem__("b", 5)), "stored"),
        (badge_added_beside_type_name, True),
    ],
)
def test_deep_search_walk_order_and_changes(scraper, make_post, expected):
    assert scraper._detect_verification(make_post(), {"is_verified": "stored"}) == expected
    assert model_verification(make_post(), {"is_verified": "stored"}) == expected


def test_type_name_compared_with_its_own_equality(scraper):
    class Text(str):
        def __eq__(self, other):
            return other == BADGE

        __hash__ = str.__hash__

    assert scraper._detect_verification({"x": {"__typename": Text("anything")}}, {}) is True


def test_deep_search_sees_mutation(scraper):
    class Growing(dict):
        """A nested mapping that adds a key to the story while it is searched."""

        def get(self, key, default=None):
            outer["late"] = 1
            return default

    outer = {"a": Growing(), "b": {}}
    assert scraper._detect_verification(outer, {"is_verified": "stored"}) == "stored"  # RuntimeError caught


def test_interrupt_propagates_from_verification(scraper):
    with pytest.raises(KeyboardInterrupt):
        scraper._detect_verification(Interrupting(), {})
    with pytest.raises(KeyboardInterrupt):
        scraper._detect_verification({"x": Interrupting()}, {})
    with pytest.raises(KeyboardInterrupt):
        scraper._detect_verification({}, Interrupting())


def test_page_information_and_sponsored_flag_swallow_failures(reader):
    class NoFlag(dict):
        def get(self, key, default=None):
            if key == "is_verified":
                raise RuntimeError("no flag")
            return super().get(key, default)

    assert reader._extract_page_info({"feedback": Failing()}) == {}
    # A failure half-way keeps what was filled before it.
    assert reader._extract_page_info(story(NoFlag(id=1, username="h"))) == {"profile_id": 1, "profile_handle": "h"}
    assert reader._check_if_sponsored(Failing()) is False


# --- Sponsored flag --------------------------------------------------------


@pytest.mark.parametrize(
    "post, expected",
    [
        ({"sponsored_data": {"ad_id": 1}}, True),
        ({"sponsored_data": "1"}, True),
        ({"sponsored_data": {}}, False),
        ({"sponsored_data": None}, False),
        ({"comet_sections": {"content": {"__typename": SPONSORED}}}, True),
        ({"sponsored_data": {}, "comet_sections": {"content": {"__typename": SPONSORED}}}, True),
        ({"comet_sections": {"content": {"__typename": "CometFeedStoryDefaultStrategy"}}}, False),
        ({"comet_sections": {"content": []}}, False),
        ({"comet_sections": {"content": None}}, False),
        ({"comet_sections": [{"content": {"__typename": SPONSORED}}]}, False),
        ({"comet_sections": None}, False),
        ({}, False),
        (None, False),
        ([], False),
    ],
)
def test_check_if_sponsored(scraper, post, expected):
    assert scraper._check_if_sponsored(post) is expected
    assert model_sponsored(post) == expected


def test_sponsored_flag_through_dict_subclass(scraper):
    assert scraper._check_if_sponsored(Renamed(alt_sponsored_data=1)) is True
    assert scraper._check_if_sponsored(Renamed(sponsored_data=1)) is False
    assert scraper._check_if_sponsored({Clash("sponsored_data"): 1}) is False


def test_a_mapping_by_isinstance_is_read_as_one(scraper):
    from story_parts import Claiming

    badge = Claiming(__typename=BADGE)
    direct = Claiming(comet_sections=Claiming(context_layout=Claiming(story=Claiming(
        comet_sections=Claiming(badge=badge)))))
    assert scraper._detect_verification(direct, {}) is True
    for nested in ({"x": badge}, {"x": [badge]}, {"badge": badge}, {"x": Claiming(y=[{"badge": badge}])}):
        assert scraper._detect_verification(nested, {}) is True
    assert scraper._detect_verification({"x": Claiming(y=1)}, {"is_verified": "stored"}) == "stored"
    assert scraper._check_if_sponsored({"comet_sections": Claiming(content={"__typename": SPONSORED})}) is True


def test_a_class_claim_that_changes_the_story_is_survived(scraper):
    story = {"a": None, "b": [{"__typename": "other"}]}

    class Meddling:
        @property
        def __class__(self):
            story.clear()
            return object

    # Asking the value its class empties the mapping being walked: the walk's
    # size check raises and the stored flag decides, even with a badge later on.
    story["a"] = Meddling()
    assert scraper._detect_verification(story, {"is_verified": 5}) == 5
    story.update(a=Meddling(), c={"x": 1})
    assert scraper._detect_verification([story, {"badge": {"__typename": BADGE}}], {}) is False


# --- Generated stories -----------------------------------------------------

keys = st.sampled_from(["__typename", "badge", "comet_sections", "context_layout", "story", "content",
                        "sponsored_data", "x", "y"])
leaves = st.sampled_from([BADGE, SPONSORED, "Video", None, 0, 1, "", "t", True, 2.5])
trees = st.recursive(leaves, lambda inner: st.one_of(st.lists(inner, max_size=3),
                                                     st.dictionaries(keys, inner, max_size=4)), max_leaves=25)
profiles = st.fixed_dictionaries({}, optional={
    "id": leaves, "username": st.sampled_from(["", None, "h"]),
    "url": st.sampled_from(["", None, "a/b", "a/", 5]),
    "is_verified": leaves,
    "subscribers": st.one_of(leaves, st.fixed_dictionaries({}, optional={"count": leaves})),
    "bio": leaves, "introduction": leaves,
    "profile_picture": st.one_of(leaves, st.fixed_dictionaries({}, optional={"uri": leaves})),
    "cover_photo": st.one_of(leaves, st.fixed_dictionaries({"photo": st.fixed_dictionaries({"image": trees})})),
    "creation_time": st.one_of(leaves, st.integers(-(10**12), 10**12), st.floats(allow_nan=False)),
})


class Counting(gleanwork.FacebookScraper):
    def _extract_number(self, value):
        return count_rule(value)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(trees, st.one_of(leaves, profiles))
def test_generated_stories_follow_the_rules(post, profile):
    scraper = Counting("a", "b")
    assert scraper._check_if_sponsored(post) is model_sponsored(post)
    if isinstance(profile, dict):
        assert scraper._detect_verification(post, profile) == model_verification(post, profile)
    full = {"feedback": {"owning_profile": profile}, "body": post}
    assert ordered(scraper._extract_page_info(full)) == ordered(model_page_info(full))


# --- Leaks -----------------------------------------------------------------


def test_no_leaks(reader):
    post = story(FULL_PROFILE, comet_sections={"content": {"__typename": SPONSORED}},
                 body=[{"a": {"b": [1, "x", {"badge": {"__typename": "Other"}}]}}] * 5)
    verified = {"x": [{"y": {"__typename": BADGE}}]}
    deep = {"x": nested(3000, {})}
    calls = [
        lambda: reader._extract_page_info(post),
        lambda: reader._extract_page_info(story({"id": 1, "url": None})),
        lambda: reader._extract_page_info(story({"id": 1, "creation_time": "bad"})),
        lambda: reader._detect_verification(post, FULL_PROFILE),
        lambda: reader._detect_verification(verified, {}),
        lambda: reader._detect_verification(None, {"is_verified": 1}),
        lambda: reader._check_if_sponsored(post),
        lambda: reader._check_if_sponsored({"comet_sections": {"content": []}}),
    ]
    assert growth_in_bytes(calls) < 20_000
    # The walk that runs into the recursion limit unwinds 1500 levels: fewer runs.
    assert growth_in_bytes([lambda: reader._detect_verification(deep, {})], rounds=200) < 4_000
