"""Sign-in, navigation and human-paced typing and scrolling, against doubles.

Every double writes into one shared event list, so a test sees the exact
interleaving of keys, random draws, pauses and browser calls.
"""
import random

import pytest
from selenium.common.exceptions import NoSuchElementException, TimeoutException

from leak_check import growth_in_bytes


class Events(list):
    pass


class RecordingTime:
    """Stands in for the module-level `time`: records each pause."""

    def __init__(self, events):
        self.events = events

    def sleep(self, seconds):
        self.events.append(("sleep", seconds))


class ScriptedRandom:
    """Stands in for the module-level `random`: uniform gives the midpoint,
    random() and randint() give scripted values; every draw is recorded."""

    def __init__(self, events, randoms=(), randints=()):
        self.events = events
        self.randoms = list(randoms)
        self.randints = list(randints)

    def uniform(self, a, b):
        self.events.append(("uniform", a, b))
        return (a + b) / 2

    def random(self):
        self.events.append(("random",))
        return self.randoms.pop(0) if self.randoms else 0.5

    def randint(self, a, b):
        self.events.append(("randint", a, b))
        return self.randints.pop(0)


class FakeElement:
    def __init__(self, events, name, fail_at=None):
        self.events = events
        self.name = name
        self.fail_at = fail_at
        self.typed = []

    def send_keys(self, text):
        if len(self.typed) == self.fail_at:
            raise RuntimeError("element went stale")
        self.typed.append(text)
        self.events.append(("send_keys", self.name, text))


class FakeDriver:
    def __init__(self, events):
        self.events = events

    def get(self, url):
        self.events.append(("get", url))

    def execute_script(self, script):
        self.events.append(("script", script))

    def find_element(self, by, path):
        self.events.append(("find_element", by, path))
        return "BUTTON"


@pytest.fixture
def events():
    return Events()


@pytest.fixture
def pauses(gw, events, monkeypatch):
    monkeypatch.setattr(gw, "time", RecordingTime(events))
    return events


def scripted_random(gw, events, monkeypatch, **script):
    fake = ScriptedRandom(events, **script)
    monkeypatch.setattr(gw, "random", fake)
    return fake


def typing_events(name, text, extra_after=()):
    """What typing `text` records when every random() is 0.5 except at the indices in extra_after."""
    out = []
    for i, ch in enumerate(text):
        out += [("send_keys", name, ch), ("uniform", 0.02, 0.08), ("sleep", 0.05), ("random",)]
        if i in extra_after:
            out += [("uniform", 0.1, 0.2), ("sleep", 0.15000000000000002)]
    return out


# --- simulate_human_typing ---------------------------------------------------

@pytest.mark.parametrize("text,keys", [
    ("", []),
    ("abc", ["a", "b", "c"]),
    ("pa ss\tw😀rd", list("pa ss\tw😀rd")),  # one key per code point, whitespace included
    (["ab", "c"], ["ab", "c"]),  # any iterable: each item is sent as it is
])
def test_typing_sends_one_item_at_a_time(gw, scraper, events, pauses, monkeypatch, text, keys):
    scripted_random(gw, events, monkeypatch)
    element = FakeElement(events, "field")
    assert scraper.simulate_human_typing(element, text) is None
    assert element.typed == keys
    expected = []
    for key in keys:
        expected += [("send_keys", "field", key), ("uniform", 0.02, 0.08), ("sleep", 0.05), ("random",)]
    assert events == expected


def test_typing_adds_an_extra_pause_only_below_one_in_twenty(gw, scraper, events, pauses, monkeypatch):
    # 0.05 itself is not below the threshold.
    scripted_random(gw, events, monkeypatch, randoms=[0.049999, 0.05, 0.0, 0.9])
    scraper.simulate_human_typing(FakeElement(events, "f"), "abcd")
    assert events == typing_events("f", "abcd", extra_after={0, 2})


def test_typing_with_the_seeded_generator_is_repeatable(gw, scraper, events, pauses):
    text = "x" * 400

    def run():
        events.clear()
        random.seed(20240611)
        scraper.simulate_human_typing(FakeElement(events, "f"), text)
        return [e[1] for e in events if e[0] == "sleep"]

    first = run()
    assert first == run()
    short = [s for s in first if s < 0.1]
    extra = [s for s in first if s >= 0.1]
    assert len(short) == 400 and all(0.02 <= s <= 0.08 for s in short)
    assert all(0.1 <= s <= 0.2 for s in extra) and 4 <= len(extra) <= 45


def test_typing_stops_at_a_failing_key(gw, scraper, events, pauses, monkeypatch):
    scripted_random(gw, events, monkeypatch)
    element = FakeElement(events, "f", fail_at=2)
    with pytest.raises(RuntimeError, match="element went stale"):
        scraper.simulate_human_typing(element, "abcd")
    assert element.typed == ["a", "b"]


def test_typing_something_not_iterable_raises_type_error(scraper, pauses):
    with pytest.raises(TypeError):
        scraper.simulate_human_typing(FakeElement([], "f"), 42)


# --- login -------------------------------------------------------------------

@pytest.fixture
def selenium_doubles(gw, events, monkeypatch):
    """WebDriverWait, EC, By and ActionChains doubles bound in the module namespace."""
    fields = {"email": FakeElement(events, "email"), "pass": FakeElement(events, "pass")}
    missing = set()

    class By:
        NAME = "by-name"
        XPATH = "by-xpath"

    class EC:
        @staticmethod
        def presence_of_element_located(locator):
            events.append(("presence_of_element_located", locator))
            return ("condition", locator)

    class WebDriverWait:
        def __init__(self, *args, **kwargs):
            events.append(("WebDriverWait", args, kwargs))

        def until(self, condition):
            events.append(("until", condition))
            name = condition[1][1]
            if name in missing:
                raise TimeoutException()
            return fields[name]

    class ActionChains:
        def __init__(self, *args, **kwargs):
            events.append(("ActionChains", args, kwargs))

        def move_to_element(self, element):
            events.append(("move_to_element", element))
            return self

        def pause(self, seconds):
            events.append(("pause", seconds))
            return self

        def click(self, *args):
            events.append(("click", args))
            return self

        def perform(self):
            events.append(("perform",))

    for name, value in [("By", By), ("EC", EC), ("WebDriverWait", WebDriverWait), ("ActionChains", ActionChains)]:
        monkeypatch.setattr(gw, name, value)
    return fields, missing


def field_wait(driver, name):
    return [("WebDriverWait", (driver, 15), {}), ("presence_of_element_located", ("by-name", name)),
            ("until", ("condition", ("by-name", name)))]


def test_login_sequence(gw, events, pauses, selenium_doubles, monkeypatch):
    scripted_random(gw, events, monkeypatch, randoms=[0.5, 0.01, 0.5])
    scraper = gw.FacebookScraper("ab", "c")
    driver = scraper.driver = FakeDriver(events)
    assert scraper.login() is None
    assert events == [
        ("get", "https://www.facebook.com/login"),
        ("uniform", 1.5, 2.5), ("sleep", 2.0),
        *field_wait(driver, "email"),
        ("uniform", 0.5, 1), ("sleep", 0.75),
        *typing_events("email", "ab", extra_after={1}),
        ("uniform", 1, 2), ("sleep", 1.5),
        *field_wait(driver, "pass"),
        ("uniform", 0.5, 1), ("sleep", 0.75),
        *typing_events("pass", "c"),
        ("uniform", 1, 2), ("sleep", 1.5),
        ("find_element", "by-xpath", "//button[@type='submit']"),
        # The pointer's rest is drawn while the chain is built, before perform().
        ("ActionChains", (driver,), {}), ("move_to_element", "BUTTON"),
        ("uniform", 1, 2), ("pause", 1.5), ("click", ()), ("perform",),
        ("uniform", 8, 12), ("sleep", 10.0),
    ]
    assert selenium_doubles[0]["email"].typed == ["a", "b"]


def test_login_types_through_the_instances_own_typing_method(gw, events, pauses, selenium_doubles, monkeypatch):
    scripted_random(gw, events, monkeypatch)
    typed = []

    class Scraper(gw.FacebookScraper):
        def simulate_human_typing(self, element, text):
            typed.append((element.name, text))

    email, password = object(), object()  # credentials are passed on as they are
    scraper = Scraper(email, password)
    scraper.driver = FakeDriver(events)
    scraper.login()
    assert typed == [("email", email), ("pass", password)]


def test_login_with_seeded_random_pauses_within_bounds(gw, events, pauses, selenium_doubles):
    scraper = gw.FacebookScraper("me@example.com", "secret")
    scraper.driver = FakeDriver(events)

    def run():
        events.clear()
        random.seed(5)
        scraper.login()
        return [e[1] for e in events if e[0] in ("sleep", "pause")]

    first = run()
    assert first == run()
    fixed = [s for s in first if s > 0.2]  # the typing pauses are all at most 0.2 s
    bounds = [(1.5, 2.5), (0.5, 1), (1, 2), (0.5, 1), (1, 2), (1, 2), (8, 12)]
    assert len(fixed) == len(bounds)
    assert all(lo <= s <= hi for s, (lo, hi) in zip(fixed, bounds))


def test_login_times_out_when_the_password_field_never_appears(gw, events, pauses, selenium_doubles, monkeypatch):
    scripted_random(gw, events, monkeypatch)
    fields, missing = selenium_doubles
    missing.add("pass")
    scraper = gw.FacebookScraper("ab", "c")
    scraper.driver = FakeDriver(events)
    with pytest.raises(TimeoutException):
        scraper.login()
    assert fields["email"].typed == ["a", "b"] and fields["pass"].typed == []
    assert not any(e[0] in ("find_element", "ActionChains") for e in events)


def test_login_without_a_submit_button_fails_at_once(gw, events, pauses, selenium_doubles, monkeypatch):
    scripted_random(gw, events, monkeypatch)

    class NoButton(FakeDriver):
        def find_element(self, by, path):
            raise NoSuchElementException("no button")

    scraper = gw.FacebookScraper("e", "p")
    scraper.driver = NoButton(events)
    with pytest.raises(NoSuchElementException):
        scraper.login()
    assert events[-2:] == [("uniform", 1, 2), ("sleep", 1.5)]


# --- navigate_to_profile -----------------------------------------------------

@pytest.mark.parametrize("url", ["https://www.facebook.com/somepage", "facebook.com/no-scheme", ""])
def test_navigate_hands_the_address_over_unchanged(gw, scraper, events, pauses, monkeypatch, url):
    scripted_random(gw, events, monkeypatch)
    seen = []

    class Driver:
        def get(self, address):
            seen.append(address)

    scraper.driver = Driver()
    assert scraper.navigate_to_profile(url) is None
    assert len(seen) == 1 and seen[0] is url
    assert events == [("uniform", 2, 4), ("sleep", 3.0)]


# --- slow_scroll -------------------------------------------------------------

@pytest.mark.parametrize("kwargs,steps,size", [
    ({"step": 150}, 2, "75"),
    ({"step": 150}, 3, "50"),
    ({}, 2, "250"),
    ({}, 3, "166"),
    ({"step": 1}, 2, "0"),
    ({"step": 1}, 3, "0"),
    ({"step": -150}, 2, "-75"),
    ({"step": -150}, 3, "-50"),
    ({"step": 150.0}, 2, "75.0"),
    ({"step": 150.0}, 3, "50.0"),
    ({"step": -1}, 2, "-1"),  # floor division rounds down
])
def test_slow_scroll(gw, scraper, events, pauses, monkeypatch, kwargs, steps, size):
    scripted_random(gw, events, monkeypatch, randints=[steps])
    scraper.driver = FakeDriver(events)
    assert scraper.slow_scroll(**kwargs) is None
    one_step = [("script", f"window.scrollBy(0, {size});"), ("uniform", 0.1, 0.3), ("sleep", 0.2)]
    assert events == [("randint", 2, 3), *one_step * steps, ("uniform", 0.5, 1.0), ("sleep", 0.75)]


def test_slow_scroll_with_seeded_random(gw, scraper, events, pauses):
    scraper.driver = FakeDriver(events)
    random.seed(11)
    for _ in range(40):
        scraper.slow_scroll(step=150)
    scripts = [e[1] for e in events if e[0] == "script"]
    assert set(scripts) == {"window.scrollBy(0, 75);", "window.scrollBy(0, 50);"}
    total = sum(e[1] for e in events if e[0] == "sleep")
    assert 40 * 0.7 <= total <= 40 * 1.9


def test_slow_scroll_stops_at_a_failing_script(gw, scraper, events, pauses, monkeypatch):
    scripted_random(gw, events, monkeypatch, randints=[3])

    class Failing(FakeDriver):
        def execute_script(self, script):
            super().execute_script(script)
            if len([e for e in self.events if e[0] == "script"]) == 2:
                raise RuntimeError("script failed")

    scraper.driver = Failing(events)
    with pytest.raises(RuntimeError, match="script failed"):
        scraper.slow_scroll()
    assert [e[0] for e in events] == ["randint", "script", "uniform", "sleep", "script"]


# --- without a browser -------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda s: s.login(),
    lambda s: s.navigate_to_profile("https://www.facebook.com/x"),
    lambda s: s.slow_scroll(),
    lambda s: s.slow_scroll(step=150),
])
def test_browser_steps_without_a_browser_raise_attribute_error(scraper, events, pauses, call):
    with pytest.raises(AttributeError):
        call(scraper)
    assert not [e for e in events if e[0] == "sleep"]


def test_repeated_input_steps_do_not_leak(gw, scraper, events, pauses, selenium_doubles):
    scraper.driver = FakeDriver(events)

    def work():
        events.clear()
        for element in selenium_doubles[0].values():
            element.typed.clear()
        scraper.login()
        scraper.navigate_to_profile("https://www.facebook.com/x")
        scraper.slow_scroll(step=150)
        scraper.slow_scroll(step=150.0)

    assert growth_in_bytes([work, events.clear], rounds=500, warmup=20) < 64 * 1024
