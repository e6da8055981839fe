"""Time of the engagement and text readers on a typical story node.

    PYTHONPATH=build/<name>/stage python bench/bench_engagement_text.py

Prints microseconds per call of each reader next to the time json.loads needs to
decode one story of the same shape. The whole parser is meant to cost about a
sixteenth of the decode; these readers are its hottest part.
"""
import json
import timeit

import tarnwick.gleanwork as gw


def typical_story(i):
    """A story node laid out as the timeline sends it, keys in the site's order."""
    feedback = {
        "id": f"ZmVlZGJhY2s6{i}",
        "reaction_count": {"count": 134},
        "share_count": {"count": 7},
        "top_reactions": {
            "edges": [
                {"reaction_count": 120, "node": {"id": "1635855486666999", "localized_name": "Like"}},
                {"reaction_count": 14, "node": {"id": "1678524932434102", "localized_name": "Love"}},
            ]
        },
        "comments_count_summary_renderer": {
            "feedback": {"comment_rendering_instance": {"comments": {"total_count": 23}}}
        },
        "i18n_reaction_count": "134",
        "important_reactors": {"nodes": []},
    }
    text = ("Opening hours change next week #Community #Update. " * 4) + f"Story {i} #News"
    photo = {
        "__typename": "Photo",
        "id": str(700000000 + i),
        "image": {"uri": f"https://cdn.example.invalid/p/{i}_n.jpg", "width": 960, "height": 720},
        "photo_image": {"uri": f"https://cdn.example.invalid/p/{i}_o.jpg", "width": 2048, "height": 1536},
        "accessibility_caption": "May be an image of a shop front and text",
    }
    actor = {"__typename": "Page", "id": "100064", "name": "Corner Shop", "url": "https://www.example.invalid/cornershop",
             "profile_picture": {"uri": "https://cdn.example.invalid/a/100064.jpg"}}
    return {
        "__typename": "Story",
        "id": f"UzpfSTEwMDA2NDQ5MjQ{i}",
        "post_id": str(900000000 + i),
        "encrypted_tracking": "AZ" + "x3Fq9" * 80,
        "permalink_url": f"https://www.example.invalid/cornershop/posts/{i}",
        "feedback": {"id": f"ZmVlZGJhY2s6{i}", "owning_profile": dict(actor)},
        "attachments": [{"styles": {"attachment": {"media": photo, "url": photo["image"]["uri"]}},
                         "target": {"id": photo["id"]}}],
        "comet_sections": {
            "__typename": "CometFeedStorySections",
            "content": {
                "__typename": "CometFeedStoryDefaultContentStrategy",
                "is_prod_eligible": True,
                "story": {
                    "id": f"UzpfSTEwMDA2NDQ5MjQ{i}",
                    "feedback": {"id": f"ZmVlZGJhY2s6{i}"},
                    "comet_sections": {
                        "message_container": {
                            "__typename": "CometFeedStoryMessageContainerRenderingStrategy",
                            "story": {"message": {"text": text, "ranges": [], "delight_ranges": []}},
                        },
                        "message": {"__typename": "CometFeedStoryDefaultMessageRenderingStrategy",
                                    "story": {"message": {"text": text}}},
                        "attachments": [{"style_type_renderer": {"attachment": {"media": photo}}}],
                    },
                },
            },
            "layout": {"__typename": "CometFeedStoryDefaultLayoutStrategy"},
            "context_layout": {
                "story": {
                    "comet_sections": {
                        "actor_photo": {"story": {"actors": [actor]}},
                        "metadata": [
                            {"__typename": "CometFeedStoryMinimizedTimestampStrategy",
                             "story": {"creation_time": 1700000000 + i, "url": f"https://www.example.invalid/{i}"}},
                            {"__typename": "CometFeedStoryAudienceStrategy", "story": {"privacy_scope": {}}},
                        ],
                        "title": {"story": {"actors": [actor]}},
                    }
                }
            },
            "timestamp": {"story": {"creation_time": 1700000000 + i}},
            "feedback": {
                "story": {
                    "story_ufi_container": {
                        "story": {
                            "feedback_context": {
                                "feedback_target_with_context": {
                                    "comet_ufi_summary_and_actions_renderer": {"feedback": feedback}
                                }
                            }
                        }
                    }
                }
            },
        },
        "tracking": "{\"top_level_post_id\":\"%d\",\"content_owner_id_new\":\"100064\"}" % (900000000 + i),
    }


def main():
    count = 2000
    stories_json = json.dumps([typical_story(i) for i in range(count)])
    stories = json.loads(stories_json)
    s = gw.FacebookScraper("bench@example.invalid", "x")

    def per_call_us(stmt, calls):
        best = min(timeit.repeat(stmt, number=1, repeat=7))
        return best / calls * 1e6

    decode = per_call_us(lambda: json.loads(stories_json), count)
    print(f"story of {len(stories_json) // count} bytes of JSON; json.loads, per story: {decode:.3f} us")
    # What a call from Python costs on its own (the parser calls these readers
    # from C++ without it).
    overhead = per_call_us(lambda: [s._extract_number(None) for p in stories], count)
    print(f"{'call from Python, no work':36s} {overhead:8.3f} us")
    ufi = [s._get_ufi_feedback(p) for p in stories]
    texts = [s._extract_text_from_comet_sections(p["comet_sections"]) for p in stories]
    cases = {
        "_get_ufi_feedback": lambda: [s._get_ufi_feedback(p) for p in stories],
        "_extract_number": lambda: [s._extract_number(u["reaction_count"]) for u in ufi],
        "_extract_reactions_breakdown": lambda: [s._extract_reactions_breakdown(u) for u in ufi],
        "_extract_text_from_comet_sections": lambda: [s._extract_text_from_comet_sections(p["comet_sections"]) for p in stories],
        "_extract_hashtags": lambda: [s._extract_hashtags(t) for t in texts],
    }
    total = 0.0
    for name, f in cases.items():
        us = per_call_us(f, count)
        total += us
        print(f"{name:36s} {us:8.3f} us per call")
    print(f"{'all five, per story':36s} {total:8.3f} us ({total / decode:.3f} of the decode)")


if __name__ == "__main__":
    main()
