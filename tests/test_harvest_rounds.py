"""Long harvests: rounds of scrolling against the local site's long timeline,
through the command (real Chromium, pauses shortened) and the Python API."""
import json
import types

import pytest

import tarnwick.gleanwork as gleanwork
import tarnwick.harvest as harvest
import local_site

PAGE = "https://www.facebook.com/somepage"


def scrape(command, *args, **options):
    result = command.run("scrape", PAGE, *args, **options)
    assert result.returncode == 0, result
    return result, json.loads((command.folder / "posts.json").read_text())


def post_ids(stories):
    return [local_site.story_post_id(s) for s in stories]


def test_hundred_posts_distinct_newest_first_prefetched_included(test_site, command):
    test_site.like_the_real_site(n=300)
    command.save_session()  # the site wants a sign-in; this test is not about it
    result, records = scrape(command, "--posts", "100")
    ids = [r["post_id"] for r in records]
    assert len(ids) == 100 and len(set(ids)) == 100
    # The three newest stories came only inside the page's document.
    newest = test_site.stories[test_site.pinned:][:3]
    assert set(post_ids(newest)) <= set(post_ids(test_site.document_stories()))
    assert ids[:3] == post_ids(newest)
    times = [r["created_time"] for r in records]
    assert times == sorted(times, reverse=True)
    assert "(target reached)" in result.stderr
    assert any(a["stories"] and a["cursor"] % 4 == 3 for a in test_site.graphql_answers)  # resent stories were sent


@pytest.mark.parametrize("setup, expected", [
    (lambda site: site.use_timeline(40, pinned=0), 40),
    (lambda site: (site.use_timeline(100), setattr(site, "ends_after", 25)), 25),
])
def test_timeline_end_stops_the_harvest(test_site, command, setup, expected):
    setup(test_site)
    result, records = scrape(command, "--posts", "100")
    assert len({r["post_id"] for r in records}) == len(records) == expected == test_site.timeline_length()
    assert "(timeline ended)" in result.stderr


def test_all_posts_with_posts_0(test_site, command):
    test_site.like_the_real_site(n=50)
    command.save_session()  # the site wants a sign-in; this test is not about it
    result, records = scrape(command, "--posts", "0")
    assert sorted(r["post_id"] for r in records) == sorted(post_ids(test_site.stories))
    assert "(timeline ended)" in result.stderr


def test_scroll_limit(test_site, command):
    test_site.use_timeline(300)
    result, records = scrape(command, "--posts", "0", "--max-scrolls", "4")
    assert "(scroll limit)" in result.stderr and "4 scrolls" in result.stderr
    # The page's first answer, and at most one answer a scroll step (a round has two or three).
    answers = len(test_site.graphql_answers)
    assert answers <= 1 + 3 * 4
    assert 0 < len(records) <= 2 + 3 * answers < 300


class RecordingDriver:
    """A driver that passes everything through and keeps the request ids
    whose bodies were asked for."""

    def __init__(self, driver):
        self._driver = driver
        self.fetched = []

    def execute_cdp_cmd(self, command, params):
        if command == "Network.getResponseBody":
            self.fetched.append(params["requestId"])
        return self._driver.execute_cdp_cmd(command, params)

    def __getattr__(self, name):
        return getattr(self._driver, name)


@pytest.fixture
def fast_modules(monkeypatch):
    import time as real_time

    fast = types.ModuleType("time")
    fast.__dict__.update({k: v for k, v in vars(real_time).items() if not k.startswith("__")})
    fast.sleep = lambda seconds: real_time.sleep(seconds * 0.02)
    monkeypatch.setattr(gleanwork, "time", fast)
    monkeypatch.setattr(harvest, "time", fast)


def test_bodies_are_read_before_chrome_drops_them(test_site, chromium, fast_modules, monkeypatch):
    """With 100 kB bodies in a 2 MB buffer Chrome keeps only the last ten or so:
    a harvest that fetched bodies at the end would lose the first answers;
    this one has all."""
    test_site.use_timeline(120, pinned=0)
    test_site.body_padding = 100_000
    monkeypatch.setattr(harvest, "webdriver", chromium, raising=False)
    driver = harvest.build_driver()
    local_site.shrink_body_buffer(driver)
    recording = RecordingDriver(driver)
    seen = []
    records, reason = harvest.harvest_page(recording, PAGE, posts=0, progress=lambda *a: seen.append(a))
    assert reason == "timeline ended"
    assert sorted(r["post_id"] for r in records) == sorted(post_ids(test_site.stories))
    assert len(test_site.graphql_answers) >= 40
    # Fetched late, the first body is gone.
    with pytest.raises(Exception, match="evicted"):
        driver.execute_cdp_cmd("Network.getResponseBody", {"requestId": recording.fetched[0]})
    # Each body was asked for once.
    assert len(recording.fetched) == len(set(recording.fetched))
    steps = [s[0] for s in seen]
    assert steps[0] == "opening the page" and "scrolling" in steps
    assert seen[-1][1] == 120
