"""Extraction benchmark: parse_graphql_manually over a realistic capture,
against a bare C walk over the same documents and against json.loads
decoding them.

    PYTHONPATH=build/<name>/stage python bench/bench_extract.py [--stories 3000] [--repeat 7]
    PYTHONPATH=build/<name>/stage python bench/bench_extract.py --instructions [--stories 600]

The bare walk is a few lines of C, compiled here on first use (into
build/bench/): it visits every mapping and list of every document and
touches each value once, as any reader of the whole capture must. It is
the floor the parser is measured against.

Reports, with the garbage collector off while timing and the minimum of the
repeats: the walk's time, the parser's time, microseconds per story, and the
parser's ratio to the walk (target: at most 2.5) and to decoding (no target:
the walk alone takes about 0.08 of decoding, so a share of decoding below
that cannot be met by any parser that reads the whole story, as the badge
search must); the plain-Python readers of tests/extract_reference.py (the
same rules, written out) over the same capture, and how many times faster
the parser is (target: at least 3.5); then the peak memory the parser
allocates for one run next to the size of the decoded documents, to show
that no copy of the documents is made.

Wall time on a shared machine is noisy. --instructions runs one decode, one
walk and one parse under valgrind's callgrind and reports the instructions
each executes, a figure that repeats from run to run.
"""
import argparse
import gc
import hashlib
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import tracemalloc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import graphql_factory as factory  # noqa: E402
import tarnwick.gleanwork as gleanwork  # noqa: E402
from extract_reference import ReferenceScraper  # noqa: E402

WALK_TARGET = 2.5  # at most this many times the bare walk
REFERENCE_TARGET = 3.5  # at least this many times faster than the plain-Python readers

HERE = os.path.dirname(os.path.abspath(__file__))

# The floor: every value of every document touched once, nothing looked up or built.
WALK_SOURCE = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static Py_ssize_t walk(PyObject *o) {
    Py_ssize_t seen = 1;
    if (PyDict_CheckExact(o)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(o, &pos, &key, &value)) seen += walk(value);
    } else if (PyList_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); i++) seen += walk(PyList_GET_ITEM(o, i));
    }
    return seen;
}

/* bare_walk_documents(entries): the values under every entry's "responses". */
static PyObject *bare_walk_documents(PyObject *module, PyObject *entries) {
    Py_ssize_t seen = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); i++) {
        PyObject *responses = PyDict_GetItemString(PyList_GET_ITEM(entries, i), "responses");
        if (responses) seen += walk(responses);
    }
    return PyLong_FromSsize_t(seen);
}

static PyMethodDef methods[] = {{"walk", bare_walk_documents, METH_O, NULL}, {NULL}};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "bare_walk", NULL, 0, methods};
PyMODINIT_FUNC PyInit_bare_walk(void) { return PyModule_Create(&def); }
"""


def bare_walk_module():
    """The walk as an extension module, built with the system's C compiler once per source text."""
    tag = hashlib.sha256(WALK_SOURCE.encode()).hexdigest()[:12]
    folder = os.path.join(HERE, "..", "build", "bench")
    target = os.path.join(folder, f"bare_walk_{tag}" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not os.path.exists(target):
        os.makedirs(folder, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=folder) as tmp:
            source = os.path.join(tmp, "bare_walk.c")
            with open(source, "w") as f:
                f.write(WALK_SOURCE)
            built = os.path.join(tmp, "bare_walk.so")
            compiler = os.environ.get("CC") or shutil.which("cc") or "gcc"
            subprocess.run([compiler, "-O2", "-g", "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"],
                            source, "-o", built], check=True)
            os.replace(built, target)
    spec = importlib.util.spec_from_file_location("bare_walk", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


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


def build_entries(stories, seed):
    """The capture as the capture step builds it: entries of documents decoded
    from the body lines; also every document as one line, and the story count."""
    capture = factory.make_capture(stories, seed)
    lines = factory.document_lines(capture)
    bodies = factory.capture_lines(capture)
    size = sum(len(line.encode()) for line in lines)
    stories = factory.count_stories(capture)
    del capture
    entries = [{"url": factory.GRAPHQL_URL, "request_id": f"{i}.1",
                "responses": [json.loads(line) for line in body.split("\n")], "timestamp": 0.0}
               for i, body in enumerate(bodies)]
    return entries, lines, stories


# In callgrind's report, the function that runs each measured step.
COUNTED = {
    "decode": re.compile(r":scanner_call\b"),
    "walk": re.compile(r":bare_walk_documents\b"),
    "parse": re.compile(r"method_parse_graphql_manually\("),
}


def once(args):
    """One walk and one parse of a capture (decoded while it is built), for
    callgrind; the collector off, as while timing."""
    walker = bare_walk_module()
    entries, _, stories = build_entries(args.stories, args.seed)
    scraper = gleanwork.FacebookScraper("bench@example.com", "unused")
    gc.collect()
    gc.disable()
    walker.walk(entries)
    result = scraper.parse_graphql_manually(entries)
    gc.enable()
    assert len(result) == stories
    return 0


def instructions(args):
    """Instructions of the decode, the walk and the parse, counted by callgrind."""
    bare_walk_module()  # built outside valgrind
    if not shutil.which("valgrind"):
        print("valgrind is not installed (Debian package valgrind)", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        # str hashes are salted per process, and where keys land in a table
        # moves a lookup's count by a few hundred instructions a story: fixed
        # here, so that the figure repeats.
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable,
                        os.path.abspath(__file__), "--once", "--stories", str(args.stories), "--seed", str(args.seed)],
                       check=True, stderr=subprocess.DEVNULL, env={**os.environ, "PYTHONHASHSEED": "0"})
        report = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                                check=True, capture_output=True, text=True).stdout
    counts = {}
    for line in report.splitlines():
        for step, pattern in COUNTED.items():
            if step not in counts and pattern.search(line):
                counts[step] = int(line.split()[0].replace(",", ""))
    missing = [step for step in COUNTED if step not in counts]
    if missing:
        print(f"callgrind's report names no function for {', '.join(missing)}", file=sys.stderr)
        return 2
    ratio = counts["parse"] / counts["walk"]
    print(f"instructions for {args.stories} stories (callgrind, repeatable):")
    print(f"  json.loads of the documents:  {counts['decode']:>14,}")
    print(f"  bare walk:                    {counts['walk']:>14,}")
    print(f"  parse_graphql_manually:       {counts['parse']:>14,}  ({counts['parse'] / args.stories:,.0f} per story)")
    print(f"  parse / walk:                 {ratio:14.2f}  (target <= {WALK_TARGET}) "
          f"{'OK' if ratio <= WALK_TARGET else 'OVER'}")
    print(f"  parse / decode:               {counts['parse'] / counts['decode']:14.3f}")
    return 0 if ratio <= WALK_TARGET else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stories", type=int)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--breakdown", action="store_true", help="also time each reader on its own")
    parser.add_argument("--instructions", action="store_true",
                        help="count instructions under callgrind instead of timing (default 600 stories)")
    parser.add_argument("--once", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.once:
        return once(args)
    if args.instructions:
        args.stories = args.stories or 600
        return instructions(args)
    args.stories = args.stories or 3000

    walker = bare_walk_module()
    entries, lines, stories = build_entries(args.stories, args.seed)
    size = sum(len(line.encode()) for line in lines)

    scraper = gleanwork.FacebookScraper("bench@example.com", "unused")
    result = scraper.parse_graphql_manually(entries)
    assert len(result) == stories, (len(result), stories)

    reference = ReferenceScraper()
    assert len(reference.parse_graphql_manually(entries)) == stories

    decode = best_of(args.repeat, lambda: [json.loads(line) for line in lines])
    walk = best_of(args.repeat, lambda: walker.walk(entries))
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

    ratio = parse / walk
    speedup = plain / parse
    print(f"capture: {stories} stories, {len(lines)} documents in {len(entries)} entries, {size / 1e6:.1f} MB of JSON")
    print(f"json.loads of the documents:  {decode * 1e3:8.2f} ms")
    print(f"bare walk of the documents:   {walk * 1e3:8.2f} ms  ({walk / decode:.3f} of decoding)")
    print(f"parse_graphql_manually:       {parse * 1e3:8.2f} ms  ({parse / stories * 1e6:.2f} us per story, "
          f"{parse / decode:.3f} of decoding)")
    print(f"ratio to the walk:            {ratio:8.2f}  (target <= {WALK_TARGET}) {'OK' if ratio <= WALK_TARGET else 'OVER'}")
    print(f"plain-Python readers:         {plain * 1e3:8.2f} ms")
    print(f"times faster than those:      {speedup:8.2f}  (target >= {REFERENCE_TARGET}) "
          f"{'OK' if speedup >= REFERENCE_TARGET else 'UNDER'}")
    print(f"memory: decoded documents {documents_size / 1e6:.1f} MB; one parse allocates at peak "
          f"{peak / 1e6:.2f} MB (the records, no copy of the documents)")
    if args.breakdown:
        breakdown(scraper, entries, stories, args.repeat)
    return 0 if ratio <= WALK_TARGET and speedup >= REFERENCE_TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
