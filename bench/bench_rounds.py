"""The harvest's own work per round, without a browser.

harvest_page runs against the driver double of tests/test_harvest_prefetch.py
(a page document with the first stories prefetched, one GraphQL answer of
three stories a scroll step) with every pause removed, so what is timed is the
harvest itself: log reading, body fetches from the double, decoding, the
class's parser, de-duplication and the stop rules. Rounds are timed through the
progress callback; the first and last fifths are compared to show that a round
costs the same late in a harvest as early (nothing is parsed twice). The decode
time of the same bodies (json.loads of each line) is shown beside it.

    cd /tmp && PYTHONPATH=<stage> python <checkout>/bench/bench_rounds.py [--posts N]
"""
import argparse
import json
import statistics
import sys
import time
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import local_site  # noqa: E402
import test_harvest_prefetch as doubles  # noqa: E402
import tarnwick.gleanwork as gleanwork  # noqa: E402
import tarnwick.harvest as harvest  # noqa: E402

TARGET_PER_ROUND = 0.005  # seconds, beyond the decode of the round's bodies


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--posts", type=int, default=1000)
    args = parser.parse_args()

    instant = types.ModuleType("time")
    instant.__dict__.update({k: v for k, v in vars(time).items() if not k.startswith("__")})
    instant.sleep = lambda seconds: None
    gleanwork.time = harvest.time = instant

    stories = local_site.make_timeline(args.posts + 200, pinned=0)
    profile = stories[0]["feedback"]["owning_profile"]
    answers = [doubles.answer(stories[k:k + 3], k) for k in range(3, len(stories), 3)]
    driver = doubles.PageDriver(doubles.page_html(local_site.document_blocks(stories[:3], profile)), answers)

    marks = []
    start = time.perf_counter()
    records, reason = harvest.harvest_page(
        driver, local_site.ORIGIN + "/somepage", posts=args.posts,
        progress=lambda step, found, wanted, scrolls: marks.append((time.perf_counter(), scrolls)))
    total = time.perf_counter() - start

    served = answers[:driver._next]
    decode_start = time.perf_counter()
    for body in served:
        for line in body.strip().split("\n"):
            json.loads(line)
    decode = time.perf_counter() - decode_start

    per_round = {}
    # Marks come at the top of each round; the last one follows the final
    # reading of the log and the sort, which belong to no round.
    for (t0, _), (t1, scrolls) in zip(marks, marks[1:-1]):
        per_round[scrolls] = per_round.get(scrolls, 0.0) + (t1 - t0)
    rounds = sorted(r for r in per_round if r > 0)  # round 0: opening the page and its document
    fifth = max(1, len(rounds) // 5)
    early = statistics.mean(per_round[r] for r in rounds[:fifth])
    late = statistics.mean(per_round[r] for r in rounds[-fifth:])
    own = (sum(per_round[r] for r in rounds) - decode) / len(rounds)
    print(f"{len(records)} posts ({reason}), {len(rounds)} rounds, {len(served)} answers, {total * 1000:.0f} ms in all")
    print(f"  per round: {total / len(rounds) * 1000:.2f} ms, of which decoding the bodies "
          f"{decode / len(rounds) * 1000:.2f} ms; the rest {own * 1000:.2f} ms "
          f"(target <= {TARGET_PER_ROUND * 1000:.0f} ms) {'ok' if own <= TARGET_PER_ROUND else 'OVER'}")
    print(f"  first fifth of the rounds {early * 1000:.2f} ms a round, last fifth {late * 1000:.2f} ms")


if __name__ == "__main__":
    main()
