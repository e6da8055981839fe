"""GraphQL response capture: reading response entries out of the performance log."""
import json
import time
import types

import pytest

from conftest import FakeDriver, log_entry
from leak_check import growth_in_bytes

GRAPHQL_URL = "https://www.facebook.com/api/graphql/"


def raw_entry(message):
    """A log entry with the given "message" member, as it is."""
    return {"level": "INFO", "message": message, "timestamp": 0}


def event_entry(event):
    return raw_entry(json.dumps({"message": event}))


def capture(scraper, log, bodies):
    scraper.driver = FakeDriver(log, bodies)
    return scraper.capture_graphql_responses()


# --- the main path -----------------------------------------------------------


def test_entries_hold_the_documents_of_each_graphql_response_in_log_order(scraper, capsys):
    log = [
        log_entry("1", GRAPHQL_URL),
        log_entry("2", "https://static.example/app.js"),
        log_entry("3", GRAPHQL_URL, method="Network.requestWillBeSent"),
        log_entry("4", "https://www.facebook.com/ajax/GraphQLBatch?x=1"),
        log_entry("5", GRAPHQL_URL + "?doc_id=7"),
    ]
    bodies = {
        "1": {"body": '{"data": {"n": 1}}\n{"label": "x", "path": [0], "data": {"n": 2}}'},
        "2": {"body": '{"data": "not graphql"}'},
        "3": {"body": '{"data": "not a response"}'},
        "4": {"body": "[1, 2]"},
        "5": {"body": '"text"\n3.5\nnull'},
    }
    before = scraper.graphql_responses
    result = capture(scraper, log, bodies)

    assert result is scraper.graphql_responses
    assert result is not before
    assert [list(e) for e in result] == [["url", "request_id", "responses", "timestamp"]] * 3
    assert [(e["url"], e["request_id"], e["responses"]) for e in result] == [
        (GRAPHQL_URL, "1", [{"data": {"n": 1}}, {"label": "x", "path": [0], "data": {"n": 2}}]),
        ("https://www.facebook.com/ajax/GraphQLBatch?x=1", "4", [[1, 2]]),
        (GRAPHQL_URL + "?doc_id=7", "5", ["text", 3.5, None]),
    ]
    assert all(type(e["timestamp"]) is float for e in result)
    # One body fetch per qualifying response, nothing else asked of the browser.
    assert scraper.driver.calls == [("get_log", "performance")] + [
        ("execute_cdp_cmd", "Network.getResponseBody", {"requestId": rid}) for rid in ("1", "4", "5")
    ]
    assert capsys.readouterr() == ("", "")


def test_empty_log_stores_a_new_empty_list(scraper):
    before = scraper.graphql_responses
    result = capture(scraper, [], {})
    assert result == [] and result is scraper.graphql_responses and result is not before


def test_second_call_without_new_activity_empties_the_list(scraper):
    scraper.driver = FakeDriver([log_entry("1", GRAPHQL_URL)], {"1": {"body": "{}"}})
    assert len(scraper.capture_graphql_responses()) == 1
    assert scraper.capture_graphql_responses() == []
    assert scraper.graphql_responses == []


def test_extra_argument_is_a_type_error(scraper):
    scraper.driver = FakeDriver()
    with pytest.raises(TypeError):
        scraper.capture_graphql_responses(1)


# --- bodies ------------------------------------------------------------------

BODY_CASES = [
    ("malformed middle line", '{"a": 1}\n{"b": \n{"c": 3}', [{"a": 1}, {"c": 3}]),
    ("blank and white-space lines", '\n\n{"a": 1}\n   \n\t\n{"b": 2}\n\n', [{"a": 1}, {"b": 2}]),
    ("carriage returns stay on their lines", '{"a": 1}\r\n{"b": 2}\r\n', [{"a": 1}, {"b": 2}]),
    ("surrounding white space of the body", ' \t\n {"a": 1} \n\n', [{"a": 1}]),
    ("lines are decoded unstripped", '  {"a": 1}  \n\x0c[2]\x0c', [{"a": 1}]),
    ("one document over several lines", '{\n"a": 1\n}', None),
    ("one document over several lines, one whole line", '{\n"a": 1\n}\n[7]', [[7]]),
    ("only white space", " \n\t\r\n ", None),
    ("no valid line", "nope\n{{", None),
    ("unicode white space around a line", '\u3000{"a": 1}\u2029\n\u00a0', [{"a": 1}]),
    ("lines of every width", '{"a": "x"}\n{"b": "\u00e9"}\n{"c": "\u0416"}\n{"d": "\U0001f389"}\n"\\u00e9"',
     [{"a": "x"}, {"b": "\u00e9"}, {"c": "\u0416"}, {"d": "\U0001f389"}, "\u00e9"]),
]


@pytest.mark.parametrize("body, documents", [c[1:] for c in BODY_CASES], ids=[c[0] for c in BODY_CASES])
def test_body_lines(scraper, body, documents):
    result = capture(scraper, [log_entry("1", GRAPHQL_URL)], {"1": {"body": body}})
    assert [e["responses"] for e in result] == ([documents] if documents is not None else [])


@pytest.mark.parametrize("reply", [{}, {"body": ""}, {"body": None}, {"body": 0}],
                         ids=["no body", "empty", "None", "zero"])
def test_falsy_or_missing_body_gives_no_entry(scraper, reply):
    assert capture(scraper, [log_entry("1", GRAPHQL_URL)], {"1": reply}) == []


def test_lines_passed_to_the_decoder_are_the_split_pieces(scraper, gw, monkeypatch):
    seen = []

    def loads(text):
        seen.append(text)
        return json.loads(text)

    monkeypatch.setattr(gw, "json", types.SimpleNamespace(loads=loads))
    body = ' \n{"a": "\U0001f389"}\r\n  \n [1] \n{"b": "\u00e9"}\n{"c": "plain"}\n\n'
    capture(scraper, [log_entry("1", GRAPHQL_URL)], {"1": {"body": body}})
    expected = [line for line in body.strip().split("\n") if line.strip()]
    assert seen[1:] == expected  # seen[0] is the log message
    # Equal strs of the narrowest width: a wider copy would compare unequal.
    assert [len(s.encode("utf-32-le")) for s in seen[1:]] == [len(s.encode("utf-32-le")) for s in expected]


def test_body_of_a_str_subclass_goes_through_its_own_methods(scraper):
    class Line(str):
        def strip(self, chars=None):
            return ""  # counts as blank, whatever it holds

    class Body(str):
        def strip(self, chars=None):
            return self

        def split(self, sep=None, maxsplit=-1):
            assert sep == "\n"
            return iter(["[1]", "  ", Line("[2]"), "[3]"])

    result = capture(scraper, [log_entry("1", GRAPHQL_URL)], {"1": {"body": Body("anything")}})
    assert result[0]["responses"] == [[1], [3]]


def test_body_of_the_wrong_type_costs_only_its_response(scraper):
    log = [log_entry("1", GRAPHQL_URL), log_entry("2", GRAPHQL_URL)]
    result = capture(scraper, log, {"1": {"body": b"[1]\n[2]"}, "2": {"body": "[3]"}})
    assert [e["request_id"] for e in result] == ["2"]


# --- the URL test ------------------------------------------------------------

URL_CASES = [
    ("https://www.facebook.com/api/graphql/", True),
    ("/api/graphql/", True),
    ("https://x.example/GRAPHQL", True),
    ("https://x.example/GraphQl/batch", True),
    ("https://x.example/api/Graph-QL/", False),
    ("https://x.example/api/graph/", False),
    ("", False),
    ("https://x.example/\u0130graphql\u00e9", True),  # lower() of non-ASCII text
]


@pytest.mark.parametrize("url, qualifies", URL_CASES)
def test_url_test(scraper, url, qualifies):
    result = capture(scraper, [log_entry("1", url)], {"1": {"body": "{}"}})
    assert [e["url"] for e in result] == ([url] if qualifies else [])


def test_response_without_url_does_not_qualify(scraper):
    event = {"method": "Network.responseReceived", "params": {"requestId": "1", "response": {}}}
    assert capture(scraper, [event_entry(event)], {"1": {"body": "{}"}}) == []


def test_escaped_texts_in_the_log_are_read_as_decoded(scraper):
    # The event name and the URL written with JSON escapes must still be found.
    message = ('{"message": {"method": "Network\\u002eresponseReceived", "params": '
               '{"requestId": "1", "response": {"url": "https://x.example/api/\\u0067raphql/"}}}}')
    result = capture(scraper, [raw_entry(message)], {"1": {"body": "[1]"}})
    assert [e["url"] for e in result] == ["https://x.example/api/graphql/"]


@pytest.mark.parametrize("wrap", [lambda t: t.encode(), lambda t: type("Text", (str,), {})(t)],
                         ids=["bytes", "str subclass"])
def test_log_messages_of_other_text_types_are_decoded(scraper, wrap):
    message = log_entry("1", GRAPHQL_URL)["message"]
    result = capture(scraper, [raw_entry(wrap(message))], {"1": {"body": "[1]"}})
    assert [e["request_id"] for e in result] == ["1"]


def test_non_ascii_log_message_with_graphql_url_in_other_case(scraper):
    event = {"method": "Network.responseReceived",
             "params": {"requestId": "1", "response": {"url": "https://x.example/caf\u00e9/GRAPHQL"}}}
    entry = raw_entry(json.dumps({"message": event}, ensure_ascii=False))
    result = capture(scraper, [entry], {"1": {"body": "[1]"}})
    assert [e["url"] for e in result] == ["https://x.example/caf\u00e9/GRAPHQL"]


def test_graphql_elsewhere_in_a_message_does_not_qualify_it(scraper):
    event = {"method": "Network.responseReceived",
             "params": {"requestId": "1", "response": {"url": "https://x.example/a.js",
                                                       "headers": {"x-graphql": "GraphQL"}}}}
    assert capture(scraper, [event_entry(event)], {"1": {"body": "[1]"}}) == []


# --- guards: per log entry ---------------------------------------------------

GOOD = {"method": "Network.responseReceived", "params": {"requestId": "R", "response": {"url": GRAPHQL_URL}}}

BAD_ENTRIES = [
    ("no message member", {"level": "INFO"}),
    ("message not JSON", raw_entry("{not json")),
    ("message None", raw_entry(None)),
    ("message a number", raw_entry(5)),
    ("entry not a mapping", ["message"]),
    ("decoded message without message", raw_entry(json.dumps({"webview": "x"}))),
    ("decoded message a list", raw_entry("[1, 2]")),
    ("event without method", event_entry({"params": GOOD["params"]})),
    ("event without params", event_entry({"method": "Network.responseReceived"})),
    ("params without response", event_entry({"method": "Network.responseReceived", "params": {"requestId": "R"}})),
    ("params without requestId", event_entry({"method": "Network.responseReceived",
                                              "params": {"response": {"url": GRAPHQL_URL}}})),
    ("response a list", event_entry({"method": "Network.responseReceived",
                                     "params": {"requestId": "R", "response": [GRAPHQL_URL]}})),
    ("url None", event_entry({"method": "Network.responseReceived",
                              "params": {"requestId": "R", "response": {"url": None}}})),
    ("url a number", event_entry({"method": "Network.responseReceived",
                                  "params": {"requestId": "R", "response": {"url": 7}}})),
    ("message with a byte order mark", raw_entry("\ufeff" + json.dumps({"message": GOOD}))),
]


@pytest.mark.parametrize("bad", [c[1] for c in BAD_ENTRIES], ids=[c[0] for c in BAD_ENTRIES])
def test_a_bad_log_entry_is_skipped_and_its_neighbours_kept(scraper, bad):
    log = [log_entry("1", GRAPHQL_URL), bad, log_entry("2", GRAPHQL_URL)]
    result = capture(scraper, log, {"1": {"body": "[1]"}, "2": {"body": "[2]"}, "R": {"body": "[9]"}})
    assert [(e["request_id"], e["responses"]) for e in result] == [("1", [[1]]), ("2", [[2]])]


def test_url_of_another_type_follows_the_interpreter(scraper, monkeypatch, gw):
    # A list URL holding the path passes the substring test by membership.
    event = {"method": "Network.responseReceived", "params": {"requestId": "1", "response": {"url": ["/api/graphql/"]}}}
    result = capture(scraper, [event_entry(event)], {"1": {"body": "[1]"}})
    assert [e["url"] for e in result] == [["/api/graphql/"]]


# --- guards: per qualifying response -----------------------------------------


class GetOnly:
    """A reply that is no dict but answers get()."""

    def get(self, key, default):
        return "[5]" if key == "body" else default


REPLY_CASES = [
    ("command fails", RuntimeError("No resource with given identifier found"), None),
    ("reply None", None, None),
    ("reply a list", ["body"], None),
    ("reply a string", "[1]", None),
    ("reply with its own get", GetOnly(), [[5]]),
]


@pytest.mark.parametrize("reply, documents", [c[1:] for c in REPLY_CASES], ids=[c[0] for c in REPLY_CASES])
def test_reply_of_one_response_costs_at_most_that_response(scraper, reply, documents):
    log = [log_entry("1", GRAPHQL_URL), log_entry("2", GRAPHQL_URL), log_entry("3", GRAPHQL_URL)]
    result = capture(scraper, log, {"1": {"body": "[1]"}, "2": reply, "3": {"body": "[3]"}})
    middle = [("2", documents)] if documents is not None else []
    assert [(e["request_id"], e["responses"]) for e in result] == [("1", [[1]])] + middle + [("3", [[3]])]


def test_failing_clock_costs_only_that_response(scraper, gw, monkeypatch):
    calls = []

    def clock():
        calls.append(1)
        if len(calls) == 2:
            raise OSError("clock")
        return 100.0 + len(calls)

    monkeypatch.setattr(gw, "time", types.SimpleNamespace(time=clock))
    log = [log_entry(str(i), GRAPHQL_URL) for i in (1, 2, 3)]
    result = capture(scraper, log, {str(i): {"body": f"[{i}]"} for i in (1, 2, 3)})
    assert [(e["request_id"], e["timestamp"]) for e in result] == [("1", 101.0), ("3", 103.0)]


def test_driver_replaced_during_the_capture_is_looked_up_for_each_body(scraper):
    class Switching(FakeDriver):
        def execute_cdp_cmd(self, command, params):
            scraper.driver = None  # the next body fetch fails, the entry list goes on
            return super().execute_cdp_cmd(command, params)

    scraper.driver = Switching([log_entry("1", GRAPHQL_URL), log_entry("2", GRAPHQL_URL)],
                               {"1": {"body": "[1]"}, "2": {"body": "[2]"}})
    result = scraper.capture_graphql_responses()
    assert [e["request_id"] for e in result] == ["1"]


# --- guards: per body line, and what gets through ----------------------------


def json_double(fail_on, error):
    """A json module double whose loads raises a new `error` (a class) for texts containing `fail_on`."""

    def loads(text):
        if fail_on in text:
            raise error()
        return json.loads(text)

    return types.SimpleNamespace(loads=loads)


@pytest.mark.parametrize("error", [ValueError, RecursionError, LookupError], ids=lambda e: e.__name__)
def test_an_exception_in_a_line_decode_drops_only_that_line(scraper, gw, monkeypatch, error):
    monkeypatch.setattr(gw, "json", json_double("boom", error))
    result = capture(scraper, [log_entry("1", GRAPHQL_URL)], {"1": {"body": '[1]\n"boom"\n[3]'}})
    assert result[0]["responses"] == [[1], [3]]


@pytest.mark.parametrize("where", ["get_log", "execute_cdp_cmd", "message decode", "clock"])
def test_interrupt_outside_a_line_decode_reaches_the_caller(scraper, gw, monkeypatch, where):
    class Interrupting(FakeDriver):
        def get_log(self, name):
            if where == "get_log":
                raise KeyboardInterrupt
            return super().get_log(name)

        def execute_cdp_cmd(self, command, params):
            if where == "execute_cdp_cmd":
                raise KeyboardInterrupt
            return super().execute_cdp_cmd(command, params)

    if where == "message decode":
        monkeypatch.setattr(gw, "json", json_double("responseReceived", KeyboardInterrupt))
    if where == "clock":
        def clock():
            raise KeyboardInterrupt
        monkeypatch.setattr(gw, "time", types.SimpleNamespace(time=clock))
    before = scraper.graphql_responses
    scraper.driver = Interrupting([log_entry("1", GRAPHQL_URL)], {"1": {"body": "[1]"}})
    with pytest.raises(KeyboardInterrupt):
        scraper.capture_graphql_responses()
    assert scraper.graphql_responses is before


# --- guards: the whole call --------------------------------------------------


class LogFails(FakeDriver):
    def get_log(self, name):
        raise RuntimeError("session deleted")


class LogNotIterable(FakeDriver):
    def get_log(self, name):
        return 5


class LogBreaksMidway(FakeDriver):
    def get_log(self, name):
        def entries():
            yield log_entry("1", GRAPHQL_URL)
            raise ValueError("broken log")
        return entries()


@pytest.mark.parametrize("driver", [None, object(), LogFails(), LogNotIterable(),
                                    LogBreaksMidway(bodies={"1": {"body": "[1]"}})],
                         ids=["None", "no get_log", "get_log raises", "not iterable", "breaks midway"])
def test_general_failure_returns_a_new_empty_list_and_keeps_the_last_capture(scraper, driver):
    scraper.driver = FakeDriver([log_entry("1", GRAPHQL_URL)], {"1": {"body": "[1]"}})
    last = scraper.capture_graphql_responses()
    scraper.driver = driver
    result = scraper.capture_graphql_responses()
    assert result == [] and result is not last
    assert scraper.graphql_responses is last and len(last) == 1


def test_failing_attribute_assignment_returns_a_new_empty_list(gw):
    class Frozen(gw.FacebookScraper):
        def __setattr__(self, name, value):
            if name == "graphql_responses" and hasattr(self, name):
                raise AttributeError("read-only")
            super().__setattr__(name, value)

    scraper = Frozen("a", "b")
    before = scraper.graphql_responses
    scraper.driver = FakeDriver([log_entry("1", GRAPHQL_URL)], {"1": {"body": "[1]"}})
    result = scraper.capture_graphql_responses()
    assert result == [] and result is not before and scraper.graphql_responses is before


def test_json_without_loads_skips_every_entry(scraper, gw, monkeypatch):
    # Looking json.loads up fails in each log entry, not in the whole call.
    monkeypatch.setattr(gw, "json", types.SimpleNamespace())
    before = scraper.graphql_responses
    result = capture(scraper, [log_entry("1", GRAPHQL_URL)], {"1": {"body": "[1]"}})
    assert result == [] and scraper.graphql_responses is result and result is not before


# --- module-level names are looked up at call time ---------------------------


def test_replaced_json_module_is_used_for_messages_and_lines(scraper, gw, monkeypatch):
    seen = []

    def loads(text):
        seen.append(text)
        return json.loads(text)

    log = [log_entry("1", GRAPHQL_URL), log_entry("2", "https://x.example/a.js", method="Network.dataReceived")]
    messages = [e["message"] for e in log]
    monkeypatch.setattr(gw, "json", types.SimpleNamespace(loads=loads))
    capture(scraper, log, {"1": {"body": "[1]\n[2]"}})
    assert seen == [messages[0], "[1]", "[2]", messages[1]]

    # Replaced again between calls: the new one is used.
    marks = []
    monkeypatch.setattr(gw, "json", types.SimpleNamespace(loads=lambda t: marks.append(t) or json.loads(t)))
    capture(scraper, [log_entry("3", GRAPHQL_URL)], {"3": {"body": "[3]"}})
    assert len(marks) == 2 and len(seen) == 4


def test_json_replaced_during_the_capture_is_used_from_then_on(scraper, gw, monkeypatch):
    # json.loads is looked up at each use, so a json rebound by the browser's
    # reply decodes that reply's lines and the log entries after it.
    seen = []
    recording = types.SimpleNamespace(loads=lambda t: seen.append(t) or json.loads(t))

    class Rebinding(FakeDriver):
        def execute_cdp_cmd(self, command, params):
            monkeypatch.setattr(gw, "json", recording)
            return super().execute_cdp_cmd(command, params)

    log = [log_entry("1", GRAPHQL_URL), log_entry("2", GRAPHQL_URL)]
    scraper.driver = Rebinding(log, {"1": {"body": "[1]\n[2]"}, "2": {"body": "[3]"}})
    result = scraper.capture_graphql_responses()
    assert [e["responses"] for e in result] == [[[1], [2]], [[3]]]
    assert seen == ["[1]", "[2]", log[1]["message"], "[3]"]


def test_replaced_loads_of_the_json_module_sees_every_message(scraper, monkeypatch):
    seen = []
    real = json.loads
    monkeypatch.setattr(json, "loads", lambda t: seen.append(t) or real(t))
    log = [log_entry(str(i), "https://x.example/a.js", method="Network.loadingFinished") for i in range(3)]
    capture(scraper, log, {})
    assert seen == [e["message"] for e in log]


def test_replaced_time_gives_the_timestamps(scraper, gw, monkeypatch):
    ticks = iter([10.5, 11.5])
    monkeypatch.setattr(gw, "time", types.SimpleNamespace(time=lambda: next(ticks)))
    result = capture(scraper, [log_entry("1", GRAPHQL_URL), log_entry("2", GRAPHQL_URL)],
                     {"1": {"body": "[1]"}, "2": {"body": "[2]"}})
    assert [e["timestamp"] for e in result] == [10.5, 11.5]


# --- memory ------------------------------------------------------------------


class ReplayDriver:
    """Hands out the same log on every read."""

    def __init__(self, log, bodies):
        self.log, self.bodies = log, bodies

    def get_log(self, name):
        return self.log

    def execute_cdp_cmd(self, command, params):
        reply = self.bodies[params["requestId"]]
        if isinstance(reply, type) and issubclass(reply, BaseException):
            raise reply()
        return reply


def test_repeated_captures_hold_no_memory(scraper, gw, monkeypatch):
    log = [log_entry("1", GRAPHQL_URL), log_entry("2", GRAPHQL_URL), log_entry("3", "https://x/a.js"),
           raw_entry("{bad"), log_entry("4", GRAPHQL_URL), log_entry("5", GRAPHQL_URL.upper())]
    bodies = {"1": {"body": '{"data": {"node": {"id": "x", "t": "\U0001f389"}}}\nbad\n\n[1, 2]'},
              "2": RuntimeError, "4": None, "5": {"body": "\u00e9\n[3]"}}
    scraper.driver = ReplayDriver(log, bodies)
    failing = json_double("[1, 2]", RuntimeError)

    def capture_with(decoder):
        gw.json = decoder
        scraper.capture_graphql_responses()

    monkeypatch.setattr(gw, "json", json)
    # The warm-up lets caches and free lists settle. 1,000 rounds: one int
    # (32 bytes) leaked by either call alone passes the bound.
    grown = growth_in_bytes([lambda: capture_with(json), lambda: capture_with(failing)],
                            rounds=1_000, warmup=100)
    assert grown < 20_000, grown


# --- decoding the lines of a body matches json.loads line by line ------------

from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

LINE_PIECES = [
    '{"a": [1, 2.5, "x\\u00e9", null, true]}', "[1, 2]", '"text"', "12", "-0.5e3", "1.", "1e", "-", "NaN",
    "-Infinity", "Infinity", "nul", "tru", "{", "}", "[", "]", "[1,", "2]", '{"k":', '"v"}', ",", ":",
    '"open', 'close"', "\ufeff[1]", "\ufeff", "{}", "[]", '"\U0001f389"', '"\u0416"', '"\\ud83c\\udf89"',
    '{"a": 1} {"b": 2}', "[1] x", "01", "1 2", '"tab\there"', "\x00", "\u00e9",
]
SPACES = ["", " ", "\t", "\r", "  \t", "\x0c", "\u3000", "\u00a0", "\x1f", "\x85"]

line_text = st.builds(lambda a, pieces, b: a + "".join(pieces) + b,
                      st.sampled_from(SPACES), st.lists(st.sampled_from(LINE_PIECES), max_size=3),
                      st.sampled_from(SPACES))
bodies = st.builds(lambda lines, lead, trail: lead + "\n".join(lines) + trail,
                   st.lists(line_text, min_size=1, max_size=8), st.sampled_from(SPACES + ["\n"]),
                   st.sampled_from(SPACES + ["\n", "\n\n"]))


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(body=bodies)
def test_lines_decode_as_json_loads_decodes_each_line(gw, body):
    scraper = gw.FacebookScraper("a", "b")

    def documents():
        scraper.driver = FakeDriver([log_entry("1", GRAPHQL_URL)], {"1": {"body": body}})
        return [e["responses"] for e in scraper.capture_graphql_responses()]

    fast = documents()
    stock = gw.json
    try:
        gw.json = types.SimpleNamespace(loads=lambda text: json.loads(text))  # no longer the stock function
        line_by_line = documents()
    finally:
        gw.json = stock
    expected = [json.loads(line) for line in body.strip().split("\n") if line.strip() and _decodes(line)]
    assert repr(fast) == repr(line_by_line) == repr([expected] if expected else [])


def _decodes(line):
    try:
        json.loads(line)
        return True
    except ValueError:
        return False


def test_a_reconfigured_default_decoder_is_honoured(scraper, monkeypatch):
    monkeypatch.setattr(json, "_default_decoder", json.JSONDecoder(parse_int=lambda s: ("int", s)))
    result = capture(scraper, [log_entry("1", GRAPHQL_URL)], {"1": {"body": "[7]\n{\"a\": 8}"}})
    assert result[0]["responses"] == [[("int", "7")], {"a": ("int", "8")}]


def test_a_default_decoder_of_another_class_is_used_as_it_is(scraper, monkeypatch):
    class Decoder(json.JSONDecoder):
        def decode(self, s):
            value = super().decode(s)
            return ("decoded", value) if isinstance(value, list) else value  # log messages stay as they are

    monkeypatch.setattr(json, "_default_decoder", Decoder())
    result = capture(scraper, [log_entry("1", GRAPHQL_URL)], {"1": {"body": "[7]\n[8]"}})
    assert result[0]["responses"] == [("decoded", [7]), ("decoded", [8])]


class Renaming(json.JSONDecoder):
    """Reads a data event as a received response."""

    def decode(self, s):
        return super().decode(s.replace("Network.dataReceived", "Network.responseReceived"))


def renaming_decode(self, s, *args):
    return json.JSONDecoder.raw_decode(self, s.replace("Network.dataReceived", "Network.responseReceived"))[0]


INSTALLED_DECODERS = {
    "decoder of another class": lambda mp: mp.setattr(json, "_default_decoder", Renaming()),
    "decoder with an object hook": lambda mp: mp.setattr(json, "_default_decoder", json.JSONDecoder(
        object_hook=lambda d: {**d, "method": "Network.responseReceived"} if "method" in d else d)),
    "decode of the class replaced": lambda mp: mp.setattr(json.JSONDecoder, "decode", renaming_decode),
    "decode of the decoder replaced": lambda mp: mp.setattr(
        json._default_decoder, "decode", renaming_decode.__get__(json._default_decoder)),
}


@pytest.mark.parametrize("install", INSTALLED_DECODERS)
def test_an_installed_decoder_decodes_every_message(scraper, monkeypatch, install):
    INSTALLED_DECODERS[install](monkeypatch)
    log = [log_entry("1", GRAPHQL_URL, method="Network.dataReceived"), log_entry("2", "https://x.example/a.js")]
    result = capture(scraper, log, {"1": {"body": "[1]"}})
    assert [(e["request_id"], e["responses"]) for e in result] == [("1", [[1]])]


# --- with a real browser -----------------------------------------------------


def scroll_until(driver, site, answers, timeout=20.0):
    """Scrolls the timeline until the site has answered `answers` GraphQL
    requests and the page has read every answer."""
    deadline = time.monotonic() + timeout
    while len(site.graphql_answers) < answers or driver.execute_script(
            "return document.getElementById('feed').children.length") < answers:
        assert time.monotonic() < deadline, "the timeline did not load"
        driver.execute_script("window.scrollBy(0, 400)")
        time.sleep(0.2)


def test_capture_from_a_real_browser(gw, chromium, test_site, browser_processes):
    test_site.noise = True  # a non-GraphQL answer, a malformed line and a blank line
    test_site.page_size = 3
    scraper = gw.FacebookScraper("reader@example.com", "not-a-real-password")
    scraper.initialize_driver()
    scraper.driver.get(test_site.url("/some.page"))
    scroll_until(scraper.driver, test_site, 3)

    before = time.time()
    entries = scraper.capture_graphql_responses()
    assert entries is scraper.graphql_responses
    assert [list(e) for e in entries] == [["url", "request_id", "responses", "timestamp"]] * 3
    assert [e["url"] for e in entries] == [test_site.url("/api/graphql/")] * 3
    assert [e["responses"] for e in entries] == [a["documents"] for a in test_site.graphql_answers]
    assert all(test_site.MALFORMED_LINE in a["body"] and test_site.BLANK_LINE in a["body"]
               for a in test_site.graphql_answers)
    request_ids = [e["request_id"] for e in entries]
    assert all(isinstance(r, str) and r for r in request_ids) and len(set(request_ids)) == 3
    assert all(type(e["timestamp"]) is float and before - 1 <= e["timestamp"] <= time.time() for e in entries)
    # The page also fetched a JSON answer that is not GraphQL; it left no entry.
    assert test_site.requests_to("/ajax/route-definitions/")

    # The log hands out each entry once.
    assert scraper.capture_graphql_responses() == []
    scraper.close()
    browser_processes.assert_none_left()


# --- log entries passed over undecoded are those json.loads would skip -------

METHODS = ["Network.responseReceived", "Network.requestWillBeSent", "Network.responseReceivedExtraInfo",
           "network.responsereceived", "Network.dataReceived"]
URLS = ["https://www.facebook.com/api/graphql/", "https://x.example/GraphQL", "https://x.example/a.js",
        "https://x.example/graph-ql", "https://x.example/caf\u00e9/graphql", "https://x.example/\u0130GRAPHQL",
        "https://x.example/\u212a", "", None, 5, ["/api/graphql/"]]


@st.composite
def log_messages(draw):
    event = {"method": draw(st.sampled_from(METHODS)),
             "params": {"requestId": "R", "response": {"url": draw(st.sampled_from(URLS))}}}
    if draw(st.booleans()):
        event["params"]["response"]["headers"] = {"x-graphql": draw(st.sampled_from(["GraphQL", "no", "\u00e9"]))}
    if draw(st.booleans()):
        del event["params"]["response"]["url"]
    text = json.dumps({"message": event, "webview": "w"}, ensure_ascii=draw(st.booleans()))
    cut = draw(st.sampled_from([None, "truncate", "escape-name", "escape-url", "bom", "lead-space"]))
    if cut == "truncate":
        text = text[:draw(st.integers(0, len(text)))]
    elif cut == "escape-name":
        text = text.replace("Network.", "Network\\u002e")
    elif cut == "escape-url":
        text = text.replace("graphql", "\\u0067raphql").replace("GraphQL", "\\u0047raphQL")
    elif cut == "bom":
        text = "\ufeff" + text
    elif cut == "lead-space":
        text = " \n" + text + "\t"
    return text


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(messages=st.lists(log_messages(), min_size=1, max_size=5))
def test_log_entries_passed_over_match_json_loads(gw, messages):
    scraper = gw.FacebookScraper("a", "b")

    def entries():
        scraper.driver = FakeDriver([raw_entry(m) for m in messages], {"R": {"body": "[1]"}})
        return [(e["url"], e["request_id"], e["responses"]) for e in scraper.capture_graphql_responses()]

    fast = entries()
    stock = gw.json
    try:
        gw.json = types.SimpleNamespace(loads=lambda text: json.loads(text))
        decoded_each = entries()
    finally:
        gw.json = stock
    assert fast == decoded_each
