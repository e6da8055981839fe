"""The one-call scrape end to end: real Chromium, real Selenium, the local TLS test site.

The module-level `time` of tarnwick.gleanwork is replaced by a double that
sleeps a tenth of every pause and records it, so the calls happen in their
written order at a tenth of the pace. Waits inside Selenium keep their own clock.
"""
import json
import os
import random
import signal
import time as real_time

import pytest
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.support.ui import WebDriverWait

import tarnwick.simple as simple

from conftest import browser_process_ids

EMAIL = "e2e.reader+tarnwick@example.com"
PASSWORD = "S3cr3t pässwörd #42!"
PAGE = "https://www.facebook.com/riverside.bakery"
BANNER = "=" * 40 + "\n    Tarnwick\n" + "=" * 40 + "\n"


class ScaledTime:
    """Stands in for gleanwork's `time`: each pause is recorded and slept at a
    fraction of its length; hook(seconds) runs before the sleep."""

    def __init__(self, factor=0.1, hook=None):
        self.factor = factor
        self.hook = hook
        self.sleeps = []

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if self.hook:
            self.hook(seconds)
        real_time.sleep(seconds * self.factor)

    def __getattr__(self, name):  # time.time() and the rest: the real ones
        return getattr(real_time, name)


class Outputs:
    """Everything written to the standard streams during the test."""

    def __init__(self, capfd):
        self.capfd = capfd
        self.out = self.err = ""

    def read(self):
        out, err = self.capfd.readouterr()
        self.out += out
        self.err += err
        return self.out, self.err


def credential_forms():
    """The credentials as they could appear in text or JSON."""
    forms = set()
    for secret in (EMAIL, PASSWORD):
        forms |= {secret, json.dumps(secret)[1:-1], json.dumps(secret, ensure_ascii=False)[1:-1]}
    return forms


@pytest.fixture
def workdir(tmp_path, monkeypatch, capfd):
    """A fresh working directory; afterwards no credential may show in any file
    written there, on standard output or on standard error, whatever the outcome."""
    monkeypatch.chdir(tmp_path)
    outputs = Outputs(capfd)
    yield outputs
    out, err = outputs.read()
    for form in credential_forms():
        assert form not in out and form not in err
        for path in tmp_path.rglob("*"):
            if path.is_file():
                assert form.encode("utf-8") not in path.read_bytes(), path


@pytest.fixture
def scaled_time(gw, monkeypatch):
    clock = ScaledTime(0.1)
    monkeypatch.setattr(gw, "time", clock)
    return clock


@pytest.fixture
def closes(gw, monkeypatch):
    """Records each close() of the scrapers module simple creates."""
    calls = []

    class Watched(gw.FacebookScraper):
        def close(self):
            calls.append(self.driver)
            return super().close()

    monkeypatch.setattr(simple, "FacebookScraper", Watched)
    return calls


def creation_time(story):
    timestamp = story.get("comet_sections", {}).get("timestamp", {}).get("story", {})
    return timestamp.get("creation_time", story.get("creation_time"))


def post_id(story):
    return story.get("post_id") or story.get("id")


def typed_inputs(test_site, field):
    return [e for e in test_site.key_events if e and e.get("field") == field and e.get("kind") == "input"]


def test_scrape_signs_in_scrolls_and_returns_the_newest_posts(
        gw, chromium, test_site, browser_processes, workdir, scaled_time, closes):
    random.seed(20240611)
    posts = simple.scrape_facebook_posts(EMAIL, PASSWORD, PAGE, 5, "posts.json")

    # The browser is gone once the call returns.
    assert len(closes) == 1
    browser_processes.assert_none_left()

    # Signed in with the credentials exactly as given, one key at a time.
    assert [(s["email"], s["password"]) for s in test_site.logins] == [(EMAIL, PASSWORD)]
    counts = test_site.logins[0]["key_counts"]
    assert counts["email"]["input"] == len(EMAIL) and counts["pass"]["input"] == len(PASSWORD)
    test_site.wait_for(lambda: len(typed_inputs(test_site, "pass")) == len(PASSWORD), what="key reports")
    assert len(typed_inputs(test_site, "email")) == len(EMAIL)
    assert [r["path"] for r in test_site.requests if r["method"] == "GET" and r["path"] != "/favicon.ico"][:3] == [
        "/login", "/", "/riverside.bakery"]

    # The page load's answer went to the initial capture; scrolling fetched the
    # rest, and the newest five of those were returned and written.
    cursors = [a["cursor"] for a in test_site.graphql_answers]
    assert cursors[:3] == [0, 1, 2]
    first_page = {post_id(s) for s in test_site.stories[:test_site.page_size]}
    later = test_site.stories[test_site.page_size:]
    newest = sorted(later, key=creation_time, reverse=True)[:5]
    assert len(posts) == 5
    assert {p["post_id"] for p in posts} == {post_id(s) for s in newest}
    assert not first_page & {p["post_id"] for p in posts}
    assert [p["created_time"] for p in posts] == sorted((p["created_time"] for p in posts), reverse=True)

    assert os.listdir(".") == ["posts.json"]
    with open("posts.json", encoding="utf-8") as f:
        assert json.load(f) == json.loads(json.dumps(posts))

    # The pauses came in their written order.
    sleeps = scaled_time.sleeps
    assert 1.5 <= sleeps[0] <= 2.5
    at = sleeps.index(7)
    assert 2 <= sleeps[at - 1] <= 4  # after opening the page
    assert 3 not in sleeps[at:]  # the first capture held the page load's answer
    assert sleeps[at:].count(1.5) == 5 and sleeps[-1] == 2
    assert workdir.read() == (BANNER, "")


def test_a_login_page_without_the_password_field_times_out(
        gw, chromium, test_site, browser_processes, workdir, scaled_time, closes, monkeypatch):
    test_site.login_has_password = False
    random.seed(1)
    # The real wait at a tenth of its time, through the module-level name.
    waits = []

    def short_wait(driver, timeout, *args, **kwargs):
        waits.append(timeout)
        return WebDriverWait(driver, timeout * 0.1, *args, **kwargs)

    monkeypatch.setattr(gw, "WebDriverWait", short_wait)
    started = real_time.monotonic()
    with pytest.raises(TimeoutException):
        simple.scrape_facebook_posts(EMAIL, PASSWORD, PAGE, 3, "posts.json")
    assert waits == [15, 15]  # the e-mail field was found; the password field never came
    assert real_time.monotonic() - started >= 1.5  # the shortened wait ran its course
    assert len(closes) == 1
    browser_processes.assert_none_left()
    # The e-mail address was typed; nothing was submitted, no page opened, no file written.
    test_site.wait_for(lambda: len(typed_inputs(test_site, "email")) == len(EMAIL), what="key reports")
    assert test_site.logins == [] and test_site.requests_to("/riverside.bakery") == []
    assert os.listdir(".") == []
    assert workdir.read()[0] == BANNER


def test_a_browser_that_dies_while_scrolling(gw, chromium, test_site, browser_processes, workdir, closes,
                                            monkeypatch):
    killed = []

    def kill_during_first_scroll(seconds):
        # After the pipeline's first wait (7 s), the next short pause is a scroll step's.
        if killed or 7 not in clock.sleeps[:-1] or not 0.1 <= seconds <= 0.3:
            return
        for pid in browser_process_ids():
            try:
                os.kill(pid, signal.SIGKILL)
                killed.append(pid)
            except OSError:
                pass

    clock = ScaledTime(0.1, hook=kill_during_first_scroll)
    monkeypatch.setattr(gw, "time", clock)
    random.seed(2)
    with pytest.raises(Exception) as caught:
        simple.scrape_facebook_posts(EMAIL, PASSWORD, PAGE, 5, "posts.json")
    assert killed, "the browser was not killed"
    assert not isinstance(caught.value, TimeoutException)
    assert len(closes) == 1  # the clean-up ran; its own failure is not what was raised
    browser_processes.assert_none_left()
    assert clock.sleeps.count(1.5) == 0  # the first scroll did not finish
    assert os.listdir(".") == []
    assert workdir.read()[0] == BANNER
