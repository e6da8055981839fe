"""Extraction benchmark: parse_graphql_manually over a realistic capture,
against the time json.loads needs to decode the same documents.

    PYTHONPATH=build/<name>/stage python bench/bench_extract.py [--stories 3000] [--repeat 7]

Reports, with the garbage collector off while timing and the minimum of the
repeats: the parser's time, microseconds per story, and its ratio to the
decoding time (target: at most 0.06); then the peak memory the parser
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

TARGET = 0.06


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stories", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=7)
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

    decode = best_of(args.repeat, lambda: [json.loads(line) for line in lines])
    parse = best_of(args.repeat, lambda: scraper.parse_graphql_manually(entries))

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
    print(f"capture: {stories} stories, {len(lines)} documents in {len(entries)} entries, {size / 1e6:.1f} MB of JSON")
    print(f"json.loads of the documents:  {decode * 1e3:8.2f} ms")
    print(f"parse_graphql_manually:       {parse * 1e3:8.2f} ms  ({parse / stories * 1e6:.2f} us per story)")
    print(f"ratio to decoding:            {ratio:8.3f}  (target <= {TARGET}) {'OK' if ratio <= TARGET else 'OVER'}")
    print(f"memory: decoded documents {documents_size / 1e6:.1f} MB; one parse allocates at peak "
          f"{peak / 1e6:.2f} MB (the records, no copy of the documents)")
    return 0 if ratio <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
