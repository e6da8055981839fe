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
    }
    text = ("Opening hours change next week #Community #Update. " * 4) + f"Story {i} #News"
    return {
        "__typename": "Story",
        "id": f"UzpfSTEwMDA2NDQ5MjQ{i}",
        "post_id": str(900000000 + i),
        "permalink_url": f"https://www.example.invalid/page/posts/{i}",
        "comet_sections": {
            "__typename": "CometFeedStorySections",
            "context_layout": {
                "story": {
                    "comet_sections": {
                        "actor_photo": {"story": {"actors": [{"name": "Page", "id": "1"}]}},
                        "metadata": [
                            {"__typename": "CometFeedStoryMinimizedTimestampStrategy",
                             "story": {"creation_time": 1700000000 + i, "url": "https://x.invalid"}},
                        ],
                        "title": {"story": {"actors": [{"__typename": "User", "name": "Page"}]}},
                    }
                }
            },
            "content": {
                "__typename": "CometFeedStoryContentStrategy",
                "story": {
                    "comet_sections": {
                        "message_container": None,
                        "message": {"__typename": "CometFeedStoryDefaultMessageRenderingStrategy",
                                    "story": {"message": {"text": text, "ranges": []}}},
                    }
                },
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
        "feedback": {"owning_profile": {"__typename": "Page", "name": "Page", "id": "1"}},
        "attachments": [],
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
    print(f"json.loads, per story: {decode:8.3f} us")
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
