"""Time per call of the media and page readers on typical story nodes.

    PYTHONPATH=build/<name>/stage python bench/bench_media_page.py [stories]

Stories come from tests/graphql_factory.py (put on sys.path from this
checkout). Each reader's time is set beside json.loads of the same story's
JSON text, the yardstick of the parser's speed target.
"""
import json
import pathlib
import random
import sys
import timeit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import graphql_factory  # noqa: E402
import tarnwick.gleanwork as gleanwork  # noqa: E402


def per_call(fn, items, repeat=5):
    """Best of `repeat` runs: microseconds per item."""
    best = min(timeit.repeat(lambda: [fn(x) for x in items], number=1, repeat=repeat))
    return best / len(items) * 1e6


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 400
    rng = random.Random(7)
    texts = [json.dumps(graphql_factory.make_story(i, rng)) for i in range(n)]
    stories = [json.loads(t) for t in texts]  # decoded as the parser meets them
    scraper = gleanwork.FacebookScraper("bench@example.com", "x")
    try:
        scraper._extract_number(1)
    except NotImplementedError:  # builds without the count normaliser
        class Counting(gleanwork.FacebookScraper):
            def _extract_number(self, value):
                return value.get("count") if isinstance(value, dict) else value
        scraper = Counting("bench@example.com", "x")

    atts = [s.get("attachments", []) for s in stories]
    vds = [scraper._extract_video_data(a) for a in atts]
    profiles = [s.get("feedback", {}).get("owning_profile", {}) for s in stories]
    loads = per_call(json.loads, texts)
    rows = [
        ("json.loads (yardstick)", loads),
        ("_determine_post_type", per_call(lambda a: scraper._determine_post_type(None, a), atts)),
        ("_extract_video_data", per_call(scraper._extract_video_data, atts)),
        ("_format_attachments", per_call(lambda i: scraper._format_attachments(atts[i], vds[i]), range(n))),
        ("_extract_page_info", per_call(scraper._extract_page_info, stories)),
        ("_detect_verification", per_call(lambda i: scraper._detect_verification(stories[i], profiles[i]), range(n))),
        ("_check_if_sponsored", per_call(scraper._check_if_sponsored, stories)),
    ]
    print(f"{n} stories, {sum(map(len, texts)) / n / 1024:.1f} KiB of JSON each on average")
    for name, us in rows:
        print(f"{name:26s} {us:8.2f} µs/call   {us / loads * 100:6.2f}% of json.loads")


if __name__ == "__main__":
    main()
