"""The scrape pipeline and its scroll plan, with the capture, parser, scrolling
and saving replaced by recording overrides and `time` by a recorder."""
import pytest


@pytest.mark.parametrize("desired,scrolls", [
    (0, 1), (1, 1), (2, 2), (5, 5), (6, 7), (10, 11), (11, 12), (13, 14), (14, 15), (100, 15), (-3, 1),
    # Sums landing exactly on a half go to the even neighbour.
    (1.375, 2), (4.125, 4), (9.625, 10),
    (True, 1),
])
def test_scroll_plan(scraper, desired, scrolls):
    result = scraper.calculate_optimal_scrolls(desired)
    assert result == scrolls and type(result) is int


@pytest.mark.parametrize("desired,error", [(None, TypeError), ("5", TypeError), (float("nan"), ValueError),
                                           (float("inf"), OverflowError)])
def test_scroll_plan_rejects_what_cannot_be_planned(scraper, desired, error):
    with pytest.raises(error):
        scraper.calculate_optimal_scrolls(desired)


def test_scroll_plan_uses_the_builtin_round_as_the_module_sees_it(gw, scraper, monkeypatch):
    seen = []
    monkeypatch.setattr(gw, "round", lambda x: seen.append(x) or 3, raising=False)
    assert scraper.calculate_optimal_scrolls(1) == 3
    assert seen == [1 / 1.1 + 1 / 1.1 * 0.2]


class Recorder:
    def __init__(self):
        self.events = []

    def sleep(self, seconds):
        self.events.append(("sleep", seconds))

    @staticmethod
    def time():  # the capture stamps its entries
        import time

        return time.time()


@pytest.fixture
def run(gw, monkeypatch):
    """Builds a scraper whose browser-facing steps are recording overrides.

    captures: what the successive capture calls return; parsed: what the
    parser returns. Returns (scraper, events).
    """

    def make(captures, parsed=None, scroll_error=None, save_error=None):
        clock = Recorder()
        events = clock.events
        monkeypatch.setattr(gw, "time", clock)
        captures = list(captures)

        class Scraper(gw.FacebookScraper):
            def capture_graphql_responses(self, *args, **kwargs):
                events.append(("capture", args, kwargs))
                return captures.pop(0)

            def slow_scroll(self, *args, **kwargs):
                events.append(("slow_scroll", args, kwargs))
                if scroll_error:
                    raise scroll_error

            def parse_graphql_manually(self, *args, **kwargs):
                events.append(("parse", args, kwargs))
                return parsed

            def save_graphql_organized(self, *args, **kwargs):
                events.append(("save", args, kwargs))
                if save_error:
                    raise save_error
                return "ignored.json"

        return Scraper("e", "p"), events

    return make


def scrolls(n):
    return [("slow_scroll", (), {"step": 150}), ("sleep", 1.5)] * n


def test_pipeline_sequence_when_the_first_capture_holds_responses(run):
    first, final = [{"url": "load"}], [{"url": "scrolled"}]
    posts = [{"id": "p1"}, {"id": "p2"}]
    scraper, events = run([first, final], parsed=posts)
    result = scraper.scrape_posts_graphql(5, "out.json")
    assert result is posts
    assert events == [
        ("sleep", 7), ("capture", (), {}),
        *scrolls(5),
        ("sleep", 2),
        ("capture", (), {}),
        ("parse", (final,), {"num_posts": 5}),
        ("save", (posts, "out.json"), {}),
    ]
    assert events[-2][1][0] is final


def test_pipeline_retries_an_empty_first_capture_once(run):
    scraper, events = run([[], [], [{"url": "x"}]], parsed=[{"id": "p"}])
    scraper.scrape_posts_graphql(num_posts=1, output_filename="o.json")
    assert events[:4] == [("sleep", 7), ("capture", (), {}), ("sleep", 3), ("capture", (), {})]
    # Both initial captures empty: the scroll and the final capture still happen.
    assert events[4:] == [*scrolls(1), ("sleep", 2), ("capture", (), {}),
                          ("parse", ([{"url": "x"}],), {"num_posts": 1}),
                          ("save", ([{"id": "p"}], "o.json"), {})]


def test_pipeline_defaults(run):
    scraper, events = run([["a"], ["b"]], parsed=["post"])
    scraper.scrape_posts_graphql()
    assert ("parse", (["b"],), {"num_posts": 1}) in events
    assert events[-1] == ("save", (["post"], "graphql_organized_data.json"), {})


@pytest.mark.parametrize("captures,parsed", [
    ([["a"], []], ["never parsed"]),  # final capture empty
    ([["a"], ["b"]], []),  # parser finds nothing
    ([[], [], []], None),
])
def test_pipeline_returns_a_new_empty_list_and_saves_nothing(run, captures, parsed):
    scraper, events = run(captures, parsed=parsed)
    result = scraper.scrape_posts_graphql(3, "never.json")
    assert result == [] and result is not parsed and result is not captures[-1]
    assert not any(e[0] == "save" for e in events)
    if not captures[-1]:
        assert not any(e[0] == "parse" for e in events)


@pytest.mark.parametrize("num_posts,scroll_count,wait", [
    (1, 1, 2), (4, 4, 2), (5, 5, 2), (9, 10, 4.0), (12, 13, 5), (14, 15, 5), (0, 1, 2),
])
def test_settling_wait_follows_the_scroll_count(run, num_posts, scroll_count, wait):
    scraper, events = run([["a"], ["b"]], parsed=["p"])
    scraper.scrape_posts_graphql(num_posts, "o.json")
    sleeps = [e[1] for e in events if e[0] == "sleep"]
    assert sleeps == [7] + [1.5] * scroll_count + [wait]
    assert type(sleeps[-1]) is type(wait)


def test_pipeline_asks_the_instance_for_its_scroll_plan(run):
    scraper, events = run([["a"], ["b"]], parsed=["p"])
    scraper.calculate_optimal_scrolls = lambda n: 3
    scraper.scrape_posts_graphql(100, "o.json")
    assert [e[0] for e in events].count("slow_scroll") == 3
    assert [e[1] for e in events if e[0] == "sleep"][-1] == 2


def test_pipeline_errors_reach_the_caller(run):
    scraper, events = run([["a"], ["b"]], parsed=["p"])
    with pytest.raises(TypeError):
        scraper.scrape_posts_graphql(None, "o.json")
    assert events == [("sleep", 7), ("capture", (), {})]

    scraper, events = run([["a"]], scroll_error=RuntimeError("browser gone"))
    with pytest.raises(RuntimeError, match="browser gone"):
        scraper.scrape_posts_graphql(5, "o.json")
    assert events[-1][0] == "slow_scroll"

    scraper, events = run([["a"], ["b"]], parsed=["p"], save_error=PermissionError("read-only"))
    with pytest.raises(PermissionError):
        scraper.scrape_posts_graphql(5, "o.json")


def test_pipeline_drives_the_real_scroll(gw, monkeypatch):
    """The scrolls go through slow_scroll itself, with step 150, on the browser."""
    clock = Recorder()
    monkeypatch.setattr(gw, "time", clock)
    scripts = []

    class Driver:
        def execute_script(self, script):
            scripts.append(script)

    class Scraper(gw.FacebookScraper):
        def capture_graphql_responses(self):
            return []

    scraper = Scraper("e", "p")
    scraper.driver = Driver()
    import random
    random.seed(3)
    assert scraper.scrape_posts_graphql(2, "o.json") == []
    assert set(scripts) <= {"window.scrollBy(0, 75);", "window.scrollBy(0, 50);"}
    assert 4 <= len(scripts) <= 6


def test_five_of_twelve_posts_are_written_newest_first(gw, fake_driver_class, monkeypatch, tmp_path):
    """Real capture, parser and writer over a driver double whose log holds a
    page load's response and then the 12 stories the scrolling brought."""
    import json

    import graphql_factory
    from conftest import log_entry

    load = graphql_factory.make_capture(2, seed=1)
    scrolled = graphql_factory.make_capture(12, seed=3)
    batches = []
    bodies = {}
    for name, capture in (("load", load), ("scrolled", scrolled)):
        batch = []
        for i, text in enumerate(graphql_factory.capture_lines(capture)):
            request_id = f"{name}.{i}"
            batch.append(log_entry(request_id, graphql_factory.GRAPHQL_URL))
            bodies[request_id] = {"body": text}
        batches.append(batch)

    class Driver(fake_driver_class):
        def get_log(self, name):
            self.calls.append(("get_log", name))
            return batches.pop(0) if batches else []

        def execute_script(self, script):
            self.calls.append(("execute_script", script))

    monkeypatch.setattr(gw, "time", Recorder())
    monkeypatch.chdir(tmp_path)
    scraper = gw.FacebookScraper("e", "p")
    scraper.driver = Driver(bodies=bodies)
    result = scraper.scrape_posts_graphql(5, "five.json")

    stories = [s for entry in scrolled for d in entry["responses"] for s in _stories(d)]
    assert len(stories) == 12
    newest = sorted(stories, key=_creation_time, reverse=True)[:5]
    assert len(result) == 5
    assert {p["post_id"] for p in result} == {s.get("post_id") or s.get("id") for s in newest}
    assert [p["created_time"] for p in result] == sorted((p["created_time"] for p in result), reverse=True)
    assert scraper.graphql_responses and all(e["request_id"].startswith("scrolled.")
                                             for e in scraper.graphql_responses)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["five.json"]
    with open("five.json", encoding="utf-8") as f:
        assert json.load(f) == json.loads(json.dumps(result))


def _stories(document):
    """Story nodes of a timeline page or a streamed segment, as the site lays them out."""
    node = (document.get("data") or {}).get("node") or {}
    if "timeline_list_feed_units" in node:
        return [edge["node"] for edge in node["timeline_list_feed_units"]["edges"]]
    if str(document.get("label", "")).startswith("ProfileCometTimelineFeed_user$stream"):
        return [node]
    return []


def _creation_time(story):
    timestamp = story.get("comet_sections", {}).get("timestamp", {}).get("story", {})
    return timestamp.get("creation_time", story.get("creation_time"))
