"""Shared fixtures: the module under test, scrapers, and a fake WebDriver."""
import json
import os

import pytest

import tarnwick.gleanwork as gleanwork_module

# Times rendered by the package must not depend on the machine's zone: every
# test runs in a zone far from UTC.
os.environ["TZ"] = "America/St_Johns"
if hasattr(__import__("time"), "tzset"):
    __import__("time").tzset()

if not str(getattr(gleanwork_module, "__file__", "")).endswith(".so"):
    raise RuntimeError(
        "tarnwick.gleanwork resolved to the source folder, not the built module: "
        "run the tests with the pytest script (not `python -m pytest` from the checkout), "
        "or put a build's stage folder on PYTHONPATH"
    )


# Fixtures that start a real Chromium; tests using them are marked "browser".
BROWSER_FIXTURES = {"test_site"}


def pytest_collection_modifyitems(items):
    for item in items:
        if BROWSER_FIXTURES & set(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.browser)


@pytest.fixture
def gw():
    """The module tarnwick.gleanwork."""
    return gleanwork_module


@pytest.fixture
def scraper(gw):
    return gw.FacebookScraper("reader@example.com", "not-a-real-password")


class FakeDriver:
    """A WebDriver double for the capture: a performance log and response bodies.

    ``log`` is a list of performance-log entries (mappings with "message");
    ``bodies`` maps a request id to the reply of Network.getResponseBody, or to
    an exception instance to raise.
    """

    def __init__(self, log=(), bodies=None):
        self.log = list(log)
        self.bodies = dict(bodies or {})
        self.calls = []

    def get_log(self, name):
        self.calls.append(("get_log", name))
        entries, self.log = self.log, []
        return entries

    def execute_cdp_cmd(self, command, params):
        self.calls.append(("execute_cdp_cmd", command, params))
        reply = self.bodies.get(params.get("requestId"), {})
        if isinstance(reply, BaseException):
            raise reply
        return reply

    def quit(self):
        self.calls.append(("quit",))


def log_entry(request_id, url, method="Network.responseReceived"):
    """One performance-log entry as Chrome's driver hands it out."""
    event = {"method": method, "params": {"requestId": request_id, "response": {"url": url}}}
    return {"level": "INFO", "message": json.dumps({"message": event, "webview": "x"}), "timestamp": 0}


@pytest.fixture
def fake_driver_class():
    return FakeDriver
