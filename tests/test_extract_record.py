"""The post record: one story node in, one record (or nothing) appended."""
import copy
import random
import time
from datetime import datetime, timezone

import pytest

from extract_reference import BASE_URL, OPTIONAL_KEYS, RECORD_KEYS, UFI_PATH
import graphql_factory as factory


def utc_text(seconds, fmt="%Y-%m-%dT%H:%M:%SZ"):
    return datetime.fromtimestamp(seconds, timezone.utc).strftime(fmt)


def with_ufi(story, ufi):
    """Puts the UFI feedback mapping at the end of the nine-step path of the story."""
    level = story
    for key in UFI_PATH[:-1]:
        level = level.setdefault(key, {})
    level[UFI_PATH[-1]] = ufi
    return story


def story(text="Hello #World", post_id="111", **extra):
    node = {"post_id": post_id, "comet_sections": {"content": {"story": {"comet_sections": {
        "message": {"text": text, "ranges": []}}}}}}
    if text is None:
        node["comet_sections"] = {}
    node.update(extra)
    return node


def record_of(scraper, node):
    out = []
    assert scraper._extract_post_data(node, out) is None
    assert len(out) <= 1
    return out[0] if out else None


class Recorder:
    """Wraps every reader of a scraper subclass so that the calls are listed."""

    READERS = ["_extract_text_from_comet_sections", "_get_ufi_feedback", "_extract_number",
               "_extract_reactions_breakdown", "_extract_hashtags", "_determine_post_type",
               "_extract_video_data", "_extract_page_info", "_check_if_sponsored", "_format_attachments"]

    @classmethod
    def subclass(cls, gw, calls):
        """Lists the calls the record builder makes, not those the readers make among themselves."""
        depth = [0]
        namespace = {}
        for name in cls.READERS:
            def reader(self, *args, _name=name, **kwargs):
                if depth[0] == 0:
                    calls.append((_name, args, kwargs))
                depth[0] += 1
                try:
                    return getattr(gw.FacebookScraper, _name)(self, *args, **kwargs)
                finally:
                    depth[0] -= 1
            namespace[name] = reader
        return type("RecordingScraper", (gw.FacebookScraper,), namespace)


# --------------------------------------------------------------------------- layout


def test_realistic_stories_give_records_in_key_order(scraper):
    rng = random.Random(11)
    profile = factory.make_profile(rng)
    out = []
    for i in range(60):
        scraper._extract_post_data(factory.make_story(i, rng, profile), out)
    assert len(out) == 60
    for record in out:
        keys = list(record)
        assert keys[:27] == RECORD_KEYS
        assert keys[27:] == [k for k in OPTIONAL_KEYS if k in keys[27:]]
        assert record["url"] == record["permalink_url"]
        assert record["post_id"] == record["shortcode"]
        assert record["user_url"] == record["page_url"]
        assert record["user_username_raw"] == record["page_name"] == record["author_name"]
        assert record["date_posted"] == record["created_time"]
        assert record["is_page"] is True
    assert {r["post_type"] for r in out} >= {"Post", "Video", "Reel"}


def test_record_values_from_a_full_story(scraper):
    node = story(text="Summer #Fun and #fun", post_id="987",
                 permalink_url="https://www.facebook.com/riverside/posts/pfbid0abc",
                 feedback={"owning_profile": {"id": "42", "name": "Riverside", "username": "riverside",
                                              "subscribers": {"count": 1200}, "category_name": "Bakery",
                                              "bio": "Fresh bread", "profile_picture": {"uri": "https://p/1.jpg"},
                                              "cover_photo": {"photo": {"image": {"uri": "https://p/2.jpg"}}},
                                              "website": "https://riverside.example", "contact_email": "a@b.example",
                                              "creation_time": 1_500_000_000}})
    node["comet_sections"]["timestamp"] = {"story": {"creation_time": 1_717_243_200}}
    with_ufi(node, {"reaction_count": {"count": 57}, "share_count": {"count": 4},
                    "comments_count_summary_renderer": {"feedback": {"comment_rendering_instance": {
                        "comments": {"total_count": 9}}}}})
    before = datetime.now(timezone.utc).replace(microsecond=0)
    record = record_of(scraper, node)
    after = datetime.now(timezone.utc)
    expected = {
        "url": "https://www.facebook.com/riverside/posts/pfbid0abc",
        "post_id": "987",
        "user_url": BASE_URL + "riverside",
        "user_username_raw": "Riverside",
        "content": "Summer #Fun and #fun",
        "date_posted": "2024-06-01T12:00:00Z",
        "num_comments": 9,
        "num_shares": 4,
        "num_likes_type": {"type": "Like", "num": 57},
        "likes": 57,
        "count_reactions_type": [{"type": "Count", "reaction_count": 57}],
        "hashtags": ["fun", "fun"],
        "post_type": "Post",
        "is_sponsored": False,
        "attachments": [],
        "media_urls": [],
        "page_name": "Riverside",
        "profile_id": "42",
        "page_url": BASE_URL + "riverside",
        "profile_handle": "riverside",
        "page_is_verified": False,
        "shortcode": "987",
        "is_page": True,
        "timestamp": record["timestamp"],
        "permalink_url": "https://www.facebook.com/riverside/posts/pfbid0abc",
        "created_time": "2024-06-01T12:00:00Z",
        "author_name": "Riverside",
        "page_followers": 1200,
        "page_category": "Bakery",
        "page_intro": "Fresh bread",
        "page_logo": "https://p/1.jpg",
        "avatar_image_url": "https://p/1.jpg",
        "header_image": "https://p/2.jpg",
        "page_external_website": "https://riverside.example",
        "page_email": "a@b.example",
        "page_creation_time": utc_text(1_500_000_000, "%Y-%m-%dT%H:%M:%S.%fZ"),
    }
    assert record == expected
    assert list(record) == list(expected)
    stamp = datetime.strptime(record["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    assert before <= stamp <= after


# --------------------------------------------------------------------------- gate


def test_story_without_text_or_id_gives_nothing_and_asks_no_late_reader(gw):
    calls = []
    scraper = Recorder.subclass(gw, calls)("e", "p")
    out = []
    scraper._extract_post_data({}, out)
    assert out == []
    assert [c[0] for c in calls] == ["_extract_text_from_comet_sections", "_get_ufi_feedback"] + [
        "_extract_number"] * 5


@pytest.mark.parametrize("node, content, post_id", [
    ({"id": "77"}, None, "77"),
    (story(text="Just words", post_id=None), "Just words", None),
    (story(post_id="", id="88"), "Hello #World", "88"),
    (story(post_id=0, id=None), "Hello #World", None),
    (story(post_id="5", id="6"), "Hello #World", "5"),
    (story(text="", post_id="9"), None, "9"),  # an empty message deep down is passed over
])
def test_identity_and_text(scraper, node, content, post_id):
    record = record_of(scraper, node)
    assert record["content"] == content
    assert record["post_id"] == record["shortcode"] == post_id
    if not content:
        assert record["hashtags"] == []


@pytest.mark.parametrize("node", [
    None, [], "story", 5, story(text=None, post_id=""),
    story(feedback=None),                        # "owning_profile" in None raises
    story(feedback={"owning_profile": None}),    # None.get("name") raises
    story(text=42),                              # the hashtag search cannot read a number
    with_ufi(story(), None),                     # the UFI mapping is null
    with_ufi(story(), {"reaction_count": 5, "comments_count_summary_renderer": None}),
])
def test_stories_that_give_no_record(scraper, node):
    out = ["kept"]
    scraper._extract_post_data(node, out)
    assert out == ["kept"]


def test_author_name_from_the_owning_profile(scraper):
    assert record_of(scraper, story(feedback={"owning_profile": {"name": "Ana"}}))["author_name"] == "Ana"
    assert record_of(scraper, story(feedback={"owning_profile": {}}))["author_name"] is None
    assert record_of(scraper, story(feedback={"other": 1}))["author_name"] is None
    assert record_of(scraper, story(feedback=[]))["author_name"] is None


# --------------------------------------------------------------------------- counts


@pytest.mark.parametrize("reaction_count, num, likes", [
    ({"count": 0}, 0, 0),
    (None, 0, None),
    ("missing", 0, None),
    ({"count": 7}, 7, 7),
    (12, 12, 12),
    ({"count": 2.5}, 2.5, 2.5),
    ({"other": 3}, 0, None),
])
def test_likes(scraper, reaction_count, num, likes):
    ufi = {} if reaction_count == "missing" else {"reaction_count": reaction_count}
    record = record_of(scraper, with_ufi(story(), ufi))
    assert record["num_likes_type"] == {"type": "Like", "num": num}
    assert list(record["num_likes_type"]) == ["type", "num"]
    assert record["likes"] == likes and type(record["likes"]) is type(likes)


def test_likes_type_is_a_new_mapping_each_time(scraper):
    out = []
    node = story()
    scraper._extract_post_data(node, out)
    scraper._extract_post_data(node, out)
    assert out[0]["num_likes_type"] is not out[1]["num_likes_type"]


@pytest.mark.parametrize("renderer, expected", [
    ({"feedback": {"total_comment_count": 12}}, 12),
    ({"feedback": {"comment_rendering_instance": {"comments": {"total_count": 0}}, "total_comment_count": 12}}, 0),
    ({"feedback": {"comment_rendering_instance": {"comments": {"total_count": 5}}}, "count": 8}, 5),
    ({"count": 8}, 8),
    ({"feedback": {"total_comment_count": None}, "count": {"count": 3}}, 3),
    ({"feedback": {"comment_rendering_instance": {"comments": {"total_count": "many"}}}}, None),
    ({}, None),
    ("missing", None),
])
def test_comments_fall_back_only_on_none(scraper, renderer, expected):
    ufi = {} if renderer == "missing" else {"comments_count_summary_renderer": renderer}
    assert record_of(scraper, with_ufi(story(), ufi))["num_comments"] == expected


@pytest.mark.parametrize("share_count, expected", [({"count": 3}, 3), (None, None), (0, 0), ({"value": 2}, 2)])
def test_shares(scraper, share_count, expected):
    assert record_of(scraper, with_ufi(story(), {"share_count": share_count}))["num_shares"] == expected


# --------------------------------------------------------------------------- times


def nested_time(value):
    node = story()
    node["comet_sections"]["timestamp"] = {"story": {"creation_time": value}}
    return node


@pytest.mark.parametrize("node, expected", [
    (nested_time(1_717_243_200), "2024-06-01T12:00:00Z"),
    (nested_time(1_717_243_200.999), "2024-06-01T12:00:00Z"),
    (nested_time(0.0000005), "1970-01-01T00:00:00Z"),  # truthy; rounds half to even
    (nested_time(-1), "1969-12-31T23:59:59Z"),
    (nested_time(True), "1970-01-01T00:00:01Z"),
    (nested_time(0) | {"creation_time": 1_000_000_000}, "2001-09-09T01:46:40Z"),
    (story(creation_time=1_000_000_000), "2001-09-09T01:46:40Z"),
    (story(), None),
    (story(creation_time=0), 0),
    (story(creation_time=""), ""),
    (nested_time("1717243200"), None),
    (nested_time(1e20), None),
    (nested_time(float("nan")), None),
    (nested_time(float("inf")), None),
    (nested_time(-62135596801), None),  # year 0
    (nested_time(253402300800), None),  # year 10000
    (nested_time([1]), None),
    (story(comet_sections={"message": "x", "timestamp": None}, creation_time=5), "1970-01-01T00:00:05Z"),
    (story(comet_sections={"message": "x", "timestamp": {"story": []}}, creation_time=6), "1970-01-01T00:00:06Z"),
])
def test_creation_time_is_utc(scraper, node, expected):
    record = record_of(scraper, node)
    assert record["date_posted"] == record["created_time"]
    assert record["date_posted"] == expected and type(record["date_posted"]) is type(expected)


@pytest.mark.parametrize("seconds", [
    0.5e-6, 1.5e-6, 2.5e-6, -0.5e-6, -1e-7, 1717243200.9999995, 1717243200.0000005, -30610224000.25,
    -30610224001, -30610224000, 253402300799, 253402300799.5, 951782400, 4107542399, 86399.5,
])
def test_creation_time_matches_the_interpreter(scraper, seconds):
    record = record_of(scraper, nested_time(seconds))
    assert record["created_time"] == utc_text(seconds)


def test_creation_time_matches_the_interpreter_on_random_values(scraper):
    rng = random.Random(5)
    out = []
    values = []
    for _ in range(2000):
        value = rng.choice([rng.randrange(-30610224100, 253402300800), rng.uniform(-4e10, 2.5e11),
                            rng.randrange(0, 2 * 10**9) + rng.randrange(0, 2_000_000) / 2_000_000])
        values.append(value)
        scraper._extract_post_data(nested_time(value), out)
    assert [r["created_time"] for r in out] == [utc_text(v) for v in values]


def test_timestamp_is_the_build_time_in_utc(scraper):
    out = []
    before = datetime.now(timezone.utc)
    scraper._extract_post_data(story(), out)
    time.sleep(0.002)
    scraper._extract_post_data(story(), out)
    after = datetime.now(timezone.utc)
    stamps = [r["timestamp"] for r in out]
    assert stamps[0] != stamps[1]
    for text in stamps:
        assert len(text) == 27 and text.endswith("Z")
        moment = datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
        assert before <= moment <= after


class FakeDatetime:
    """Stands in for the module-level datetime: every time text it makes is fixed."""
    calls = []

    class Moment:
        def __init__(self, label):
            self.label = label

        def strftime(self, fmt):
            return f"{self.label}|{fmt}"

    @classmethod
    def fromtimestamp(cls, value, tz=None):
        cls.calls.append(("fromtimestamp", value, tz))
        return cls.Moment("from")

    @classmethod
    def now(cls, tz=None):
        cls.calls.append(("now", tz))
        return cls.Moment("now")


def test_a_replaced_datetime_is_used(gw, scraper, monkeypatch):
    FakeDatetime.calls = []
    monkeypatch.setattr(gw, "datetime", FakeDatetime)
    record = record_of(scraper, nested_time(1_717_243_200))
    assert record["created_time"] == "from|%Y-%m-%dT%H:%M:%SZ"
    assert record["timestamp"] == "now|%Y-%m-%dT%H:%M:%S.%fZ"
    assert FakeDatetime.calls == [("fromtimestamp", 1_717_243_200, timezone.utc), ("now", timezone.utc)]


def test_a_datetime_that_fails_loses_only_the_creation_time(gw, scraper, monkeypatch):
    class Failing(FakeDatetime):
        @classmethod
        def fromtimestamp(cls, value, tz=None):
            raise RuntimeError("no clock")  # only costs the creation time

    monkeypatch.setattr(gw, "datetime", Failing)
    record = record_of(scraper, nested_time(1_717_243_200))
    assert record["created_time"] is None and record["date_posted"] is None


def test_datetime_removed_from_the_module_drops_the_story(gw, scraper):
    namespace = vars(gw)
    saved = dict(namespace)
    del namespace["datetime"]
    try:
        assert record_of(scraper, story()) is None  # the build time cannot be rendered
    finally:
        # Every name back in its place: the namespace's order is part of the module.
        namespace.clear()
        namespace.update(saved)


# --------------------------------------------------------------------------- pictures


def photo(uri=None, key="photo_image", **media):
    if uri is not None:
        media[key] = {"uri": uri}
    return {"styles": {"attachment": {"media": media}}}


def album(*uris, own=None, key="image"):
    attachment = {"all_subattachments": {"nodes": [{"media": {key: {"uri": u}}} for u in uris]}}
    if own:
        attachment["media"] = {"photo_image": {"uri": own}}
    return {"styles": {"attachment": attachment}}


@pytest.mark.parametrize("attachments, urls", [
    ([album("a", "b", "c", own="own")], ["a", "b", "c"]),
    ([photo("x"), photo("x")], ["x", "x"]),
    ([{"styles": {"attachment": {"all_subattachments": {"nodes": [
        {"media": {"image": {"uri": "img"}, "photo_image": {"uri": "ph"}}}]}}}}], ["img"]),
    ([photo(image={"uri": "img"}, photo_image={"uri": "ph"})], ["ph"]),
    ([photo(viewer_image={"uri": "v"})], ["v"]),
    ([photo(image={"uri": ""}, viewer_image={"uri": "v"})], ["v"]),
    ([photo(photo_image={"uri": "ph"}, image=None)], ["ph"]),
    ([album(own="own")], ["own"]),  # an empty node list reads the own media
    ([photo()], []),
    ([], []),
    # a null or non-mapping picture field costs only itself
    (None, []),
    ([None, photo("after")], ["after"]),
    ([[], "text", 3, photo("after")], ["after"]),
    ([{"styles": None}, photo("after")], ["after"]),
    ([{"styles": {"attachment": None}}, photo("after")], ["after"]),
    ([{"styles": {"attachment": {"all_subattachments": None, "media": {"image": {"uri": "m"}}}}}], ["m"]),
    ([{"styles": {"attachment": {"all_subattachments": {"nodes": None}, "media": {"image": {"uri": "m"}}}}}],
     ["m"]),
    ([{"styles": {"attachment": {"all_subattachments": {"nodes": [None, "x", {"media": None},
                                                                  {"media": {"image": None, "photo_image": {"uri": "p"}}},
                                                                  {"media": {"image": {"uri": "q"}}}]}}}}],
     ["p", "q"]),
    ([{"styles": {"attachment": {"media": None}}}, photo("after")], ["after"]),
    ([photo(image=None, photo_image=None, viewer_image={"uri": "v"})], ["v"]),
    ([photo(photo_image="text", image=[1], viewer_image=5)], []),
])
def test_media_urls(scraper, attachments, urls):
    record = record_of(scraper, story(attachments=attachments))
    assert record is not None
    assert record["media_urls"] == urls


def test_a_null_attachment_list_reads_as_empty(scraper):
    record = record_of(scraper, story(attachments=None))
    assert (record["attachments"], record["media_urls"], record["post_type"]) == ([], [], "Post")


def test_attachments_reach_the_media_readers_as_found(gw):
    calls = []
    scraper = Recorder.subclass(gw, calls)("e", "p")
    attachments = [photo("x")]
    node = story(attachments=attachments)
    record_of(scraper, node)
    seen = {name: args for name, args, _ in calls}
    assert seen["_determine_post_type"][0] is node and seen["_determine_post_type"][1] is attachments
    assert seen["_extract_video_data"][0] is attachments
    assert seen["_format_attachments"][0] is attachments


def test_a_mapping_by_isinstance_is_read_as_one(scraper):
    from story_parts import Claiming

    node = story(attachments=[
        Claiming(styles=Claiming(attachment=Claiming(media=Claiming(photo_image=Claiming(uri="single"))))),
        {"styles": {"attachment": {"all_subattachments": {"nodes": [Claiming(media={"image": {"uri": "node"}})]}}}},
    ], comet_sections={"message": {"text": "t"}, "timestamp": Claiming(story=Claiming(creation_time=5))})
    record = record_of(scraper, node)
    assert record["media_urls"] == ["single", "node"]
    assert record["created_time"] == "1970-01-01T00:00:05Z"


@pytest.mark.parametrize("attachments", [5, 2.5, True])
def test_attachments_that_cannot_be_walked_drop_the_story(scraper, attachments):
    assert record_of(scraper, story(attachments=attachments)) is None


# --------------------------------------------------------------------------- page and video


def test_empty_page_information(scraper):
    record = record_of(scraper, story())
    assert record["user_url"] == record["page_url"] == BASE_URL
    assert record["profile_id"] is None
    assert record["profile_handle"] == ""
    assert record["page_is_verified"] is False
    assert list(record) == RECORD_KEYS


class PageInfoScraper:
    """A scraper subclass whose page information and video data are given."""

    @staticmethod
    def make(gw, page_info=None, video_data=None):
        class Scraper(gw.FacebookScraper):
            def _extract_page_info(self, post):
                return page_info if page_info is not None else {}

            def _extract_video_data(self, attachments):
                return video_data if video_data is not None else {"view_count": 0}
        return Scraper("e", "p")


@pytest.mark.parametrize("page_info, present", [
    ({"followers": 0}, {"page_followers": 0}),
    ({"followers": None}, {}),
    ({"followers": "many"}, {"page_followers": "many"}),
    ({"profile_picture": "pic"}, {"page_logo": "pic", "avatar_image_url": "pic"}),
    ({"category": "", "intro": 0, "cover_photo": None, "website": [], "email": {}, "creation_time": ""}, {}),
    ({"creation_time": "t", "email": "e", "website": "w", "cover_photo": "c", "profile_picture": "p",
      "intro": "i", "category": "k", "followers": 3},
     {"page_followers": 3, "page_category": "k", "page_intro": "i", "page_logo": "p", "avatar_image_url": "p",
      "header_image": "c", "page_external_website": "w", "page_email": "e", "page_creation_time": "t"}),
])
def test_optional_page_keys(gw, page_info, present):
    record = record_of(PageInfoScraper.make(gw, page_info), story())
    assert list(record)[:27] == RECORD_KEYS
    assert {k: record[k] for k in list(record)[27:]} == present
    assert list(record)[27:] == list(present)


@pytest.mark.parametrize("view_count, present", [(0, False), (150, True), (None, False), (-3, False), (0.5, True)])
def test_video_view_count(gw, view_count, present):
    record = record_of(PageInfoScraper.make(gw, {"followers": 1}, {"view_count": view_count}), story())
    keys = list(record)
    assert ("video_view_count" in record) == present
    if present:
        assert keys[27:] == ["video_view_count", "page_followers"]
        assert record["video_view_count"] == view_count


def test_view_count_text_drops_the_story(gw):
    assert record_of(PageInfoScraper.make(gw, {}, {"view_count": "150"}), story()) is None


@pytest.mark.parametrize("page_info, address, handle", [
    ({"profile_handle": "riverside"}, BASE_URL + "riverside", "riverside"),
    ({"profile_handle": ""}, BASE_URL, ""),
    ({"profile_handle": None}, BASE_URL, None),
    ({"profile_handle": 12345}, BASE_URL + "12345", 12345),
    ({"profile_handle": "Zürich東京"}, BASE_URL + "Zürich東京", "Zürich東京"),
    ({"is_verified": None, "profile_id": 7}, BASE_URL, ""),
])
def test_profile_address(gw, page_info, address, handle):
    record = record_of(PageInfoScraper.make(gw, page_info), story())
    assert record["user_url"] == record["page_url"] == address
    assert record["profile_handle"] == handle
    assert record["page_is_verified"] == page_info.get("is_verified", False)
    assert record["profile_id"] == page_info.get("profile_id")


def test_page_url_is_built_afresh_after_the_attachments(gw):
    class Renaming(gw.FacebookScraper):
        def _extract_page_info(self, post):
            self.page_info = {"profile_handle": "before"}
            return self.page_info

        def _format_attachments(self, attachments, video_data):
            self.page_info["profile_handle"] = "after"
            return []

    record = record_of(Renaming("e", "p"), story())
    assert (record["user_url"], record["page_url"]) == (BASE_URL + "before", BASE_URL + "after")
    assert record["profile_handle"] == "after"


def test_video_data_handed_to_an_override_is_what_the_record_reads_after_it(gw):
    class Counting(gw.FacebookScraper):
        def _format_attachments(self, attachments, video_data):
            video_data["view_count"] = 5
            return []

    video = {"styles": {"attachment": {"media": {"__typename": "Video", "view_count": 2}}}}
    record = record_of(Counting("e", "p"), story(attachments=[video]))
    assert record["video_view_count"] == 5


def test_attachments_changed_by_an_override_reach_the_later_readers(gw):
    """An override run between the readers may change the story: the media
    readers after it read the attachments as they are then."""
    video = {"styles": {"attachment": {"url": "/reel/1", "media": {"__typename": "Video", "id": "v"}}}}

    class Adding(gw.FacebookScraper):
        def _extract_hashtags(self, text):
            self.node["attachments"].append(video)
            return []

    scraper = Adding("e", "p")
    scraper.node = story(attachments=[photo("x")])
    record = record_of(scraper, scraper.node)
    assert record["media_urls"] == ["x"]  # read before the override ran
    assert record["post_type"] == "Reel"
    assert [a["type"] for a in record["attachments"]] == ["Photo", "Video"]


def test_a_reader_replaced_during_a_story_is_called_from_then_on(gw):
    """_extract_number answers the likes before the override runs and the
    followers after it: the instance's own function must answer those."""
    class Replacing(gw.FacebookScraper):
        def _extract_hashtags(self, text):
            self._extract_number = lambda value: 7
            return []

    node = story(feedback={"owning_profile": {"id": "1", "subscribers": {"count": 40}}},
                 **with_ufi({}, {"reaction_count": {"count": 3}}))
    record = record_of(Replacing("e", "p"), node)
    assert (record["likes"], record["page_followers"]) == (3, 7)


# --------------------------------------------------------------------------- calls and guard


def test_readers_are_called_through_the_instance_in_order(gw):
    calls = []
    scraper = Recorder.subclass(gw, calls)("e", "p")
    node = factory.make_story(3, random.Random(4))
    record_of(scraper, node)
    names = [c[0] for c in calls]
    assert names[:2] == ["_extract_text_from_comet_sections", "_get_ufi_feedback"]
    late = names[names.index("_extract_reactions_breakdown"):]
    assert late == ["_extract_reactions_breakdown", "_extract_hashtags", "_determine_post_type",
                    "_extract_video_data", "_extract_page_info", "_check_if_sponsored", "_format_attachments"]
    assert 3 <= names.count("_extract_number") <= 5
    assert all(kwargs == {} for _, _, kwargs in calls)
    assert calls[0][1][0] is node["comet_sections"]
    assert calls[1][1][0] is node


def test_an_exception_in_a_reader_drops_the_whole_record(gw):
    class Failing(gw.FacebookScraper):
        def _format_attachments(self, attachments, video_data):
            raise LookupError("late failure")

    out = []
    Failing("e", "p")._extract_post_data(story(), out)
    assert out == []


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupts_propagate(gw, error):
    class Interrupted(gw.FacebookScraper):
        def _check_if_sponsored(self, post):
            raise error()

    out = []
    with pytest.raises(error):
        Interrupted("e", "p")._extract_post_data(story(), out)
    assert out == []


def test_the_same_story_twice_gives_two_equal_records(scraper):
    node = factory.make_story(0, random.Random(8))
    pristine = copy.deepcopy(node)
    out = []
    scraper._extract_post_data(node, out)
    scraper._extract_post_data(node, out)
    assert node == pristine  # read in place, never changed
    first, second = ({k: v for k, v in r.items() if k != "timestamp"} for r in out)
    assert first == second


def test_records_go_through_the_lists_append(scraper):
    class Collected(list):
        def append(self, item):
            super().append(("seen", item["post_id"]))

    out = Collected()
    scraper._extract_post_data(story(post_id="3"), out)
    assert out == [("seen", "3")]


def test_keyword_arguments(scraper):
    out = []
    assert scraper._extract_post_data(organized_posts=out, post=story()) is None
    assert len(out) == 1
