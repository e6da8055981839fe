"""tarnwick.harvest's Python API: the shared browser options, the output
formats and the atomic writer, session files, and long harvests in rounds
against the local site."""
import csv
import io
import json
import os
import random
import re
import stat
import subprocess
import sys
import types

import pytest
import selenium.webdriver

import graphql_factory
import tarnwick.gleanwork as gleanwork
import tarnwick.harvest as harvest

PAGE = "https://www.facebook.com/somepage"


# ---- the browser's options


class _Stop(Exception):
    pass


class OptionsOnly:
    """A webdriver whose Chrome keeps its options and starts nothing."""

    ChromeOptions = selenium.webdriver.ChromeOptions

    def __init__(self):
        self.options = []

    def Chrome(self, options=None):
        self.options.append(options)
        raise _Stop


POPUPS_OFF = "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup"


@pytest.mark.parametrize("chrome_args, extras", [
    (["--lang=de", "--window-size=800,600"], ["--lang=de", "--window-size=800,600", POPUPS_OFF]),
    # Chrome reads only the last --disable-features: the user's are merged into ours.
    (["--disable-features=Translate", "--lang=de", "--disable-features=MediaRouter,AutofillServerCommunication"],
     ["--lang=de", POPUPS_OFF + ",Translate,MediaRouter,AutofillServerCommunication"]),
    (["--disable-features="], [POPUPS_OFF]),
])
def test_harvest_options_are_the_class_options_plus_extras(monkeypatch, chrome_args, extras):
    double = OptionsOnly()
    monkeypatch.setattr(gleanwork, "webdriver", double)
    monkeypatch.setattr(harvest, "webdriver", double, raising=False)  # bound on first use
    random.seed(7)
    with pytest.raises(_Stop):
        gleanwork.FacebookScraper("", "").initialize_driver()
    random.seed(7)
    with pytest.raises(_Stop):
        harvest.build_driver(chrome_args=chrome_args, proxy="http://127.0.0.1:3128")
    of_class, of_harvest = double.options
    assert not any(a.startswith("--disable-features") for a in of_class.arguments)
    assert of_harvest.arguments == of_class.arguments + extras + ["--proxy-server=http://127.0.0.1:3128"]
    assert of_harvest.experimental_options == of_class.experimental_options
    assert of_harvest.to_capabilities() == {
        **of_class.to_capabilities(), "goog:chromeOptions": of_harvest.to_capabilities()["goog:chromeOptions"]}
    assert any(a.startswith("user-agent=") for a in of_class.arguments)


# A browser whose targets are given: Chrome's popup pages still there or not.
POPUP_RUN = """
import sys
import selenium.webdriver
import tarnwick.harvest as harvest

class Driver:
    def execute_script(self, script):
        pass
    def execute_cdp_cmd(self, command, params):
        if command != "Target.getTargets":
            return {}
        return {"targetInfos": [{"url": url} for url in sys.argv[1:]]}
    def quit(self):
        pass

class Webdriver:
    ChromeOptions = selenium.webdriver.ChromeOptions
    def Chrome(self, options=None):
        return Driver()

harvest.webdriver = Webdriver()
for _ in range(3):
    harvest.build_driver().quit()
"""


@pytest.mark.parametrize("targets, told", [
    (["data:,", "chrome://omnibox-popup.top-chrome/omnibox_popup_aim.html", "chrome://omnibox-popup.top-chrome/"], 1),
    (["data:,"], 0),
])
def test_popup_pages_still_there_after_start_are_told_once(tmp_path, targets, told):
    result = subprocess.run([sys.executable, "-c", POPUP_RUN, *targets], cwd=tmp_path, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr.count("tarnwick: ") == told == result.stderr.count("chrome://omnibox-popup"), result.stderr


class SetUpOnly:
    """A webdriver whose browser takes the set-up after start, notes its
    DevTools commands, and stops the run at the first page it is asked for."""

    ChromeOptions = selenium.webdriver.ChromeOptions

    def __init__(self):
        self.commands, self.quits = [], 0
        webdriver = self

        class Driver:
            def execute_script(self, script, *args):
                pass

            def execute_cdp_cmd(self, command, params):
                webdriver.commands.append((command, params))
                return {"targetInfos": []}

            def get_cookies(self):
                return []

            def quit(self):
                webdriver.quits += 1

            def __getattr__(self, name):
                raise _Stop(name)

        self.Chrome = lambda options=None: Driver()


@pytest.mark.parametrize("start", [
    lambda light, session: harvest.build_driver(light=light).quit(),
    lambda light, session: harvest.scrape_page(PAGE, session=session, light=light),
], ids=["build_driver", "scrape_page"])
@pytest.mark.parametrize("light", [False, True])
def test_light_blocks_media_in_the_browsers_the_api_starts(monkeypatch, tmp_path, start, light):
    double = SetUpOnly()
    monkeypatch.setattr(harvest, "webdriver", double, raising=False)  # bound on first use
    try:
        start(light, str(tmp_path / "session.json"))
    except _Stop:
        pass  # scrape_page's first page
    blocked = [params["urls"] for command, params in double.commands if command == "Network.setBlockedURLs"]
    assert double.quits == 1
    if light:
        assert len(blocked) == 1 and {"*.jpg*", "*.mp4*", "*.woff*"} <= set(blocked[0])
    else:
        assert blocked == []


@pytest.mark.browser
def test_local_chromedriver_is_told_ready_without_reading_certificates(monkeypatch, browser_processes):
    import ssl

    contexts = []  # the TLS contexts urllib makes, each reading the certificate bundle
    make_context = ssl._create_default_https_context
    monkeypatch.setattr(ssl, "_create_default_https_context",
                        lambda *a, **k: contexts.append(a) or make_context(*a, **k))
    browser_processes.note()
    drivers = []
    try:
        for _ in range(2):
            drivers.append(harvest.build_driver())
        assert contexts == []  # Selenium's own check makes one at every start
        first, second = drivers
        assert first.service.is_connectable() is True
        assert second.service.path == first.service.path  # found once
        first.quit()
        assert first.service.is_connectable() is False
    finally:
        for driver in drivers:
            driver.quit()
    browser_processes.assert_none_left()


def test_random_and_webdriver_are_read_from_the_harvest_namespace(monkeypatch):
    double = OptionsOnly()
    monkeypatch.setattr(harvest, "webdriver", double, raising=False)  # bound on first use
    monkeypatch.setattr(harvest, "random", types.SimpleNamespace(choice=lambda agents: agents[-1]))
    with pytest.raises(_Stop):
        harvest.build_driver()
    assert any("Chrome/121" in a for a in double.options[0].arguments)


# ---- formats


def parsed_records(n=6, seed=3):
    """Records the class's readers make from generated GraphQL answers."""
    capture = graphql_factory.make_capture(n, seed=seed)
    return gleanwork.FacebookScraper("", "").parse_graphql_manually(capture)


AWKWARD = {
    "url": 'https://example.com/p?a=1,b="2"',
    "post_id": "42",
    "content": 'line one\r\nline "two", with comma\nCafé 🎉 \x01 tab\t',
    "hashtags": ["café", "x,y"],
    "num_comments": None,
    "likes": 0,
    "num_likes_type": {"type": "Like", "num": 0},
    "is_sponsored": False,
    "page_followers": 12.5,
    "unlisted_key": "never written to csv",
}


@pytest.fixture(scope="module")
def records():
    found = parsed_records()
    assert found
    return found + [AWKWARD]


def test_json_is_the_class_writer_bytes(records, tmp_path):
    gleanwork.FacebookScraper("", "").save_to_json(records, str(tmp_path / "class.json"))
    assert harvest.encode_records(records, "json") == (tmp_path / "class.json").read_bytes()


def test_ndjson_is_one_compact_record_a_line(records):
    data = harvest.encode_records(records, "ndjson")
    lines = data.decode("utf-8").split("\n")
    assert lines[-1] == ""
    assert [json.loads(line) for line in lines[:-1]] == records
    assert lines[:-1] == [json.dumps(r, separators=(",", ":"), ensure_ascii=False) for r in records]


@pytest.mark.parametrize("value", [
    1.5, 1e300, -0.0, float("inf"), float("nan"), 10**30, True, None, "", "\u2028", "\ud7ff",
    [], {}, [[{"a": [1, {"b": None}]}]], {"1": (1, 2)}, {1: "int key"}, {"k": 3.0},
])
def test_compact_json_matches_json_dumps(value):
    data = harvest.encode_records([{"post_id": value}], "ndjson").decode("utf-8")
    assert data == json.dumps({"post_id": value}, separators=(",", ":"), ensure_ascii=False) + "\n"


def test_csv_has_the_record_columns_and_rfc_4180_quoting(records):
    data = harvest.encode_records(records, "csv")
    assert data.count(b"\r\n") >= len(records) + 1
    rows = list(csv.DictReader(io.StringIO(data.decode("utf-8"), newline="")))
    assert len(rows) == len(records)
    awkward = rows[-1]
    assert awkward["content"] == AWKWARD["content"]
    assert awkward["url"] == AWKWARD["url"]
    assert awkward["hashtags"] == '["café","x,y"]'
    assert awkward["num_likes_type"] == '{"type":"Like","num":0}'
    assert awkward["num_comments"] == "" and awkward["page_email"] == ""  # null and missing
    assert awkward["likes"] == "0" and awkward["is_sponsored"] == "false" and awkward["page_followers"] == "12.5"
    assert "unlisted_key" not in awkward
    for record, row in zip(records, rows):
        assert row["post_id"] == record["post_id"]
        assert json.loads(row["attachments"] or "null") == record.get("attachments")


def test_unknown_format_is_refused(records):
    with pytest.raises(ValueError, match="xml"):
        harvest.encode_records(records, "xml")


@pytest.mark.parametrize("format", ["json", "ndjson", "csv"])
def test_a_failed_write_leaves_the_previous_file(tmp_path, format):
    target = tmp_path / "posts.out"
    target.write_bytes(b"previous")
    bad = [{"post_id": "1", "hashtags": {"#a set"}}]  # nothing JSON can write
    with pytest.raises(TypeError):
        harvest.write_records(bad, str(target), format)
    assert target.read_bytes() == b"previous"
    assert os.listdir(tmp_path) == ["posts.out"]


def escaped(text):
    """A JSON text with each lone surrogate as its \\uXXXX escape."""
    return re.sub("[\ud800-\udfff]", lambda m: "\\u%04x" % ord(m[0]), text)


@pytest.mark.parametrize("text", ["lone \ud800 surrogate", "\udfff", "a\ud83d\ud83db", "🎉\ud83d", "\x00\ud800\n"])
def test_a_lone_surrogate_is_an_escape_in_json_and_a_replacement_in_csv(text):
    record = {"post_id": "1", "content": text, "hashtags": [text], text: 1}
    ndjson = harvest.encode_records([record], "ndjson").decode("utf-8")
    assert ndjson == escaped(json.dumps(record, separators=(",", ":"), ensure_ascii=False)) + "\n"
    assert json.loads(ndjson) == record
    whole = harvest.encode_records([record], "json").decode("utf-8")
    assert whole == escaped(json.dumps([record], indent=2, ensure_ascii=False))
    rows = list(csv.DictReader(io.StringIO(harvest.encode_records([record], "csv").decode("utf-8"), newline="")))
    replaced = re.sub("[\ud800-\udfff]", "\ufffd", text)
    assert rows[0]["content"] == replaced
    assert json.loads(rows[0]["hashtags"]) == [replaced]


def test_write_replaces_the_file_whole(tmp_path, records):
    target = tmp_path / "posts.csv"
    target.write_bytes(b"previous")
    harvest.write_records(records, str(target), "csv")
    assert target.read_bytes() == harvest.encode_records(records, "csv")
    assert os.listdir(tmp_path) == ["posts.csv"]


# ---- session files


def test_session_file_is_private_from_creation(tmp_path, monkeypatch):
    old = os.umask(0)
    try:
        path = tmp_path / "deep" / "er" / "session.json"
        cookies = [{"name": "c_user", "value": "1", "domain": ".facebook.com"}]
        harvest.save_session(str(path), cookies)
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
        assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
        assert stat.S_IMODE(path.parent.parent.stat().st_mode) == 0o700
        assert harvest.load_session(str(path)) == cookies
        harvest.save_session(str(path), cookies[:0])
        assert harvest.load_session(str(path)) == []
        assert os.listdir(path.parent) == ["session.json"]
    finally:
        os.umask(old)


@pytest.mark.parametrize("content", ["{}", "not json", '["a"]', ""])
def test_a_file_that_is_not_a_session_is_refused(tmp_path, content):
    path = tmp_path / "session.json"
    path.write_text(content)
    with pytest.raises(harvest.HarvestError, match="not a saved session"):
        harvest.load_session(str(path))


def test_default_session_path(monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    assert harvest.default_session_path() == str(tmp_path / "tarnwick" / "session.json")
    monkeypatch.delenv("XDG_CONFIG_HOME")
    monkeypatch.setenv("HOME", "/home/someone")
    assert harvest.default_session_path() == "/home/someone/.config/tarnwick/session.json"


# ---- type information

HARVEST_USAGE = '''
import datetime
from typing import Any, assert_type

import tarnwick.harvest as harvest


def run() -> int:
    records, reason = harvest.scrape_page("https://www.facebook.com/acme", posts=0, max_scrolls=50,
                                          chrome_args=["--lang=de"], progress=lambda s, f, w, n: None)
    assert_type(records, list[dict[str, Any]])
    if reason == "timeline ended":
        harvest.write_records(records, "-", "ndjson")
    driver = harvest.build_driver(proxy="http://127.0.0.1:3128", light=True)
    try:
        more, why = harvest.harvest_page(driver, "https://www.facebook.com/other", posts=5)
        newer, _ = harvest.harvest_page(driver, "https://www.facebook.com/other", posts=0, since="2024-06-01",
                                        until=datetime.date(2024, 7, 1), known=more)
        assert why != "already known" or newer
    finally:
        driver.quit()
    posts, _, comments = harvest.scrape_page("https://www.facebook.com/acme", posts=3, comments="all", replies=2,
                                             light=True)
    assert_type(comments, list[dict[str, Any]])
    driver = harvest.build_driver()
    thread, stop = harvest.scrape_comments(driver, posts[0]["url"], post_id=posts[0]["post_id"], comments=50)
    assert stop != "200 clicks" or thread
    assert_type(harvest.read_comments([{"data": {}}], "1", replies="all"), list[dict[str, Any]])
    data: bytes = harvest.encode_records(more, "csv")
    path: str = harvest.login(email="me@example.com", password="pw")
    signed_in: bool = harvest.status(session=path)
    try:
        harvest.load_session(harvest.default_session_path())
    except harvest.NotSignedIn as e:
        assert isinstance(e, harvest.HarvestError)
    return harvest.main(["--version"])
'''

HARVEST_WRONG = [
    ('harvest.scrape_page("u", 5)', "call-overload"),
    ('harvest.encode_records([], "xml")', "arg-type"),
    ('harvest.login(password=3)', "arg-type"),
    ('x: str = harvest.status()', "assignment"),
    ('harvest.scrape_page("u", since=1717200000)', "call-overload"),
    ('harvest.scrape_comments(None, "u", comments="some")', "arg-type"),
    ('harvest.build_driver(None, None, None, True)', "call-arg"),
    ('harvest.scrape_page("u", light="yes")', "call-overload"),
]


@pytest.mark.slow
def test_harvest_stub_type_checks_usage_and_flags_wrong_calls(tmp_path, gw, run_folder):
    from test_pipeline_typing import mypy

    stage = stage_of(gw)
    (tmp_path / "ok").mkdir()
    result = mypy(tmp_path / "ok", stage, HARVEST_USAGE, run_folder)
    assert result.returncode == 0, result.stdout + result.stderr
    source = "import tarnwick.harvest as harvest\n" + "".join(line + "\n" for line, _ in HARVEST_WRONG)
    (tmp_path / "wrong").mkdir()
    result = mypy(tmp_path / "wrong", stage, source, run_folder)
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    for number, (line, code) in enumerate(HARVEST_WRONG, start=2):
        assert any(e.startswith(f"usage.py:{number}: ") and e.endswith(f"[{code}]") for e in errors), \
            (line, result.stdout)


def stage_of(gw):
    import pathlib
    import site

    folder = str(pathlib.Path(gw.__file__).resolve().parent.parent)
    return None if folder in {str(pathlib.Path(p).resolve()) for p in site.getsitepackages()} else folder


@pytest.mark.slow
def test_the_harvest_stub_names_what_the_module_binds(tmp_path, gw):
    import subprocess
    import sys

    from test_pipeline_typing import child_env

    env = child_env(stage_of(gw), MYPYPATH=True, PYTHONPATH=True)
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "tarnwick.harvest"], env=env,
                            capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


class _Falsehood:
    def __bool__(self):
        raise ValueError("no truth here")


class _OddStream(io.StringIO):
    """A stream whose isatty() answer cannot be taken as true or false."""

    def isatty(self):
        return _Falsehood()


def test_a_stream_that_cannot_say_whether_it_is_a_terminal_is_not_one(tmp_path, monkeypatch):
    stderr = _OddStream()
    monkeypatch.setattr("sys.stderr", stderr)
    status = harvest.main(["status", "--session", str(tmp_path / "none.json")])
    assert status == 3
    assert "no saved session" in stderr.getvalue()
