"""The media readers: post type, video data, playing time, playable address
and the formatted attachments."""
import math

import pytest
import tarnwick.gleanwork as gleanwork
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from extract_reference import ReferenceScraper
from leak_check import growth_in_bytes
from story_parts import (
    Clash,
    Failing,
    count_rule,
    element,
    ordered,
    photo,
    reader,  # noqa: F401  (fixture)
    video,
)

PHOTO_KEYS = ["id", "type", "url", "video_url"]
VIDEO_KEYS = ["id", "type", "url", "video_length", "video_url", "attachment_url"]
NO_VIDEO = {"view_count": 0, "video_length": None, "video_url": None}


# --- The same rules in Python, for the comparison on generated stories -----


_reference = ReferenceScraper()
model_duration = _reference._extract_video_duration
model_url = _reference._extract_video_url
model_video_data = _reference._extract_video_data
model_format = _reference._format_attachments


def model_post_type(attachments):
    return _reference._determine_post_type(None, attachments)


# --- Post type -------------------------------------------------------------


@pytest.mark.parametrize(
    "attachments, expected",
    [
        ([], "Post"),
        (None, "Post"),
        ([element(photo(id="p"))], "Post"),
        ([element(video(), "https://site.test/reel/1")], "Reel"),
        ([element(video(), "https://site.test/REEL/1")], "Reel"),
        ([element(video(), "https://site.test/watch/?v=ReEl")], "Reel"),
        ([element(video(), "https://site.test/watch/1")], "Video"),
        ([element(video())], "Video"),  # no link: the empty text
        ([element(photo()), element(video(), "/reel/2")], "Reel"),
        ([element(video(), "/watch/1"), element(video(), "/reel/2")], "Video"),  # first video only
        ([element(video(), "/ÉREEL/1")], "Reel"),  # non-ASCII link
        ([element(video(), "/RÉEL/1")], "Video"),
        ([element({"__typename": "video"}, "/reel/")], "Post"),  # exact type name
        # unchanged: a null or non-text link fails on lower-casing
        ([element(video(), None)], "Post"),
        ([element(video(), 5)], "Post"),
        ([element(video(), None), element(video(), "/reel/")], "Post"),
        # a null or malformed part costs only itself
        ([None, 5, "text", [], element(video(), "/reel/")], "Reel"),
        ([{"styles": None}, element(video(), "/reel/")], "Reel"),
        ([{"styles": {"attachment": None}}, element(video())], "Video"),
        ([{"styles": {"attachment": {"media": None, "url": "/reel/"}}}, element(video())], "Video"),
        ([{"styles": {"attachment": ["x"]}}, {"styles": "x"}, element(video(), "/reel")], "Reel"),
        (5, "Post"),  # not iterable
        ([[element(video())]], "Post"),
    ],
)
def test_post_type(scraper, attachments, expected):
    assert scraper._determine_post_type(None, attachments) == expected
    assert model_post_type(attachments) == expected


def test_post_type_lower_cases_through_the_link_itself(scraper):
    class Link(str):
        def lower(self):
            return "a reel after all"

    assert scraper._determine_post_type(None, [element(video(), Link("/watch/1"))]) == "Reel"
    assert scraper._determine_post_type(None, [element(video(), b"/reel/")]) == "Post"  # b"reel" in bytes raises


def test_post_type_ignores_post(scraper):
    assert scraper._determine_post_type(post=object(), attachments=[element(video())]) == "Video"


# --- Playing time ----------------------------------------------------------


@pytest.mark.parametrize(
    "media, expected",
    [
        ({"playable_duration": 59.9}, "59 seconds"),
        ({"playable_duration": 60}, "1:00"),
        ({"playable_duration": 125}, "2:05"),
        ({"playable_duration": 3599}, "59:59"),
        ({"playable_duration": 3600}, "1:00:00"),
        ({"playable_duration": 3725}, "1:02:05"),
        ({"playable_duration": 3725.5}, "1:02:05"),
        ({"playable_duration": 600.5}, "10:00"),
        ({"playable_duration": 45.9}, "45 seconds"),
        ({"playable_duration": 1}, "1 seconds"),
        ({"playable_duration": True}, "1 seconds"),
        ({"playable_duration": -5.5}, "-5 seconds"),
        ({"playable_duration": 360000}, "100:00:00"),
        ({"playable_duration": 10**20}, "27777777777777777:46:40"),
        ({"playable_duration": 10**20 + 0.0}, "27777777777777776:46:40"),
        ({"playable_duration": math.inf}, None),
        ({"playable_duration": math.nan}, None),
        # falsy or non-number: the next source
        ({"playable_duration": 0, "playable_duration_in_ms": 90000}, "90 seconds"),
        ({"playable_duration": "120", "playable_duration_in_ms": 90000}, "90 seconds"),
        ({"playable_duration": "120"}, None),
        ({"playable_duration_in_ms": 125500}, "125 seconds"),
        ({"playable_duration_in_ms": 999}, "0 seconds"),
        ({"playable_duration_in_ms": -1500}, "-1 seconds"),
        ({"playable_duration_in_ms": 1500.7}, "1 seconds"),
        ({"playable_duration_in_ms": 2**60}, f"{int(2**60 / 1000)} seconds"),
        ({"playable_duration_in_ms": 2**53 + 1}, f"{int((2**53 + 1) / 1000)} seconds"),
        ({"playable_duration_in_ms": "abc", "duration": 5}, None),
        ({"duration": 7.9}, "7 seconds"),
        ({"duration": "12"}, "12 seconds"),
        ({"duration": "abc", "length_in_second": 5}, None),  # chosen, then fails
        ({"duration": 0, "length_in_second": 5}, "5 seconds"),
        ({"duration": None, "length_in_second": "8"}, "8 seconds"),
        ({"duration": None, "length_in_second": None}, None),
        ({}, None),
        (None, None),
        ([("playable_duration", 5)], None),
    ],
)
def test_video_duration(scraper, media, expected):
    assert scraper._extract_video_duration(media) == expected
    assert model_duration(media) == expected


numbers = st.one_of(
    st.integers(min_value=-(10**6), max_value=10**7),
    st.integers(),
    st.floats(allow_nan=True, allow_infinity=True),
    st.booleans(),
    st.sampled_from([None, "", "12", " 7 ", "abc", 0, 0.0]),
)


@settings(max_examples=400, deadline=None)
@given(st.dictionaries(st.sampled_from(["playable_duration", "playable_duration_in_ms", "duration", "length_in_second"]), numbers))
def test_video_duration_matches_the_rule(media):
    scraper = gleanwork.FacebookScraper("a", "b")
    assert scraper._extract_video_duration(media) == model_duration(media)


# --- Playable address ------------------------------------------------------


def progressive(*urls):
    return {"videoDeliveryResponseFragment": {"videoDeliveryResponseResult": {"progressive_urls": list(urls)}}}


@pytest.mark.parametrize(
    "media, expected",
    [
        ({**progressive({"progressive_url": "a.webm"}, {"progressive_url": "b.mp4?x=1"}), "playable_url": "p"}, "b.mp4?x=1"),
        ({**progressive({"progressive_url": "a.webm"}), "playable_url": "p"}, "p"),
        ({**progressive("x.mp4", None, {"progressive_url": "c.mp4"}), "playable_url": "p"}, "c.mp4"),
        ({**progressive({"progressive_url": ""}, {}), "browser_native_hd_url": "hd"}, "hd"),
        ({"playable_url": "", "browser_native_hd_url": None, "browser_native_sd_url": "sd"}, "sd"),
        ({"videoDeliveryLegacyFields": {"progressive_url": "legacy"}}, "legacy"),
        ({"videoDeliveryLegacyFields": {"progressive_url": ""}}, None),
        ({"videoDeliveryLegacyFields": "legacy"}, None),
        ({"videoDeliveryResponseFragment": None, "playable_url": "p"}, "p"),
        ({"videoDeliveryResponseFragment": {"videoDeliveryResponseResult": []}, "playable_url": "p"}, "p"),
        ({**progressive(), "playable_url": "p"}, "p"),
        ({"videoDeliveryResponseFragment": {"videoDeliveryResponseResult": {"progressive_urls": None}}, "playable_url": "p"}, "p"),
        # a truthy progressive list that cannot be walked, or an address that
        # cannot be searched, ends the method
        ({"videoDeliveryResponseFragment": {"videoDeliveryResponseResult": {"progressive_urls": 5}}, "playable_url": "p"}, None),
        ({**progressive({"progressive_url": 5}), "playable_url": "p"}, None),
        ({**progressive({"progressive_url": [".mp4"]})}, [".mp4"]),  # membership test
        ({}, None),
        (None, None),
    ],
)
def test_video_url(scraper, media, expected):
    assert scraper._extract_video_url(media) == expected
    assert model_url(media) == expected


# --- Video data ------------------------------------------------------------

FULL_VIDEO = video(id="v1", view_count={"count": 7}, playable_duration=125, playable_url="v1.mp4")


@pytest.mark.parametrize(
    "attachments, expected",
    [
        ([], NO_VIDEO),
        (None, NO_VIDEO),
        ([element(photo())], NO_VIDEO),
        ([element(FULL_VIDEO)], {"view_count": 7, "video_length": "2:05", "video_url": "v1.mp4"}),
        ([element(video())], {"view_count": 0, "video_length": None, "video_url": None}),
        ([element(video(view_count=None))], {"view_count": None, "video_length": None, "video_url": None}),
        ([element(video(view_count="12"))], {"view_count": None, "video_length": None, "video_url": None}),
        (
            [element(photo()), element(FULL_VIDEO), element(video(view_count=99, playable_url="second"))],
            {"view_count": 7, "video_length": "2:05", "video_url": "v1.mp4"},
        ),
        ([None, {"styles": None}, {"styles": {"attachment": {"media": None}}}, element(FULL_VIDEO)],
         {"view_count": 7, "video_length": "2:05", "video_url": "v1.mp4"}),
        (5, NO_VIDEO),
    ],
)
def test_video_data(reader, attachments, expected):
    data = reader._extract_video_data(attachments)
    assert ordered(data) == ordered(expected)
    assert list(data) == ["view_count", "video_length", "video_url"]


def test_video_data_is_new_each_time(reader):
    assert reader._extract_video_data([]) is not reader._extract_video_data([])


# --- Formatted attachments -------------------------------------------------

VIDEO_DATA = {"view_count": 7, "video_length": "2:05", "video_url": "v1.mp4"}


@pytest.mark.parametrize(
    "attachments, video_data, expected",
    [
        ([], VIDEO_DATA, []),
        (None, VIDEO_DATA, []),
        (
            [element(photo(id="p1", image={"uri": "i1"}, photo_image={"uri": "pi1"}))],
            VIDEO_DATA,
            [{"id": "p1", "type": "Photo", "url": "i1", "video_url": None}],
        ),
        (
            [element(FULL_VIDEO, "https://site.test/watch/1"), element(video(id="v2"))],
            VIDEO_DATA,
            [
                {"id": "v1", "type": "Video", "url": None, "video_length": "2:05", "video_url": "v1.mp4",
                 "attachment_url": "https://site.test/watch/1"},
                {"id": "v2", "type": "Video", "url": None, "video_length": "2:05", "video_url": "v1.mp4",
                 "attachment_url": None},
            ],
        ),
        # any non-video kind is a photo; "url" falls back on a falsy image address
        ([element({"__typename": "Sticker", "id": 3})], VIDEO_DATA, [{"id": 3, "type": "Photo", "url": None, "video_url": None}]),
        ([element(photo(image={"uri": ""}))], VIDEO_DATA, [{"id": None, "type": "Photo", "url": None, "video_url": None}]),
        ([element(photo(photo_image={"uri": ""}))], VIDEO_DATA, [{"id": None, "type": "Photo", "url": "", "video_url": None}]),
        ([element(photo(image={"uri": ""}, photo_image={"uri": "pi"}))], VIDEO_DATA,
         [{"id": None, "type": "Photo", "url": "pi", "video_url": None}]),
        # a null picture or attachment field costs only itself
        ([element(photo(id=1, image=None, photo_image={"uri": "pi"})), element(photo(id=2))], VIDEO_DATA,
         [{"id": 1, "type": "Photo", "url": "pi", "video_url": None},
          {"id": 2, "type": "Photo", "url": None, "video_url": None}]),
        ([element(photo(id=1, image=["x"], photo_image=None))], VIDEO_DATA,
         [{"id": 1, "type": "Photo", "url": None, "video_url": None}]),
        ([None, "x", element(None), {"styles": None}, {"styles": {"attachment": None}}], VIDEO_DATA,
         [{"id": None, "type": "Photo", "url": None, "video_url": None}] * 3),
        # unchanged: the video data object must answer get; entries before survive
        ([element(photo(id=1)), element(video(id=2)), element(photo(id=3))], None,
         [{"id": 1, "type": "Photo", "url": None, "video_url": None}]),
        ([element(video(id=2))], {}, [{"id": 2, "type": "Video", "url": None, "video_length": None,
                                       "video_url": None, "attachment_url": None}]),
        ([element(photo(id=1)), 5], VIDEO_DATA, [{"id": 1, "type": "Photo", "url": None, "video_url": None}]),
        (5, VIDEO_DATA, []),
    ],
)
def test_format_attachments(scraper, attachments, video_data, expected):
    formatted = scraper._format_attachments(attachments, video_data)
    assert ordered(formatted) == ordered(expected)
    assert ordered(model_format(attachments, video_data)) == ordered(expected)


def test_attachment_key_orders(reader):
    attachments = [element(photo(id="p")), element(FULL_VIDEO, "/watch/1")]
    formatted = reader._format_attachments(attachments, reader._extract_video_data(attachments))
    assert [list(entry) for entry in formatted] == [PHOTO_KEYS, VIDEO_KEYS]


def test_media_values_kept_as_found(reader):
    uri, link, view = ["not", "a", "text"], {"odd": 1}, {"count": 2.5}
    attachments = [element(video(id=uri, image={"uri": uri}, view_count=view, playable_url=link), link)]
    data = reader._extract_video_data(attachments)
    assert data["video_url"] is link and data["view_count"] == 2.5
    (entry,) = reader._format_attachments(attachments, data)
    assert entry["id"] is uri and entry["url"] is uri and entry["attachment_url"] is link


class Counting(gleanwork.FacebookScraper):
    def _extract_number(self, value):
        return count_rule(value)


# --- Generated stories: the readers follow the rules ------------------------

texts = st.sampled_from(["", "https://site.test/reel/9", "/watch/1", "REEL", "x.mp4", "a.webm", "İ", "p"])
scalars = st.one_of(st.none(), st.integers(-5, 4000), st.floats(-10, 5000), texts, st.booleans())
media_values = st.fixed_dictionaries(
    {},
    optional={
        "__typename": st.sampled_from(["Video", "Photo", None, "video"]),
        "id": scalars,
        "view_count": st.one_of(scalars, st.fixed_dictionaries({"count": scalars})),
        "playable_duration": scalars,
        "playable_duration_in_ms": scalars,
        "duration": scalars,
        "length_in_second": scalars,
        "image": st.one_of(scalars, st.fixed_dictionaries({}, optional={"uri": scalars})),
        "photo_image": st.one_of(scalars, st.fixed_dictionaries({}, optional={"uri": scalars})),
        "playable_url": scalars,
        "browser_native_sd_url": scalars,
        "videoDeliveryLegacyFields": st.one_of(scalars, st.fixed_dictionaries({"progressive_url": scalars})),
        "videoDeliveryResponseFragment": st.fixed_dictionaries(
            {"videoDeliveryResponseResult": st.fixed_dictionaries(
                {"progressive_urls": st.lists(st.one_of(scalars, st.fixed_dictionaries({"progressive_url": scalars})),
                                              max_size=3)})}),
    },
)
elements = st.one_of(
    scalars,
    st.fixed_dictionaries({}, optional={"styles": st.one_of(scalars, st.fixed_dictionaries({}, optional={
        "attachment": st.one_of(scalars, st.fixed_dictionaries({}, optional={
            "url": scalars, "media": st.one_of(scalars, media_values)}))}))}),
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.one_of(st.none(), st.lists(elements, max_size=5)))
def test_generated_attachments_follow_the_rules(attachments):
    scraper = Counting("a", "b")
    assert scraper._determine_post_type(None, attachments) == model_post_type(attachments)
    data = scraper._extract_video_data(attachments)
    assert ordered(data) == ordered(model_video_data(attachments))
    assert ordered(scraper._format_attachments(attachments, data)) == ordered(model_format(attachments, data))


# --- Mappings of other kinds, and guards -----------------------------------


class Renamed(dict):
    """A mapping whose get reads the key with "alt_" in front."""

    def get(self, key, default=None):
        return dict.get(self, "alt_" + key, default)


def test_dict_subclass_get_is_used(reader):
    hidden = Renamed({"styles": {"attachment": {"media": video()}},
                      "alt_styles": {"attachment": {"url": "/reel/", "media": video(id="alt", view_count=3)}}})
    assert reader._determine_post_type(None, [hidden]) == "Reel"
    assert reader._extract_video_data([hidden])["view_count"] == 3
    assert reader._format_attachments([hidden], {})[0]["id"] == "alt"
    media = Renamed({"playable_duration": 5, "alt_playable_duration": 125, "alt_playable_url": "u"})
    assert reader._extract_video_duration(media) == "2:05"
    assert reader._extract_video_url(media) == "u"


def test_dict_subclass_get_receives_new_defaults(scraper):
    seen = []

    class Recording(dict):
        def get(self, key, default=None):
            seen.append((key, default))
            return default

    scraper._determine_post_type(None, [Recording()])
    assert seen == [("styles", {})]
    seen.clear()
    scraper._extract_video_url(Recording())
    assert seen == [("videoDeliveryResponseFragment", {}), ("playable_url", None), ("browser_native_hd_url", None),
                    ("browser_native_sd_url", None), ("videoDeliveryLegacyFields", None)]


class OwnDefault(dict):
    """A mapping whose get, given the key alone, answers with its own default."""

    def get(self, key, default="own default"):
        return dict.get(self, key, default)


def test_a_lookup_without_default_leaves_the_default_to_the_mapping(reader):
    # "playable_url" is read with the key alone: the mapping's own default decides.
    assert reader._extract_video_url(OwnDefault()) == "own default"
    assert reader._extract_video_duration(OwnDefault({"playable_duration": 0})) is None  # int("own default") fails
    video_element = {"styles": {"attachment": {"media": OwnDefault(__typename="Video")}}}
    assert reader._format_attachments([video_element], OwnDefault())[0] == {
        "id": "own default", "type": "Video", "url": None, "video_length": "own default",
        "video_url": "own default", "attachment_url": None}


def test_a_mapping_by_isinstance_is_read_as_one(reader):
    from story_parts import Claiming

    media = Claiming(__typename="Video", playable_duration=5, videoDeliveryResponseFragment=Claiming(
        videoDeliveryResponseResult={"progressive_urls": [Claiming(progressive_url="a.mp4")]}))
    elements = [Claiming(styles=Claiming(attachment=Claiming(media=media, url="/reel/1")))]
    assert reader._determine_post_type(None, elements) == "Reel"
    assert reader._extract_video_data(elements) == {"view_count": 0, "video_length": "5 seconds", "video_url": "a.mp4"}
    assert [a["attachment_url"] for a in reader._format_attachments(elements, {})] == ["/reel/1"]
    assert reader._extract_video_url({"videoDeliveryLegacyFields": Claiming(progressive_url="legacy")}) == "legacy"


def test_comparison_that_raises_ends_the_walk(reader):
    clashing = {Clash("styles"): 1}
    assert reader._determine_post_type(None, [clashing]) == "Post"
    assert reader._extract_video_data([clashing]) == NO_VIDEO
    assert reader._format_attachments([element(photo(id=1)), clashing], {}) == [
        {"id": 1, "type": "Photo", "url": None, "video_url": None}]
    assert reader._extract_video_duration({Clash("playable_duration"): 1}) is None


def test_media_readers_swallow_failures(reader):
    failing = Failing()
    assert reader._determine_post_type(None, [failing]) == "Post"
    assert reader._extract_video_data([failing]) == NO_VIDEO
    assert reader._format_attachments([element(photo(id=1)), failing], {}) == [
        {"id": 1, "type": "Photo", "url": None, "video_url": None}]
    assert reader._extract_video_duration(failing) is None
    assert reader._extract_video_url(failing) is None


def test_failure_in_a_called_method_keeps_what_was_filled(gw):
    class Failed(gw.FacebookScraper):
        def _extract_number(self, value):
            return count_rule(value)

        def _extract_video_url(self, media):
            raise RuntimeError("no address")

    data = Failed("a", "b")._extract_video_data([element(FULL_VIDEO)])
    assert data == {"view_count": 7, "video_length": "2:05", "video_url": None}


def test_overrides_are_called_in_order(gw):
    calls = []

    class Tracing(gw.FacebookScraper):
        def _extract_number(self, value):
            calls.append(("number", value))
            return ("views", value)

        def _extract_video_duration(self, media):
            calls.append(("duration", media["id"]))
            return ""  # falsy: the default stays

        def _extract_video_url(self, media):
            calls.append(("url", media["id"]))
            return "overridden"

    data = Tracing("a", "b")._extract_video_data([element(photo(id="p")), element(FULL_VIDEO)])
    assert calls == [("number", {"count": 7}), ("duration", "v1"), ("url", "v1")]
    assert data == {"view_count": ("views", {"count": 7}), "video_length": None, "video_url": "overridden"}


def test_override_on_the_instance_is_called(reader):
    reader._extract_video_duration = lambda media: "instance"
    assert reader._extract_video_data([element(FULL_VIDEO)])["video_length"] == "instance"


def test_readers_take_keywords_and_check_arguments(scraper):
    assert scraper._format_attachments(video_data={}, attachments=[]) == []
    with pytest.raises(TypeError):
        scraper._determine_post_type([])
    with pytest.raises(TypeError):
        scraper._extract_video_url(media={}, other=1)


def test_no_leaks(reader):
    story = [element(photo(id="p", image={"uri": "i"})), element(FULL_VIDEO, "/reel/1"),
             element(video(playable_duration=3725.5, playable_duration_in_ms=5, **progressive({"progressive_url": "a.mp4"})))]
    broken = [element(video(), None), element(video(id=2)), Failing(), {Clash("styles"): 1}]
    data = reader._extract_video_data(story)
    calls = [
        lambda: reader._determine_post_type(None, story),
        lambda: reader._determine_post_type(None, broken),
        lambda: reader._extract_video_data(story),
        lambda: reader._extract_video_data(broken[2:]),
        lambda: reader._format_attachments(story, data),
        lambda: reader._format_attachments(broken, None),
        lambda: reader._extract_video_duration({"playable_duration": 3725.5}),
        lambda: reader._extract_video_duration({"playable_duration": 10**30}),
        lambda: reader._extract_video_duration({"duration": "abc"}),
        lambda: reader._extract_video_url(story[2]["styles"]["attachment"]["media"]),
        lambda: reader._extract_video_url(None),
    ]
    assert growth_in_bytes(calls) < 20_000
