"""The first posts read from the page's own document, and the log reading of a
harvest, through harvest_page with a driver double (no browser): the
prefetched results are parsed by the class's readers exactly as the same
documents would be in a GraphQL answer."""
import json
import random
import threading
import types

import pytest

import graphql_factory
import local_site
import tarnwick.gleanwork as gleanwork
import tarnwick.harvest as harvest

PAGE = "https://www.facebook.com/somepage"


def event(method, request_id, **params):
    message = {"message": {"method": method, "params": {"requestId": request_id, **params}}}
    return {"level": "INFO", "message": json.dumps(message), "timestamp": 0}


class PageDriver:
    """Opening a page logs its document; each scroll script may log one more
    GraphQL answer (``answers``: bodies, served in order). ``unfinished``:
    request ids whose loading ends only one reading of the log later."""

    def __init__(self, document, answers=(), unfinished=()):
        self.document = document
        self.answers = list(answers)
        self.unfinished = set(unfinished)
        self.log, self.bodies, self.fetched = [], {}, []
        self.current_url = "about:blank"
        self._late = []
        self._next = 0

    def _respond(self, request_id, url, body, type_):
        self.bodies[request_id] = body
        self.log.append(event("Network.responseReceived", request_id, type=type_, response={"url": url}))
        finished = event("Network.loadingFinished", request_id)
        (self._late if request_id in self.unfinished else self.log).append(finished)

    def get(self, url):
        self.current_url = url
        self._respond("doc-1", url, self.document, "Document")

    def execute_script(self, script, *args):
        if script.startswith("window.scrollBy") and self.answers:
            self._next += 1
            self._respond(f"gql-{self._next}", local_site.ORIGIN + "/api/graphql/", self.answers.pop(0), "XHR")

    def get_log(self, name):
        entries, self.log = self.log, self._late
        self._late = []
        return entries

    def execute_cdp_cmd(self, command, params):
        if command == "Network.getResponseBody":
            self.fetched.append(params["requestId"])
            return {"body": self.bodies[params["requestId"]], "base64Encoded": False}
        return {}

    def find_elements(self, by, value):
        return []

    def get_cookies(self):
        return []


@pytest.fixture(autouse=True)
def no_pauses(monkeypatch):
    instant = types.ModuleType("time")
    instant.__dict__.update({k: v for k, v in vars(__import__("time")).items() if not k.startswith("__")})
    instant.sleep = lambda seconds: None
    monkeypatch.setattr(gleanwork, "time", instant)
    monkeypatch.setattr(harvest, "time", instant)


def timeline(n, seed=4):
    """n stories newest first, each an hour older, and their page."""
    rng = random.Random(seed)
    profile = graphql_factory.make_profile(rng)
    stories = [graphql_factory.make_story(i, rng, profile) for i in range(n)]
    for i, story in enumerate(stories):
        local_site.set_creation_time(story, local_site.NEWEST - 3600 * i)
    return stories, profile


def page_html(blocks_html):
    return f"<!doctype html><html><head><title>Page</title>{blocks_html}</head><body></body></html>"


def records_of(documents):
    """What the class's parser makes of the same documents as one answer."""
    entry = {"url": "x", "request_id": "1", "responses": documents, "timestamp": 0}
    return gleanwork.FacebookScraper("", "").parse_graphql_manually([entry])


def strip_times(records):
    return [{k: v for k, v in r.items() if k != "timestamp"} for r in records]


def test_the_site_document_gives_its_stories_as_the_class_reads_them():
    stories, profile = timeline(4)
    driver = PageDriver(page_html(local_site.document_blocks(stories, profile)))
    records, reason = harvest.harvest_page(driver, PAGE, posts=0)
    assert reason == "timeline ended"
    assert [r["post_id"] for r in records] == [local_site.story_post_id(s) for s in stories]
    rng = random.Random(len(stories))
    graphql_factory._token(rng, 12)
    expected = records_of([graphql_factory.timeline_document(stories[:1], rng)]
                          + [graphql_factory.stream_document(s, k, rng) for k, s in enumerate(stories[1:], 1)])
    assert strip_times(records) == strip_times(expected)


def bbox(result):
    return {"__bbox": {"complete": True, "result": result, "sequence_number": 0}}


@pytest.mark.parametrize("tag, wrap, found", [
    ('<script type="application/json" data-sjs>', lambda r: {"require": [["x", "y", [], [bbox(r)]]]}, True),
    ("<SCRIPT data-sjs type='application/json'>", lambda r: [[[[{"deep": bbox(r)}]]]], True),
    ("<script type=application/json>", bbox, True),
    ('<script data-type="application/json">', bbox, False),
    ('<script type="application/ld+json">', bbox, False),
    ("<script>", bbox, False),
    ('<script type="application/json">', lambda r: {"__bbox": {"result": {"no": "data", **{"x": r}}}}, False),
    ('<script type="application/json">', lambda r: {"__bbox": [r]}, False),
])
def test_which_blocks_and_results_count(tag, wrap, found):
    stories, _ = timeline(1)
    document = graphql_factory.timeline_document(stories, random.Random(1))
    text = json.dumps(wrap(document)).replace("<", "\\u003c")
    html = page_html(f'<script type="application/json">{{not json</script>{tag}{text}</script>')
    records, _ = harvest.harvest_page(PageDriver(html), PAGE, posts=0, max_scrolls=2)
    assert len(records) == (1 if found else 0)


@pytest.mark.parametrize("depth, found", [(900, 1), (100_000, 0)])
def test_deep_blocks_are_walked_without_recursion(depth, found):
    """json.loads takes the shallower block; the walk finds its result without
    recursing. The deeper one json.loads refuses: skipped, not fatal."""
    stories, _ = timeline(1)
    result = json.dumps(bbox(graphql_factory.timeline_document(stories, random.Random(1))))
    html = page_html('<script type="application/json">' + "[" * depth + result + "]" * depth + "</script>")
    records, _ = harvest.harvest_page(PageDriver(html), PAGE, posts=0, max_scrolls=1)
    assert len(records) == found


def answer(stories, first):
    return "\n".join(json.dumps(d) for d in local_site.page_documents(stories, first)) + "\n"


def decoded_lines(body):
    """What the class's capture keeps of a body: each line that decodes."""
    documents = []
    for line in body.strip().split("\n"):
        try:
            documents.append(json.loads(line))
        except ValueError:
            pass
    return documents


def test_answers_give_the_records_the_class_parses_from_the_same_bodies():
    """The harvest runs the class's parser itself on the bodies it decodes:
    the records are those of parse_graphql_manually over the same bodies, and
    a document that cannot be read costs the rest of its body alone, in both."""
    bodies = graphql_factory.capture_lines(graphql_factory.make_capture(40, seed=11))
    broken = bodies[2].split("\n")
    broken.insert(0, "[1]")  # a list where a document's mapping belongs
    bodies[2] = "\n".join(broken)
    bodies.insert(4, "not json\n")
    records, reason = harvest.harvest_page(PageDriver(page_html(""), bodies), PAGE, posts=0)
    assert reason == "timeline ended"
    entries = [{"url": "x", "request_id": str(k), "responses": decoded_lines(b), "timestamp": 0}
               for k, b in enumerate(bodies)]
    scraper = gleanwork.FacebookScraper("", "")
    expected = scraper.parse_graphql_manually(entries)
    assert strip_times(records) == strip_times(expected)
    lost = scraper.parse_graphql_manually([{"responses": decoded_lines(bodies[2])[1:]}])
    assert lost and not {r["post_id"] for r in lost} & {r["post_id"] for r in records}


def test_rounds_keep_each_post_once_and_read_each_body_once():
    stories, profile = timeline(12)
    document = page_html(local_site.document_blocks(stories[:3], profile))
    answers = [answer(stories[3:6], 3), answer(stories[5:9], 5), "not json\n", answer(stories[9:], 9)]
    driver = PageDriver(document, answers, unfinished={"gql-2"})
    seen = []
    records, reason = harvest.harvest_page(driver, PAGE, posts=0, progress=lambda *a: seen.append(a))
    assert reason == "timeline ended"
    assert [r["post_id"] for r in records] == [local_site.story_post_id(s) for s in stories]
    assert sorted(driver.fetched) == sorted(set(driver.fetched)) == ["doc-1", "gql-1", "gql-2", "gql-3", "gql-4"]
    assert seen[-1][1:] == (12, 0, seen[-1][3]) and seen[-1][3] <= 4 + 6 + 2


def test_target_and_newest_first():
    stories, profile = timeline(9)
    answers = [answer(stories[3:6], 3), answer(stories[6:], 6)]
    driver = PageDriver(page_html(local_site.document_blocks(stories[:3], profile)), answers)
    seen = []
    records, reason = harvest.harvest_page(driver, PAGE, posts=4, progress=lambda *a: seen.append(a))
    assert reason == "target reached"
    times = [r["created_time"] for r in records]
    assert len(records) == 4 and times == sorted(times, reverse=True)
    # A reading brings 6 posts of the 4 asked; progress counts only those kept.
    assert max(found for _, found, _, _ in seen) == 4


def test_scroll_limit_counts_rounds():
    stories, profile = timeline(60)
    answers = [answer(stories[k:k + 3], k) for k in range(3, 60, 3)]
    driver = PageDriver(page_html(local_site.document_blocks(stories[:3], profile)), answers)
    records, reason = harvest.harvest_page(driver, PAGE, posts=0, max_scrolls=3)
    assert reason == "scroll limit"
    served = driver._next  # two or three scroll steps a round, one answer each
    assert 6 <= served <= 9 and len(records) == 3 + 3 * served


def test_two_harvests_at_once_each_keep_their_own_round_timings():
    """The figures the benchmark reads (_round_stats) belong to the thread's
    own harvest: a worker harvesting at the same time does not replace them."""
    stories, profile = timeline(15)
    document = page_html(local_site.document_blocks(stories[:3], profile))
    both_reading, both_done = threading.Barrier(2, timeout=30), threading.Barrier(2, timeout=30)

    class MeetingDriver(PageDriver):
        def get_log(self, name):
            if not hasattr(self, "met"):
                self.met = both_reading.wait()  # both harvests are under way from here on
            return super().get_log(name)

    outcomes = {}

    def harvest_in_thread(name, answers):
        records, _ = harvest.harvest_page(MeetingDriver(document, answers), PAGE, posts=0)
        both_done.wait()  # the other one has published its figures too
        outcomes[name] = (records, harvest._round_stats())

    before = harvest._round_stats()
    answers = {"long": [answer(stories[k:k + 3], k) for k in (3, 6, 9, 12)], "short": [answer(stories[3:6], 3)]}
    threads = [threading.Thread(target=harvest_in_thread, args=item) for item in answers.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert set(outcomes) == {"long", "short"}
    for name, total in [("long", 15), ("short", 6)]:
        records, rows = outcomes[name]
        assert len(records) == total
        assert sum(row[9] for row in rows) == total, (name, rows)  # the posts each reading brought
        assert all(len(row) == 10 for row in rows) and sum(row[8] for row in rows) > 0  # body characters
    assert harvest._round_stats() == before  # this thread ran no harvest meanwhile
