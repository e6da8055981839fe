"""Browser start-up: the options handed to Chrome, the user agent, the DevTools domains."""
import json
import random
import time
import types

import pytest

UA_120 = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
          "Chrome/120.0.0.0 Safari/537.36")
UA_121 = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
          "Chrome/121.0.0.0 Safari/537.36")
HIDE_WEBDRIVER = "Object.defineProperty(navigator, 'webdriver', {get: () => undefined})"

ARGUMENTS = [
    "--disable-notifications",
    "--disable-popup-blocking",
    "--disable-blink-features=AutomationControlled",
    "--disable-dev-shm-usage",
    "--no-sandbox",
    "--headless",
    "--disable-gpu",
    "--no-first-run",
    "--disable-default-apps",
]
EXPERIMENTAL = [
    ("perfLoggingPrefs", {"enableNetwork": True, "enablePage": False}),
    ("prefs", {"credentials_enable_service": False, "profile.password_manager_enabled": False,
               "profile.default_content_setting_values.notifications": 2}),
    ("excludeSwitches", ["enable-automation", "enable-logging"]),
    ("useAutomationExtension", False),
]


class RecordingOptions:
    """Stands in for ChromeOptions: records every call in order.

    It empties each mapping and list it is given once recorded, so a later
    start sees whether it was handed new objects.
    """

    def __init__(self, calls):
        self.calls = calls

    def _record(self, *call):
        self.calls.append(tuple(_copy(c) for c in call))
        for value in call[1:]:
            if isinstance(value, (dict, list)):
                value.clear()

    def set_capability(self, name, value):
        self._record("set_capability", name, value)

    def add_experimental_option(self, name, value):
        self._record("add_experimental_option", name, value)

    def add_argument(self, argument):
        self._record("add_argument", argument)


def _copy(value):
    return {k: _copy(v) for k, v in value.items()} if isinstance(value, dict) else (
        [_copy(v) for v in value] if isinstance(value, list) else value)


class RecordingDriver:
    def __init__(self, calls, fail=None):
        self.calls, self.fail = calls, fail or {}

    def execute_script(self, script):
        self.calls.append(("execute_script", script))
        if "execute_script" in self.fail:
            raise self.fail["execute_script"]()

    def execute_cdp_cmd(self, command, params):
        self.calls.append(("execute_cdp_cmd", command, dict(params)))
        if command in self.fail:
            raise self.fail[command]()
        return {}

    def quit(self):
        self.calls.append(("quit",))


class RecordingWebdriver:
    """Stands in for the selenium webdriver package."""

    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail or {}
        self.drivers = []
        self.options = []

    def ChromeOptions(self, *args, **kwargs):
        assert not args and not kwargs
        self.calls.append(("ChromeOptions",))
        options = RecordingOptions(self.calls)
        self.options.append(options)
        return options

    def Chrome(self, *args, **kwargs):
        self.calls.append(("Chrome", args, kwargs))
        if "Chrome" in self.fail:
            raise self.fail["Chrome"]()
        driver = RecordingDriver(self.calls, self.fail)
        self.drivers.append(driver)
        return driver


@pytest.fixture
def recording_webdriver(gw, monkeypatch):
    double = RecordingWebdriver()
    monkeypatch.setattr(gw, "webdriver", double)
    return double


def option_calls(calls, kind):
    return [c[1:] for c in calls if c[0] == kind]


def test_start_up_makes_its_calls_in_order(scraper, recording_webdriver):
    assert scraper.initialize_driver() is None
    calls = recording_webdriver.calls
    options = recording_webdriver.options[0]
    user_agent = [c for c in calls if c[0] == "add_argument"][-1][1]
    assert user_agent in ("user-agent=" + UA_120, "user-agent=" + UA_121)
    assert calls == [
        ("ChromeOptions",),
        ("set_capability", "goog:loggingPrefs", {"performance": "ALL"}),
        ("add_experimental_option", *EXPERIMENTAL[0]),
        ("add_argument", "--disable-notifications"),
        ("add_argument", "--disable-popup-blocking"),
        ("add_experimental_option", *EXPERIMENTAL[1]),
        ("add_argument", "--disable-blink-features=AutomationControlled"),
        ("add_experimental_option", *EXPERIMENTAL[2]),
        ("add_experimental_option", *EXPERIMENTAL[3]),
        *[("add_argument", a) for a in ARGUMENTS[3:]],
        ("add_argument", user_agent),
        ("Chrome", (), {"options": options}),
        ("execute_script", HIDE_WEBDRIVER),
        ("execute_cdp_cmd", "Network.enable", {}),
        ("execute_cdp_cmd", "Page.enable", {}),
    ]
    assert scraper.driver is recording_webdriver.drivers[0]


def test_argument_and_option_lists(scraper, recording_webdriver):
    scraper.initialize_driver()
    calls = recording_webdriver.calls
    assert [a for (a,) in option_calls(calls, "add_argument")][:-1] == ARGUMENTS
    assert option_calls(calls, "add_experimental_option") == EXPERIMENTAL
    assert calls[1][0] == "set_capability"


def test_each_start_hands_over_new_objects(scraper, recording_webdriver):
    # The recording options empty what they were given; the second start must not care.
    scraper.initialize_driver()
    first = recording_webdriver.calls[:]
    recording_webdriver.calls.clear()
    scraper.initialize_driver()
    strip_agent = [c for c in first if not (c[0] == "add_argument" and c[1].startswith("user-agent="))]
    again = [c for c in recording_webdriver.calls if not (c[0] == "add_argument" and c[1].startswith("user-agent="))]
    assert [c for c in again if c[0] != "Chrome"] == [c for c in strip_agent if c[0] != "Chrome"]


def test_second_start_overwrites_the_driver_and_quits_nothing(scraper, recording_webdriver):
    scraper.initialize_driver()
    scraper.initialize_driver()
    first, second = recording_webdriver.drivers
    assert scraper.driver is second
    assert ("quit",) not in recording_webdriver.calls


@pytest.mark.parametrize("seed", [0, 1, 7, 42, 1234])
def test_user_agent_follows_the_seeded_generator(scraper, recording_webdriver, seed):
    random.seed(seed)
    expected = random.choice([UA_120, UA_121])
    random.seed(seed)
    scraper.initialize_driver()
    assert option_calls(recording_webdriver.calls, "add_argument")[-1] == ("user-agent=" + expected,)


def test_both_user_agents_occur(scraper, recording_webdriver):
    seen = set()
    for seed in range(40):
        random.seed(seed)
        recording_webdriver.calls.clear()
        scraper.initialize_driver()
        seen.add(option_calls(recording_webdriver.calls, "add_argument")[-1][0])
    assert seen == {"user-agent=" + UA_120, "user-agent=" + UA_121}


def test_choice_goes_through_the_module_level_random(scraper, gw, recording_webdriver, monkeypatch):
    offered = []

    def choice(seq):
        offered.append(list(seq))
        return 121  # formatted as an f-string would

    monkeypatch.setattr(gw, "random", types.SimpleNamespace(choice=choice))
    scraper.initialize_driver()
    assert offered == [[UA_120, UA_121]]
    assert option_calls(recording_webdriver.calls, "add_argument")[-1] == ("user-agent=121",)


@pytest.mark.parametrize("failing, sent", [
    ("Network.enable", ["Network.enable"]),
    ("Page.enable", ["Network.enable", "Page.enable"]),
])
@pytest.mark.parametrize("error", [RuntimeError, ValueError, Exception])
def test_refused_devtools_domain_still_gives_a_started_scraper(gw, scraper, monkeypatch, failing, sent, error):
    double = RecordingWebdriver(fail={failing: error})
    monkeypatch.setattr(gw, "webdriver", double)
    assert scraper.initialize_driver() is None
    assert scraper.driver is double.drivers[0]
    assert [c[1] for c in double.calls if c[0] == "execute_cdp_cmd"] == sent


@pytest.mark.parametrize("failing", ["Network.enable", "Page.enable"])
def test_interrupt_in_a_devtools_command_reaches_the_caller(gw, scraper, monkeypatch, failing):
    double = RecordingWebdriver(fail={failing: KeyboardInterrupt})
    monkeypatch.setattr(gw, "webdriver", double)
    with pytest.raises(KeyboardInterrupt):
        scraper.initialize_driver()
    assert scraper.driver is double.drivers[0]


def test_chrome_failing_to_start_leaves_driver_unset(gw, scraper, monkeypatch):
    class NoChrome(Exception):
        pass

    double = RecordingWebdriver(fail={"Chrome": NoChrome})
    monkeypatch.setattr(gw, "webdriver", double)
    with pytest.raises(NoChrome):
        scraper.initialize_driver()
    assert scraper.driver is None
    assert double.calls[-1][0] == "Chrome"


def test_failing_page_script_reaches_the_caller_with_the_driver_set(gw, scraper, monkeypatch):
    double = RecordingWebdriver(fail={"execute_script": RuntimeError})
    monkeypatch.setattr(gw, "webdriver", double)
    with pytest.raises(RuntimeError):
        scraper.initialize_driver()
    assert scraper.driver is double.drivers[0]
    assert not [c for c in double.calls if c[0] == "execute_cdp_cmd"]


def test_failing_option_call_reaches_the_caller(gw, scraper, monkeypatch):
    class Options(RecordingOptions):
        def add_argument(self, argument):
            if argument == "--headless":
                raise TypeError("no headless here")
            super().add_argument(argument)

    double = RecordingWebdriver()
    double.ChromeOptions = lambda: Options(double.calls)
    monkeypatch.setattr(gw, "webdriver", double)
    with pytest.raises(TypeError):
        scraper.initialize_driver()
    assert scraper.driver is None and not double.drivers


def test_webdriver_is_looked_up_at_call_time(gw, scraper, monkeypatch):
    first, second = RecordingWebdriver(), RecordingWebdriver()
    monkeypatch.setattr(gw, "webdriver", first)
    scraper.initialize_driver()
    monkeypatch.setattr(gw, "webdriver", second)
    scraper.initialize_driver()
    assert scraper.driver is second.drivers[0] and len(first.drivers) == 1


def test_webdriver_replaced_between_options_and_start(gw, scraper, monkeypatch):
    # webdriver.Chrome is looked up again after the options are built.
    later = RecordingWebdriver()

    class Switching(RecordingWebdriver):
        def ChromeOptions(self):
            monkeypatch.setattr(gw, "webdriver", later)
            return super().ChromeOptions()

    monkeypatch.setattr(gw, "webdriver", Switching())
    scraper.initialize_driver()
    assert scraper.driver is later.drivers[0]


def test_only_the_driver_is_stored(scraper, recording_webdriver):
    scraper.initialize_driver()
    assert set(vars(scraper)) == {"email", "password", "driver", "graphql_responses"}


# --- with a real browser -----------------------------------------------------


def command_lines(pids):
    """The command line of each process that is still there, as one text
    (Chromium rewrites its own into a single string)."""
    found = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                found[pid] = " ".join(f.read().decode(errors="replace").split("\0")).strip()
        except OSError:
            pass
    return found


def test_real_chromium_starts_headless_with_these_options(gw, scraper, chromium, test_site, browser_processes):
    random.seed(5)
    expected_agent = random.choice([UA_120, UA_121])
    random.seed(5)
    assert scraper.initialize_driver() is None
    driver = scraper.driver
    assert driver is chromium.drivers[0]

    # The options as handed over: ours after the test site's own flags.
    (options,) = chromium.options
    assert options.arguments == chromium.flags + ARGUMENTS + ["user-agent=" + expected_agent]
    assert [(k, options.experimental_options[k]) for k in options.experimental_options] == EXPERIMENTAL
    assert options.to_capabilities()["goog:loggingPrefs"] == {"performance": "ALL"}

    # The browser as it runs: headless, our agent, the marker hidden in the first page.
    assert driver.execute_script("return navigator.webdriver") is None
    assert driver.execute_script("return navigator.userAgent") == expected_agent
    lines = command_lines(browser_processes.note()).values()
    browsers = [line for line in lines if line.startswith("/usr/lib/chromium/chromium ") and " --type=" not in line]
    assert len(browsers) == 1
    assert " --headless " in browsers[0] + " " and " --user-agent=" + expected_agent + " " in browsers[0] + " "

    # Performance logging of network events works, and so does the network domain.
    driver.get(test_site.url("/a.page"))
    test_site.wait_for(lambda: test_site.graphql_answers, what="a GraphQL request")
    events = []
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not any(
            e["method"] == "Network.loadingFinished" and e["params"]["requestId"] in graphql_ids(events)
            for e in events):
        events += [json.loads(entry["message"])["message"] for entry in driver.get_log("performance")]
        time.sleep(0.1)
    (request_id,) = graphql_ids(events)
    assert {"Network.requestWillBeSent", "Network.responseReceived"} <= {e["method"] for e in events}
    body = driver.execute_cdp_cmd("Network.getResponseBody", {"requestId": request_id})["body"]
    assert body == test_site.graphql_answers[0]["body"]

    scraper.close()
    browser_processes.assert_none_left()


def graphql_ids(events):
    return {e["params"]["requestId"] for e in events
            if e["method"] == "Network.responseReceived" and e["params"]["response"]["url"].endswith("/api/graphql/")}
