"""Interrupts and exit requests in the middle of a parse or a capture reach the
caller: the data guards catch exceptions derived from Exception only."""
import json
import signal
import time
import types

import pytest

from conftest import FakeDriver, log_entry

GRAPHQL_URL = "https://www.facebook.com/api/graphql/"


class Raising(dict):
    """A mapping whose every read raises `error`."""

    def __init__(self, error):
        super().__init__()
        self.error = error

    def get(self, *args):
        raise self.error()

    def __getitem__(self, key):
        raise self.error()

    def __contains__(self, key):
        raise self.error()

    def items(self):
        raise self.error()


class Number:
    """A creation time that raises `error` when converted."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error()

    __int__ = __float__ = __index__


def profile_story(**profile):
    return {"post_id": "1", "feedback": {"owning_profile": {"id": "p", "username": "h", **profile}}}


def overriding(gw, name, error):
    """A scraper whose method `name` raises `error`."""

    def raise_(self, *args):
        raise error()

    return type("Overriding", (gw.FacebookScraper,), {name: raise_})("e", "p")


def capture_with_failing_line(gw, scraper, error, monkeypatch):
    def loads(text):
        if text == '"stop"':
            raise error()
        return json.loads(text)

    monkeypatch.setattr(gw, "json", types.SimpleNamespace(loads=loads))
    scraper.driver = FakeDriver([log_entry("1", GRAPHQL_URL)], {"1": {"body": '[1]\n"stop"\n[3]'}})
    return scraper.capture_graphql_responses()


# Each guard, reached by a mapping subclass, a value or an override that raises.
CASES = {
    "capture line decode": capture_with_failing_line,
    "_get_ufi_feedback": lambda gw, s, e, mp: s._get_ufi_feedback(Raising(e)),
    "_extract_reactions_breakdown": lambda gw, s, e, mp: s._extract_reactions_breakdown(Raising(e)),
    "_extract_reactions_breakdown total": lambda gw, s, e, mp: overriding(gw, "_extract_number", e)
    ._extract_reactions_breakdown({"reaction_count": 3}),
    "_determine_post_type": lambda gw, s, e, mp: s._determine_post_type({}, [Raising(e)]),
    "_extract_video_data": lambda gw, s, e, mp: s._extract_video_data([Raising(e)]),
    "_extract_video_duration": lambda gw, s, e, mp: s._extract_video_duration(Raising(e)),
    "_extract_video_url": lambda gw, s, e, mp: s._extract_video_url(Raising(e)),
    "_format_attachments": lambda gw, s, e, mp: s._format_attachments([Raising(e)], {}),
    "_extract_page_info": lambda gw, s, e, mp: s._extract_page_info(Raising(e)),
    "_extract_page_info override": lambda gw, s, e, mp: overriding(gw, "_detect_verification", e)
    ._extract_page_info(profile_story()),
    "_extract_page_info creation time": lambda gw, s, e, mp: s._extract_page_info(
        profile_story(creation_time=Number(e))),
    "_check_if_sponsored": lambda gw, s, e, mp: s._check_if_sponsored(Raising(e)),
    "_extract_post_data creation time": lambda gw, s, e, mp: s._extract_post_data(
        {"post_id": "1", "creation_time": Number(e)}, []),
    "parse_graphql_manually": lambda gw, s, e, mp: s.parse_graphql_manually(
        [{"responses": [{"data": {"node": {"timeline_list_feed_units": {"edges": [
            {"node": {"post_id": "1", "comet_sections": {"content": Raising(e)}}}]}}}}]}]),
}


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit], ids=lambda e: e.__name__)
@pytest.mark.parametrize("case", CASES)
def test_interrupts_and_exit_requests_reach_the_caller(gw, scraper, monkeypatch, case, error):
    with pytest.raises(error):
        CASES[case](gw, scraper, error, monkeypatch)


# --- Ctrl-C during long work on plain data -----------------------------------


def timeline_of(count):
    """A capture of one page with `count` (empty) stories, built without copying."""
    edges = [{"node": {}}] * count
    return [{"responses": [{"data": {"node": {"timeline_list_feed_units": {"edges": edges}}}}]}]


def long_parse(scraper, count):
    data = timeline_of(count)
    return lambda: scraper.parse_graphql_manually(data)


class SameLog:
    def __init__(self, log):
        self.log = log

    def get_log(self, name):
        return self.log


def long_capture(scraper, count):
    """A capture of a log of `count` entries that are not responses."""
    message = json.dumps({"message": {"method": "Network.dataReceived", "params": {"requestId": "1"}}})
    scraper.driver = SameLog([{"message": message}] * count)
    return scraper.capture_graphql_responses


def run_timed(call):
    """The processor time `call` takes: other processes sharing the machine
    (other test workers among them) do not stretch it as they do wall time."""
    start = time.thread_time()
    call()
    return time.thread_time() - start


@pytest.mark.parametrize("work", [long_parse, long_capture])
def test_ctrl_c_stops_long_work_promptly(scraper, work):
    # Sized so that the whole work takes about half a second of processor time.
    sample = 50_000
    per_unit = run_timed(work(scraper, sample)) / sample
    count = max(sample, int(0.5 / max(per_unit, 1e-9)))
    whole = run_timed(work(scraper, count))

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    call = work(scraper, count)
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        start = time.thread_time()
        with pytest.raises(KeyboardInterrupt):
            signal.setitimer(signal.ITIMER_REAL, whole / 20)
            call()
            pytest.fail("the work ran to its end")
        stopped = time.thread_time() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # The handler ran long before the end of the work.
    assert stopped < whole / 2, (stopped, whole)
