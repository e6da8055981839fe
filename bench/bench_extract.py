"""Extraction benchmark: parse_graphql_manually over a realistic capture,
against the time json.loads needs to decode the same documents.

    PYTHONPATH=build/<name>/stage python bench/bench_extract.py [--stories 3000] [--repeat 7]

Reports, with the garbage collector off while timing and the minimum of the
repeats: the parser's time, microseconds per story, and its ratio to the
decoding time (target: at most 0.06); the plain-Python readers of
tests/extract_reference.py (the same rules, written out) over the same
capture, and how many times faster the parser is (target: at least 3.5);
then the peak memory the parser
allocates for one run next to the size of the decoded documents, to show
that no copy of the documents is made.
"""
import argparse
import gc
import json
import os
import sys
import time
import tracemalloc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import graphql_factory as factory  # noqa: E402
import tarnwick.gleanwork as gleanwork  # noqa: E402
from extract_reference import ReferenceScraper  # noqa: E402

TARGET = 0.06
REFERENCE_TARGET = 3.5  # at least this many times faster than the plain-Python readers


def best_of(repeat, fn):
    """The shortest of several runs of fn(), collector off; what fn returns is
    freed after the clock stops, as a caller keeps its result."""
    times = []
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            result = fn()
            times.append(time.perf_counter() - start)
            del result
        finally:
            gc.enable()
    return min(times)


def story_nodes(entries):
    """The story nodes of the capture, in the parser's order."""
    nodes = []
    for entry in entries:
        for document in entry["responses"]:
            units = ((document.get("data") or {}).get("node") or {}).get("timeline_list_feed_units") or {}
            nodes += [edge.get("node", {}) for edge in units.get("edges") or []]
            if "path" in document and document.get("label", "").startswith("ProfileCometTimelineFeed_user$stream"):
                nodes.append(document["data"]["node"])
    return nodes


def breakdown(scraper, entries, count, repeat):
    """Where the time goes: each reader alone over every story (each pass walks
    the whole capture, so each reader pays its own cache misses), and the
    record builder over each story once and twice in a row (the second pass
    over a story finds it in the cache)."""
    s = scraper
    nodes = story_nodes(entries)
    ufis = [s._get_ufi_feedback(p) for p in nodes]
    attachments = [p.get("attachments", []) for p in nodes]
    videos = [s._extract_video_data(a) for a in attachments]
    sections = [p.get("comet_sections", {}) for p in nodes]
    texts = [s._extract_text_from_comet_sections(c) for c in sections]
    profiles = [p.get("feedback", {}).get("owning_profile", {}) for p in nodes]
    rows = [
        ("_extract_text_from_comet_sections", lambda: [s._extract_text_from_comet_sections(c) for c in sections]),
        ("_get_ufi_feedback", lambda: [s._get_ufi_feedback(p) for p in nodes]),
        ("_extract_reactions_breakdown", lambda: [s._extract_reactions_breakdown(u) for u in ufis]),
        ("_extract_hashtags", lambda: [s._extract_hashtags(t) for t in texts]),
        ("_determine_post_type", lambda: [s._determine_post_type(p, a) for p, a in zip(nodes, attachments)]),
        ("_extract_video_data", lambda: [s._extract_video_data(a) for a in attachments]),
        ("_extract_page_info (with verification)", lambda: [s._extract_page_info(p) for p in nodes]),
        ("_detect_verification", lambda: [s._detect_verification(p, o) for p, o in zip(nodes, profiles)]),
        ("_check_if_sponsored", lambda: [s._check_if_sponsored(p) for p in nodes]),
        ("_format_attachments", lambda: [s._format_attachments(a, v) for a, v in zip(attachments, videos)]),
        ("a call from Python that does nothing", lambda: [s._extract_number(None) for _ in nodes]),
    ]
    print("each reader alone, us per story (including one call from Python each):")
    for name, fn in rows:
        print(f"  {name:40s} {best_of(repeat, fn) / count * 1e6:6.2f}")

    def once():
        out = []
        for p in nodes:
            s._extract_post_data(p, out)
        return out

    def twice():
        out = []
        for p in nodes:
            s._extract_post_data(p, out)
            s._extract_post_data(p, out)
        return out

    first, both = best_of(repeat, once) / count * 1e6, best_of(repeat, twice) / count * 1e6
    print(f"_extract_post_data per story: {first:.2f} us cold; a second pass at once costs {both - first:.2f} us, "
          f"so about {first - (both - first):.2f} us go to first reaching the story's memory")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stories", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--breakdown", action="store_true", help="also time each reader on its own")
    args = parser.parse_args()

    capture = factory.make_capture(args.stories, args.seed)
    lines = factory.document_lines(capture)
    bodies = factory.capture_lines(capture)
    size = sum(len(line.encode()) for line in lines)
    stories = factory.count_stories(capture)
    del capture
    # The capture as the capture step builds it: entries of documents decoded from the body lines.
    entries = [{"url": factory.GRAPHQL_URL, "request_id": f"{i}.1",
                "responses": [json.loads(line) for line in body.split("\n")], "timestamp": 0.0}
               for i, body in enumerate(bodies)]

    scraper = gleanwork.FacebookScraper("bench@example.com", "unused")
    result = scraper.parse_graphql_manually(entries)
    assert len(result) == stories, (len(result), stories)

    reference = ReferenceScraper()
    assert len(reference.parse_graphql_manually(entries)) == stories

    decode = best_of(args.repeat, lambda: [json.loads(line) for line in lines])
    parse = best_of(args.repeat, lambda: scraper.parse_graphql_manually(entries))
    plain = best_of(args.repeat, lambda: reference.parse_graphql_manually(entries))

    tracemalloc.start()
    documents_size = tracemalloc.get_traced_memory()[0]
    decoded = [json.loads(line) for line in lines]
    documents_size = tracemalloc.get_traced_memory()[0] - documents_size
    del decoded
    gc.collect()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    kept = scraper.parse_graphql_manually(entries)
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    del kept

    ratio = parse / decode
    speedup = plain / parse
    print(f"capture: {stories} stories, {len(lines)} documents in {len(entries)} entries, {size / 1e6:.1f} MB of JSON")
    print(f"json.loads of the documents:  {decode * 1e3:8.2f} ms")
    print(f"parse_graphql_manually:       {parse * 1e3:8.2f} ms  ({parse / stories * 1e6:.2f} us per story)")
    print(f"ratio to decoding:            {ratio:8.3f}  (target <= {TARGET}) {'OK' if ratio <= TARGET else 'OVER'}")
    print(f"plain-Python readers:         {plain * 1e3:8.2f} ms")
    print(f"times faster than those:      {speedup:8.2f}  (target >= {REFERENCE_TARGET}) "
          f"{'OK' if speedup >= REFERENCE_TARGET else 'UNDER'}")
    print(f"memory: decoded documents {documents_size / 1e6:.1f} MB; one parse allocates at peak "
          f"{peak / 1e6:.2f} MB (the records, no copy of the documents)")
    if args.breakdown:
        breakdown(scraper, entries, stories, args.repeat)
    return 0 if ratio <= TARGET and speedup >= REFERENCE_TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
