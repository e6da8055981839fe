"""Realistic GraphQL captures of a page timeline, built deterministically from a seed.

Used by the tests, the local test site and the benchmarks (which put this
folder on sys.path). A capture is a list of response entries as the capture
step builds them: {"url", "request_id", "responses": [documents], "timestamp"}.
Each story node carries every key the post readers look at, at the depth the
site sends it, wrapped in the noise the site sends along with it (tracking
strings, long ids, encrypted tokens, type markers), so that documents have a
realistic size and shape.

    make_story(i, rng)            one story node (a dict)
    timeline_document(stories)    a timeline page document holding the stories
    stream_document(story, i)     a streamed segment document holding one story
    make_capture(n_stories, seed) a list of response entries
    capture_lines(capture)        the body text of each entry, one document per line
    document_lines(capture)       every document of the capture as one JSON line
"""
from __future__ import annotations

import base64
import json
import random
import string

GRAPHQL_URL = "https://www.facebook.com/api/graphql/"
STREAM_LABEL = "ProfileCometTimelineFeed_user$stream$ProfileCometTimelineFeed_user_timeline_list_feed_units"
DEFER_LABEL = "ProfileCometTimelineFeed_user$defer$ProfileCometTimelineFeed_user_timeline_list_feed_units$page_info"
VERIFIED_BADGE = "CometFeedUserVerifiedBadgeStrategy"
SPONSORED_CONTENT = "CometFeedStorySponsoredStrategy"
BASE_TIME = 1_717_243_200  # 2024-06-01T12:00:00Z

_B64 = string.ascii_letters + string.digits + "-_"

WORDS = [
    "community", "market", "weekend", "launch", "thank", "you", "everyone", "who", "joined", "today",
    "new", "menu", "opening", "hours", "season", "photos", "from", "our", "team", "event", "city",
    "river", "festival", "coffee", "morning", "update", "volunteers", "project", "school", "garden",
    "Café", "déjà", "vu", "naïve", "Zürich", "São", "Paulo", "Kraków", "straße", "mañana",
    "東京", "ありがとう", "спасибо", "مرحبا", "שלום", "🎉", "☕", "🚀", "❤️", "👍",
]
HASHTAGS = ["Team", "team", "Summer2024", "snake_case", "Ünïcode", "LocalNews", "café", "新年", "GoGreen", "2024"]
REACTIONS = [("Like", "1635855486666999"), ("Love", "1678524932434102"), ("Haha", "115940658764963"),
             ("Wow", "478547315650144"), ("Care", "613557422527858"), ("Sad", "908563459236466"),
             ("Angry", "444813342392137")]
CATEGORIES = ["Restaurant", "Community organisation", "Musician/band", "News & media website",
              "Local business", "Sports team", "Public figure"]


# --------------------------------------------------------------------------- noise


def _token(rng: random.Random, n: int) -> str:
    return "".join(rng.choice(_B64) for _ in range(n))


def _digits(rng: random.Random, n: int) -> str:
    return str(rng.randrange(1, 10)) + "".join(rng.choice(string.digits) for _ in range(n - 1))


def _cdn_uri(rng: random.Random, kind: str = "t39.30808-6") -> str:
    return (
        f"https://scontent.xx.fbcdn.net/v/{kind}/{_digits(rng, 9)}_{_digits(rng, 16)}_n.jpg"
        f"?_nc_ohc={_token(rng, 12)}&oh=00_{_token(rng, 16)}&oe={rng.randrange(0x66000000, 0x67000000):X}"
    )


def _video_uri(rng: random.Random, quality: str) -> str:
    return (
        f"https://video-{rng.choice(['ams', 'fra', 'lhr'])}1-1.xx.fbcdn.net/o1/v/t2/f2/m69/"
        f"{_token(rng, 24)}.mp4?strext=1&_nc_cat={rng.randrange(1, 111)}&_nc_sid={_token(rng, 6)}"
        f"&bitrate={rng.randrange(300_000, 3_000_000)}&tag={quality}"
        f"&oh=00_{_token(rng, 28)}&oe={rng.randrange(0x66000000, 0x67000000):X}"
    )


def _tracking(rng: random.Random, post_id: str, profile_id: str) -> str:
    return json.dumps({
        "qid": "-" + _digits(rng, 19), "mf_story_key": _digits(rng, 19), "top_level_post_id": post_id,
        "actrs": profile_id,
    }, separators=(",", ":"))


def _story_id(profile_id: str, post_id: str) -> str:
    return base64.b64encode(f"S:_I{profile_id}:{post_id}:{post_id}".encode()).decode().rstrip("=")


def _text(rng: random.Random, n_words: int, hashtags: int) -> str:
    words = [rng.choice(WORDS) for _ in range(n_words)]
    for _ in range(hashtags):
        words.insert(rng.randrange(len(words) + 1), "#" + rng.choice(HASHTAGS))
    text = " ".join(words)
    if rng.random() < 0.3:
        text += "\n\n" + " ".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 15)))
    return text[0].upper() + text[1:] + rng.choice([".", "!", " 🎉", "", "?"])


def _ranges(rng: random.Random, text: str) -> list:
    ranges = []
    for pos in range(len(text)):
        if text[pos] == "#" and rng.random() < 0.8:
            end = pos + 1
            while end < len(text) and (text[end].isalnum() or text[end] == "_"):
                end += 1
            ranges.append({"entity": {"__typename": "Hashtag", "id": _digits(rng, 15)},
                           "length": end - pos, "offset": pos})
    return ranges


# --------------------------------------------------------------------------- profile


def make_profile(rng: random.Random, verified: bool | None = None) -> dict:
    """The owning profile of a page: identity, pictures, links and counts."""
    profile_id = "1000" + _digits(rng, 11)
    name = rng.choice(["Riverside Bakery", "Café Zürich", "Kraków Jazz Club", "Tarn Valley News",
                       "São Paulo Runners", "東京ラーメン", "Northside Community Garden"])
    handle = name.lower().replace(" ", "").encode("ascii", "ignore").decode() or "page" + profile_id[-5:]
    verified = rng.random() < 0.4 if verified is None else verified
    profile = {
        "__typename": "Page",
        "__isActor": "Page",
        "__isProfile": "Page",
        "id": profile_id,
        "name": name,
        "short_name": name.split()[0],
        "is_verified": verified,
        "is_additional_profile_plus": False,
        "profile_picture": {"uri": _cdn_uri(rng, "t39.30808-1")},
        "cover_photo": {"photo": {"id": _digits(rng, 16), "image": {"uri": _cdn_uri(rng)}}},
        "subscribers": {"count": rng.randrange(0, 2_000_000)},
        "category_name": rng.choice(CATEGORIES),
        "website": rng.choice([None, "", "https://" + handle + ".example.com/"]),
        "contact_email": rng.choice([None, handle + "@example.com"]),
        "creation_time": rng.choice([None, 0, BASE_TIME - rng.randrange(10**7, 4 * 10**8)]),
    }
    if rng.random() < 0.8:
        profile["username"] = handle
        profile["url"] = "https://www.facebook.com/" + handle
    else:
        profile["url"] = rng.choice(["https://www.facebook.com/profile.php?id=" + profile_id,
                                     "https://www.facebook.com/pages/" + handle,
                                     "https://www.facebook.com/" + handle + "/"])
    if rng.random() < 0.6:
        profile["bio"] = _text(rng, rng.randrange(3, 7), 0)
    else:
        profile["bio"] = ""
        profile["introduction"] = rng.choice([None, _text(rng, rng.randrange(3, 10), 1)])
    return profile


# --------------------------------------------------------------------------- attachments


def _photo_media(rng: random.Random, caption_words: int = 8) -> dict:
    uri = _cdn_uri(rng)
    width, height = rng.choice([(960, 720), (1080, 1350), (2048, 1536), (720, 960)])
    media = {
        "__typename": "Photo",
        "__isMedia": "Photo",
        "__isNode": "Photo",
        "id": _digits(rng, 16),
        "accessibility_caption": "May be an image of " + " ".join(rng.choice(WORDS) for _ in range(caption_words // 2)),
        "is_playable": False,
    }
    style = rng.random()
    if style < 0.6:
        media["photo_image"] = {"uri": uri, "height": height, "width": width}
        media["image"] = {"uri": uri, "height": height, "width": width}
    elif style < 0.8:
        media["photo_image"] = {"uri": uri, "height": height, "width": width}
    elif style < 0.9:
        media["image"] = {"uri": uri, "height": height, "width": width}
    else:
        media["viewer_image"] = {"uri": uri, "height": height, "width": width}
    media["photo_cix_screen"] = None
    media["copyright_banner_info"] = None
    return media


def _style_list(kind: str) -> list:
    return {"photo": ["photo", "fallback"], "album": ["album", "fallback"],
            "video": ["video_autoplay", "video_inline", "fallback"],
            "reel": ["fb_shorts_story", "video_autoplay", "fallback"]}[kind]


def _attachment(rng: random.Random, kind: str, target: dict) -> dict:
    if kind == "photo":
        attachment = {"media": _photo_media(rng), "url": target["url"], "title_with_entities": {"text": ""}}
        renderer = "StoryAttachmentPhotoStyleRenderer"
    elif kind == "album":
        count = rng.randrange(2, 7)
        nodes = []
        for _ in range(count):
            node = {"__typename": "Photo" if rng.random() < 0.95 else "Video", "id": _digits(rng, 16),
                    "media": _photo_media(rng, 4), "url": "https://www.facebook.com/photo/?fbid=" + _digits(rng, 16)}
            nodes.append(node)
        attachment = {"all_subattachments": {"count": count, "nodes": nodes},
                      "media": _photo_media(rng, 3) if rng.random() < 0.3 else None,
                      "url": target["url"]}
        if attachment["media"] is None:
            del attachment["media"]
        renderer = "StoryAttachmentAlbumStyleRenderer"
    else:
        reel = kind == "reel"
        video_id = _digits(rng, 16)
        duration = rng.choice([rng.uniform(3, 59), rng.uniform(60, 3599), rng.uniform(3600, 7200),
                               rng.randrange(5, 300)])
        url = (f"https://www.facebook.com/reel/{video_id}/" if reel
               else rng.choice([f"https://www.facebook.com/watch/?v={video_id}",
                                f"https://www.facebook.com/{target['handle']}/videos/{video_id}/"]))
        progressive = [{"progressive_url": _video_uri(rng, "sd"), "failure_reason": None,
                        "metadata": {"quality": "SD"}},
                       {"progressive_url": _video_uri(rng, "hd"), "failure_reason": None,
                        "metadata": {"quality": "HD"}}]
        media = {
            "__typename": "Video",
            "__isMedia": "Video",
            "__isNode": "Video",
            "id": video_id,
            "view_count": rng.choice([rng.randrange(0, 5_000_000), {"count": rng.randrange(0, 90_000)}]),
            "playable_duration": duration if rng.random() < 0.7 else None,
            "playable_duration_in_ms": int(duration * 1000),
            "length_in_second": int(duration),
            "is_live_streaming": False,
            "width": 1080 if reel else 1280,
            "height": 1920 if reel else 720,
            "image": {"uri": _cdn_uri(rng, "t15.5256-10"), "width": 540, "height": 960},
            "videoDeliveryResponseFragment": {"videoDeliveryResponseResult": {
                "progressive_urls": progressive if rng.random() < 0.85 else [],
            }},
            "playable_url": progressive[0]["progressive_url"] if rng.random() < 0.5 else None,
            "browser_native_hd_url": progressive[1]["progressive_url"],
            "browser_native_sd_url": progressive[0]["progressive_url"],
            "videoDeliveryLegacyFields": {"progressive_url": progressive[0]["progressive_url"],
                                          "id": video_id},
            "owner": {"__typename": "Page", "id": target["profile_id"]},
            "captions_url": None,
        }
        attachment = {"media": media, "url": url}
        renderer = "StoryAttachmentFbShortsStyleRenderer" if reel else "StoryAttachmentVideoStyleRenderer"
    return {
        "styles": {"__typename": renderer, "is_prod_eligible": True, "attachment": attachment},
        "style_list": _style_list(kind),
        "deduplication_key": _token(rng, 16),
        "target": {"__typename": "Story" if kind != "photo" else "Photo", "id": _digits(rng, 16)},
        "throwbackStyles": None,
    }


# --------------------------------------------------------------------------- feedback


def _ufi_feedback(rng: random.Random, post_id: str) -> dict:
    total = rng.choice([0, rng.randrange(1, 40), rng.randrange(40, 5000), rng.randrange(5000, 200_000)])
    edges = []
    left = total
    for name, reaction_id in REACTIONS[: rng.randrange(1, 5) if total else 0]:
        count = left if name == "Angry" else rng.randrange(0, left + 1) if left else 0
        left -= count
        if count or rng.random() < 0.2:
            edges.append({"reaction_count": count,
                          "node": {"id": reaction_id, "localized_name": name}})
    comments = rng.choice([0, rng.randrange(1, 30), rng.randrange(30, 3000)])
    comment_shape = rng.random()
    comments_renderer = {"feedback": {}}
    if comment_shape < 0.8:
        comments_renderer["feedback"]["comment_rendering_instance"] = {"comments": {"total_count": comments}}
    elif comment_shape < 0.9:
        comments_renderer["feedback"]["total_comment_count"] = comments
    else:
        comments_renderer["count"] = comments
    feedback = {
        "__typename": "Feedback",
        "id": _token(rng, 24),
        "top_reactions": {"edges": edges},
        "reaction_count": rng.choice([{"count": total}, {"count": total}, {"count": total}, total]),
        "share_count": {"count": rng.randrange(0, 500)} if rng.random() < 0.9 else None,
        "comments_count_summary_renderer": comments_renderer,
        "url": "https://www.facebook.com/" + post_id,

    }
    return feedback


def _ufi_path(feedback: dict, rng: random.Random) -> dict:
    """comet_sections → feedback: the nine-step path to the UFI feedback mapping."""
    return {
        "story": {
            "__typename": "Story",
            "story_ufi_container": {
                "story": {
                    "feedback_context": {
                        "feedback_target_with_context": {
                            "comet_ufi_summary_and_actions_renderer": {
                                "__typename": "CometUFISummaryAndActionsRenderer",
                                "feedback": feedback,
                            },
                            "__typename": "Feedback",
                            "id": feedback["id"],
                        },
                        "interesting_top_level_comments": [],
                    },
                    "id": _token(rng, 16),
                },
                "__typename": "CometFeedStoryUFIContainerStrategy",
            },
            "id": _token(rng, 16),
        },
        "__typename": "CometFeedUFIContainer_feedback$normalization.graphql",
        "__module_component_CometFeedStoryFeedbackSection_feedback": {"__dr": "CometFeedUFIContainer.react"},
    }


# --------------------------------------------------------------------------- story


def make_story(i: int, rng: random.Random, profile: dict | None = None) -> dict:
    """One story node of a page timeline, the i-th of its capture (newest first)."""
    profile = profile if profile is not None else make_profile(rng)
    profile_id = profile["id"]
    handle = profile.get("username") or profile["url"].rstrip("/").split("/")[-1]
    post_id = _digits(rng, 16)
    story_id = _story_id(profile_id, post_id)
    permalink = f"https://www.facebook.com/{handle}/posts/pfbid0{_token(rng, 30)}"
    creation = BASE_TIME - i * rng.randrange(1800, 90_000)
    if rng.random() < 0.02:
        creation = BASE_TIME - (i - 1) * 1800  # a tie with a neighbour now and then
    roll = rng.random()
    kinds = ("text" if roll < 0.35 else "photo" if roll < 0.65 else "album" if roll < 0.78
             else "video" if roll < 0.9 else "reel")
    n_words = rng.choice([0, rng.randrange(3, 20), rng.randrange(10, 60)]) if kinds != "text" else rng.randrange(3, 60)
    text = _text(rng, n_words, rng.randrange(0, 4)) if n_words else None

    target = {"url": permalink, "handle": handle, "profile_id": profile_id}
    attachments = [] if kinds == "text" else [_attachment(rng, kinds, target)]
    if kinds == "photo" and rng.random() < 0.1:
        attachments.append(_attachment(rng, "photo", target))

    message = None
    if text is not None:
        message = {"__typename": "CometFeedStoryDefaultMessageRenderingStrategy",
                   "text": text, "ranges": _ranges(rng, text),
                   "delight_ranges": [], "image_ranges": []}

    actor = {"__typename": "Page", "id": profile_id, "name": profile["name"],
             "profile_picture": {"uri": profile["profile_picture"]["uri"]}}

    content_sections = {
        "__typename": "CometFeedStoryContentStrategy" if rng.random() < 0.97 else "CometFeedStorySponsoredStrategy",
        "story": {
            "__typename": "Story",
            "id": story_id,
            "post_id": post_id,
            "encrypted_tracking": _token(rng, rng.randrange(20, 60)),
            "comet_sections": {
                "message_container": {"__typename": "CometFeedStoryMessageContainerRenderingStrategy"},
                "attached_story_layout": None,
                "message": message,
                "aggregated_stories": None,
                "translation": None,
                "__typename": "CometFeedStoryContentSections",
            },
            "is_text_only_story": kinds == "text",
            "attachments": [{"deduplication_key": a["deduplication_key"]} for a in attachments],
        },
    }
    if message is None:
        del content_sections["story"]["comet_sections"]["message"]

    context_story_sections = {
        "actor_photo": {"__typename": "CometFeedStoryActorPhotoStrategy",
                        "story": {"actors": [actor], "id": _token(rng, 16)}, "has_commerce_attachment": False},
        "metadata": [{"__typename": "CometFeedStoryMinimizedTimestampStrategy",
                      "story": {"creation_time": creation, "url": permalink, "id": _token(rng, 16)}},
                     {"__typename": "CometFeedStoryAudienceStrategy",
                      "story": {"privacy_scope": {"icon_image": {"name": "public"}}, "id": _token(rng, 16)}}],
    }
    if profile["is_verified"] and rng.random() < 0.7:
        context_story_sections["badge"] = {"__typename": VERIFIED_BADGE, "is_prod_eligible": True}
    elif rng.random() < 0.1:
        context_story_sections["badge"] = {"__typename": "CometFeedUserTopFanBadgeStrategy"}

    comet_sections = {
        "content": content_sections,
        "layout": {"__typename": "CometFeedStoryLongerTimestampLayoutStrategy"},
        "copyright_violation_header": None,
        "header": None,
        "context_layout": {
            "__typename": "CometFeedStoryContextSectionStrategy",
            "story": {"id": story_id, "comet_sections": context_story_sections,
                      "debug_info": None, "serialized_frtp_identifiers": None},
            "is_prod_eligible": True,
        },
        "aymt_footer": None,
        "footer": None,
        "feedback": _ufi_path(_ufi_feedback(rng, post_id), rng),
        "outer_header": None,
        "timestamp": {"__typename": "CometFeedStoryTimestampStrategy",
                      "story": {"creation_time": creation, "url": permalink, "ghl_label": None,
                                "id": _token(rng, 16)}},
        "__typename": "CometFeedStorySections",
    }
    time_shape = rng.random()
    top_level_time = None
    if time_shape < 0.05:
        del comet_sections["timestamp"]
        top_level_time = creation
    elif time_shape < 0.07:
        del comet_sections["timestamp"]  # no creation time at all
    elif time_shape < 0.09:
        comet_sections["timestamp"]["story"]["creation_time"] = 0
        top_level_time = creation

    if rng.random() < 0.03:
        # a verified badge deep inside a shared-story section
        comet_sections["content"]["story"]["comet_sections"]["attached_story_layout"] = {
            "story": {"comet_sections": {"context_layout": {"story": {"comet_sections": {
                "badge": {"__typename": VERIFIED_BADGE}}}}}}}

    story = {
        "__typename": "Story",
        "__isFeedUnit": "Story",
        "__isNode": "Story",
        "id": story_id,
        "post_id": post_id if rng.random() < 0.97 else rng.choice(["", None]),
        "cache_id": _digits(rng, 19),
        "permalink_url": permalink,
        "tracking": _tracking(rng, post_id, profile_id),
        "encrypted_tracking": _token(rng, rng.randrange(60, 180)),
        "click_tracking_linkshim_cb": _token(rng, 40),
        "comet_sections": comet_sections,
        "feedback": {"id": _token(rng, 40), "owning_profile": profile},
        "attachments": attachments,
        "sponsored_data": None,
        "is_text_only_story": kinds == "text",
        "to": None,
        "ghl_mocked_encrypted_link": "",
        "ghl_label_mocked_cta_button": None,
        "inform_treatment_for_messaging": None,
        "can_viewer_delete": False,
        "hidden_by_user": False,
        "__module_operation_CometFeedUnitContainerSection_feedUnit": {"__dr": "CometFeedUnit.react"},
    }
    if top_level_time is not None:
        story["creation_time"] = top_level_time
    if rng.random() < 0.03:
        story["sponsored_data"] = {"ad_id": _digits(rng, 17), "client_token": _token(rng, 60),
                                   "is_conversion_campaign": False}
    return story


# --------------------------------------------------------------------------- documents


def _extensions(rng: random.Random, final: bool = False) -> dict:
    return {"is_final": final, "server_metadata": {"request_start_time_ms": BASE_TIME * 1000 + rng.randrange(10**6),
                                                   "time_at_flush_ms": BASE_TIME * 1000 + rng.randrange(10**6)}}


def timeline_document(stories: list, rng: random.Random | None = None, profile_id: str = "100000000000000") -> dict:
    """A timeline page: data → node → timeline_list_feed_units → edges → node."""
    rng = rng or random.Random(len(stories))
    edges = [{"node": story, "cursor": _token(rng, 80)} for story in stories]
    return {
        "data": {"node": {
            "__typename": "User",
            "timeline_list_feed_units": {
                "edges": edges,
                "page_info": {"end_cursor": _token(rng, 120), "has_next_page": True},
            },
            "id": profile_id,
        }},
        "extensions": _extensions(rng),
    }


def stream_document(story: dict, i: int, rng: random.Random | None = None) -> dict:
    """A streamed segment: label, path and data → node, one story."""
    rng = rng or random.Random(i)
    return {
        "label": STREAM_LABEL,
        "path": ["node", "timeline_list_feed_units", "edges", i],
        "data": {"node": story, "cursor": _token(rng, 80)},
        "extensions": _extensions(rng),
    }


def _defer_document(rng: random.Random) -> dict:
    return {"label": DEFER_LABEL, "path": ["node", "timeline_list_feed_units"],
            "data": {"page_info": {"end_cursor": _token(rng, 120), "has_next_page": True}},
            "extensions": _extensions(rng, final=True)}


def _other_document(rng: random.Random, profile: dict) -> dict:
    """A response of the page that carries no story (header, viewer, counters)."""
    return {"data": {"node": {"__typename": "User", "id": profile["id"],
                              "profile_header_renderer": {"user": {"name": profile["name"],
                                                                   "profile_picture": profile["profile_picture"]}},
                              "timeline_list_feed_units": None if rng.random() < 0.5 else {"edges": []}},
                     "viewer": {"actor": {"__typename": "User", "id": _digits(rng, 15)}}},
            "extensions": _extensions(rng, final=True)}


def _entry(documents: list, rng: random.Random, n: int) -> dict:
    return {"url": GRAPHQL_URL, "request_id": f"{rng.randrange(10000, 99999)}.{n}",
            "responses": documents, "timestamp": BASE_TIME + 3600 + n * 0.731}


def make_capture(n_stories: int, seed: int = 0, profile: dict | None = None) -> list:
    """Response entries holding n_stories stories of one page, newest first.

    Each timeline response is a page of several edges followed by streamed
    segments of one story each and a deferred page-info document; now and then
    a response of the page that holds no story at all comes in between.
    """
    rng = random.Random(seed)
    profile = profile if profile is not None else make_profile(rng)
    entries = []
    i = 0
    while i < n_stories:
        if entries and rng.random() < 0.08:
            entries.append(_entry([_other_document(rng, profile)], rng, len(entries)))
        page = min(rng.randrange(4, 9), n_stories - i)
        stories = [make_story(i + k, rng, profile) for k in range(page)]
        i += page
        documents = [timeline_document(stories, rng, profile["id"])]
        for k in range(min(rng.randrange(0, 3), n_stories - i)):
            documents.append(stream_document(make_story(i, rng, profile), page + k, rng))
            i += 1
        documents.append(_defer_document(rng))
        entries.append(_entry(documents, rng, len(entries)))
    return entries


def capture_lines(capture: list) -> list:
    """The response body text of each entry: its documents, one JSON text per line."""
    return ["\n".join(json.dumps(d, ensure_ascii=False, separators=(",", ":")) for d in entry["responses"])
            for entry in capture]


def document_lines(capture: list) -> list:
    """Every document of the capture as its own JSON text, in capture order."""
    return [json.dumps(d, ensure_ascii=False, separators=(",", ":"))
            for entry in capture for d in entry["responses"]]


def count_stories(capture: list) -> int:
    """How many story nodes the two document shapes of the capture hold."""
    n = 0
    for entry in capture:
        for d in entry["responses"]:
            node = (d.get("data") or {}).get("node") if isinstance(d, dict) else None
            units = node.get("timeline_list_feed_units") if isinstance(node, dict) else None
            if isinstance(units, dict):
                n += len(units.get("edges") or [])
            if isinstance(d, dict) and "path" in d and str(d.get("label", "")).startswith(
                    "ProfileCometTimelineFeed_user$stream"):
                n += 1
    return n


# --------------------------------------------------------------------------- comments
#
#     make_thread(post_id, n, seed)     n comment nodes of a post, each with its reply nodes
#     comments_document(nodes, ...)     a page of comments as the site answers "View more comments"
#     replies_document(parent, nodes)   a page of replies as the site answers "View N replies"
#     comment_record(node, post_id)     the comment record a node makes (the plain-Python yardstick)

COMMENT_AUTHORS = ["Ann Lee", "Bartek Nowak", "Chloé Dubois", "Dae-jung Kim", "Émile Zola Fan Club", "Farah Haddad",
                   "Gabriel García", "Hana Tanaka", "Ingrid Berg", "Jonas Müller"]


def _comment_id(post_id: str, fbid: str) -> str:
    return base64.b64encode(f"comment:{post_id}_{fbid}".encode()).decode().rstrip("=")


def _comment_author(rng: random.Random) -> dict:
    name = rng.choice(COMMENT_AUTHORS)
    kind = "Page" if name.endswith("Club") else "User"
    author_id = "1000" + _digits(rng, 11)
    author = {"__typename": kind, "id": author_id, "name": name,
              "url": "https://www.facebook.com/profile.php?id=" + author_id,
              "profile_picture_depth_0": {"uri": _cdn_uri(rng, "t39.30808-1")}, "is_verified": False}
    if rng.random() < 0.05:
        del author["url"]  # some authors come without an address
    return author


def _comment_attachment(rng: random.Random, kind: str) -> dict:
    if kind == "sticker":
        media = {"__typename": "Sticker", "id": _digits(rng, 15),
                 "image": {"uri": "https://scontent.xx.fbcdn.net/v/t39.1997-6/" + _digits(rng, 9) + "_n.png",
                           "width": 120, "height": 120}}
        style = "CometUFICommentStickerAttachmentStyleRenderer"
    else:
        media = {"__typename": "Photo", "id": _digits(rng, 16), "image": {"uri": _cdn_uri(rng), "width": 960,
                                                                        "height": 720},
                 "accessibility_caption": "May be an image of " + rng.choice(WORDS)}
        style = "CometUFICommentPhotoAttachmentStyleRenderer"
    return {"style_type_renderer": {"__typename": style, "attachment": {"media": media, "url": None}},
            "deduplication_key": _token(rng, 12)}


def make_comment(post_id: str, k: int, rng: random.Random, created: int, parent: dict | None = None,
                 replies: int = 0) -> dict:
    """One comment node (a reply under `parent`), with every member the site sends."""
    fbid = _digits(rng, 15)
    roll = rng.random()
    kind = "sticker" if roll < 0.08 else "photo" if roll < 0.16 else "text"
    body = None
    if kind != "sticker" and (kind == "text" or rng.random() < 0.5):
        body = {"text": _text(rng, rng.randrange(1, 25), rng.randrange(0, 2)), "ranges": [],
                "delight_ranges": [], "image_ranges": []}
    depth = 0 if parent is None else 1
    node = {
        "__typename": "Comment",
        "id": _comment_id(post_id, fbid),
        "legacy_fbid": fbid,
        "created_time": created,
        "body": body,
        "author": _comment_author(rng),
        "depth": depth,
        "comment_parent": None if parent is None else {"id": parent["id"]},
        "is_author_original_poster": rng.random() < 0.05,
        "feedback": {"__typename": "Feedback", "id": _token(rng, 28),
                     "reactors": {"count": rng.choice([0, 0, 1, rng.randrange(2, 40), rng.randrange(40, 3000)])},
                     "replies_fields": {"total_count": replies}},
        "attachments": [] if kind == "text" else [_comment_attachment(rng, kind)],
        "url": f"https://www.facebook.com/{post_id}?comment_id={fbid}"
               + ("" if parent is None else f"&reply_comment_id={fbid}"),
        "translatability_for_viewer": {"source_dialect": "en_XX"},
        "comment_action_links": [{"__typename": "XFBCommentReplyActionLink"}],
        "__module_component_CometUFIComment_comment": {"__dr": "CometUFICommentBody.react"},
    }
    if rng.random() < 0.03:
        node["legacy_fbid"] = None  # the record falls back on the opaque id
    return node


def make_thread(post_id: str, n: int, seed: int = 1, base_time: int = BASE_TIME, replies=None) -> list:
    """n comments of a post as the site shows them, each {"node", "replies": [reply nodes]}.
    replies: a list of reply counts, one a comment (cycled); None: a mix of
    none, a few and long threads."""
    rng = random.Random(seed)
    thread = []
    for k in range(n):
        if replies is None:
            count = rng.choice([0, 0, 0, 1, rng.randrange(2, 6), rng.randrange(6, 14)])
        else:
            count = replies[k % len(replies)] if replies else 0
        created = base_time + 600 + k * 97
        node = make_comment(post_id, k, rng, created, replies=count)
        thread.append({"node": node, "replies": [make_comment(post_id, j, rng, created + 30 + j * 41, parent=node)
                                                 for j in range(count)]})
    return thread


def comment_connection(nodes: list, rng: random.Random, has_next: bool) -> dict:
    return {"edges": [{"node": node, "cursor": _token(rng, 40)} for node in nodes],
            "page_info": {"has_next_page": has_next, "end_cursor": _token(rng, 40) if has_next else None}}


def comments_document(nodes: list, feedback_id: str, has_next: bool, seed: int = 0) -> dict:
    """The answer to "View more comments": a page of comments of a post's feedback."""
    rng = random.Random(seed)
    return {"data": {"node": {"__typename": "Feedback", "id": feedback_id,
                              "comment_rendering_instance_for_feed_location": {
                                  "comments": comment_connection(nodes, rng, has_next)}}},
            "extensions": _extensions(rng, final=True)}


def replies_document(parent_id: str, nodes: list, has_next: bool, seed: int = 0) -> dict:
    """The answer to "View N replies": the parent (its id and little else) and a page of its replies."""
    rng = random.Random(seed)
    return {"data": {"node": {"__typename": "Comment", "id": parent_id,
                              "replies_connection": comment_connection(nodes, rng, has_next)}},
            "extensions": _extensions(rng, final=True)}


def comment_record(node: dict, post_id, parent_id=None) -> dict:
    """The record a complete comment node makes, written out plainly."""
    import datetime

    def text(v):
        return v if isinstance(v, str) and v else None

    def count(v):
        return v if type(v) is int and v >= 0 else None

    body, author, feedback = node.get("body"), node.get("author") or {}, node.get("feedback") or {}
    created = node.get("created_time")
    urls = []
    for a in node.get("attachments") or []:
        uri = (((a.get("style_type_renderer") or {}).get("attachment") or {}).get("media") or {}).get("image", {})
        uri = uri.get("uri") if isinstance(uri, dict) else None
        if text(uri) and uri not in urls:
            urls.append(uri)
    return {
        "comment_id": text(node.get("legacy_fbid")) or node["id"],
        "post_id": post_id,
        "parent_id": parent_id,
        "depth": node.get("depth", 0 if parent_id is None else 1),
        "author_name": text(author.get("name")),
        "author_id": text(author.get("id")),
        "author_url": text(author.get("url")),
        "text": text(body.get("text")) if isinstance(body, dict) else None,
        "created_time": datetime.datetime.fromtimestamp(created, datetime.timezone.utc).strftime(
            "%Y-%m-%dT%H:%M:%SZ") if type(created) in (int, float) else None,
        "reactions": count((feedback.get("reactors") or {}).get("count")),
        "replies": count((feedback.get("replies_fields") or {}).get("total_count")),
        "media_urls": urls,
        "comment_url": text(node.get("url")),
    }


def thread_records(thread: list, post_id, comments=None, replies=None) -> list:
    """The records of a thread as gathered with these limits (None: all), in the site's order."""
    records = []
    for item in thread[:comments]:
        node = item["node"]
        records.append(comment_record(node, post_id))
        parent_id = records[-1]["comment_id"]
        records += [comment_record(reply, post_id, parent_id) for reply in item["replies"][:replies]]
    return records


def partial_copy(node: dict) -> dict:
    """A comment as the site resends it now and then: its id, its number and its text only."""
    return {"__typename": "Comment", "id": node["id"], "legacy_fbid": node.get("legacy_fbid"), "depth": 0,
            "body": node.get("body")}


def thread_answers(thread: list, feedback_id: str = "feedback", first: int = 5, page: int = 10,
                   reply_page: int = 3) -> list:
    """Every answer the site gives while a thread is read to its end, in the
    order a reader clicking "View more comments" to the end, then each "View N
    replies" until none is left, receives them: lists of documents, the first
    the post page's prefetched results (the story beside a partial copy of the
    first comment, and the first comments)."""
    nodes = [item["node"] for item in thread]
    story = {"data": {"node": {"__typename": "Story", "id": "story"}}}
    if nodes:
        story["data"]["comment_preview"] = {"__typename": "Comment", "id": nodes[0]["id"], "body": nodes[0]["body"]}
    answers = [[story, comments_document(nodes[:first], feedback_id, len(nodes) > first)]]
    at = first
    while at < len(nodes):
        sent = [partial_copy(nodes[at - 1])] + nodes[at:at + page]
        answers.append([comments_document(sent, feedback_id, at + page < len(nodes), seed=at)])
        at += page
    for item in thread:
        replies = item["replies"]
        for at in range(0, len(replies), reply_page):
            answers.append([replies_document(item["node"]["id"], replies[at:at + reply_page],
                                             at + reply_page < len(replies), seed=at)])
    return answers
