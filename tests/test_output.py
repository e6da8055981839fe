"""The JSON files written by FacebookScraper, and the silent report step."""
import copy
import datetime as datetime_module
import json
import os
import pathlib
import re
import stat
import subprocess
import sys
import threading

import pytest

RECORD = {
    "post_id": "9001",
    "content": "Café déjà vu 🎉🚀 #Launch",
    "hashtags": ["#Launch"],
    "zeta": 1,
    "alpha": [1.5, None, True, {"nested": "ü"}],
    "created_time": "2024-01-31T23:59:59Z",
}


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def expected_bytes(value):
    return json.dumps(value, indent=2, ensure_ascii=False).encode("utf-8")


def write_with(scraper, writer, value, filename):
    """Calls one of the four writers with `value` as its data."""
    if writer == "save_graphql_raw":
        scraper.graphql_responses = value
        return scraper.save_graphql_raw(filename)
    return getattr(scraper, writer)(value, filename)


WRITERS = ["save_graphql_raw", "save_graphql_organized", "save_all_posts", "save_to_json"]
DEFAULT_NAMES = {
    "save_graphql_raw": "graphql_raw_data.json",
    "save_graphql_organized": "graphql_organized_data.json",
    "save_all_posts": "all_posts_complete.json",
}


@pytest.mark.parametrize("writer", WRITERS)
def test_writes_exact_bytes_and_returns_the_name_object(scraper, in_tmp, writer):
    name = "out.json"
    assert write_with(scraper, writer, [RECORD], name) is name
    data = (in_tmp / name).read_bytes()
    assert data == expected_bytes([RECORD])
    text = data.decode("utf-8")
    assert "Café déjà vu 🎉🚀" in text and "\\u" not in text
    assert text.startswith('[\n  {\n    "post_id": "9001",\n    "content"')
    assert text.index('"zeta"') < text.index('"alpha"')
    assert '      1.5,\n      null,\n      true,\n      {\n        "nested": "ü"\n      }\n' in text
    assert text.endswith("\n  }\n]")
    assert os.listdir(in_tmp) == [name]


@pytest.mark.parametrize("writer", DEFAULT_NAMES)
def test_default_file_names(scraper, in_tmp, writer):
    if writer == "save_graphql_raw":
        scraper.graphql_responses = [{"url": "u", "request_id": "1", "responses": [{}], "timestamp": 1.5}]
        assert scraper.save_graphql_raw() == DEFAULT_NAMES[writer]
    else:
        assert getattr(scraper, writer)([RECORD]) == DEFAULT_NAMES[writer]
    assert os.listdir(in_tmp) == [DEFAULT_NAMES[writer]]


@pytest.mark.parametrize("writer", ["save_graphql_raw", "save_graphql_organized", "save_all_posts"])
@pytest.mark.parametrize("falsy", [[], None, {}, ""])
def test_nothing_to_write_gives_none_and_no_file(scraper, in_tmp, writer, falsy):
    assert write_with(scraper, writer, falsy, "never.json") is None
    assert os.listdir(in_tmp) == []


def test_raw_writer_after_construction_writes_nothing(scraper, in_tmp):
    assert scraper.save_graphql_raw() is None
    assert os.listdir(in_tmp) == []


def test_raw_writer_writes_the_response_entries(scraper, in_tmp):
    entries = [{"url": "https://x/api/graphql/", "request_id": "7.1", "responses": [{"data": {}}], "timestamp": 1.25}]
    scraper.graphql_responses = entries
    scraper.save_graphql_raw("raw.json")
    assert (in_tmp / "raw.json").read_bytes() == expected_bytes(entries)
    assert scraper.graphql_responses is entries


@pytest.mark.parametrize("falsy", [[], {}])
def test_save_to_json_writes_even_empty_data(scraper, in_tmp, falsy):
    name = scraper.save_to_json(falsy)
    assert re.fullmatch(r"facebook_posts_\d{8}_\d{6}\.json", name)
    assert (in_tmp / name).read_bytes() == json.dumps(falsy).encode()


def test_truthy_non_list_values_are_written_as_given(scraper, in_tmp):
    scraper.save_graphql_organized({"posts": 3}, "a.json")
    scraper.save_all_posts("text", "b.json")
    assert (in_tmp / "a.json").read_bytes() == b'{\n  "posts": 3\n}'
    assert (in_tmp / "b.json").read_bytes() == b'"text"'


def test_layout_literally(scraper, in_tmp):
    scraper.save_to_json([{"b": "é", "a": [1, {}], "c": []}], "l.json")
    assert (in_tmp / "l.json").read_bytes() == (
        '[\n  {\n    "b": "é",\n    "a": [\n      1,\n      {}\n    ],\n    "c": []\n  }\n]'
    ).encode("utf-8")


def test_default_name_is_local_time_now(scraper, in_tmp):
    before = datetime_module.datetime.now().replace(microsecond=0)
    name = scraper.save_to_json([RECORD])
    after = datetime_module.datetime.now()
    stamp = datetime_module.datetime.strptime(name, "facebook_posts_%Y%m%d_%H%M%S.json")
    # Conftest runs the tests in a zone hours away from UTC, so a UTC stamp would not fit.
    assert before <= stamp <= after


class FrozenDatetime:
    """Stands in for the module-level `datetime`; records how now() is called."""

    calls = []

    @classmethod
    def now(cls, *args, **kwargs):
        cls.calls.append((args, kwargs))
        return datetime_module.datetime(2024, 1, 31, 23, 59, 59, 999999)


def test_default_name_uses_the_module_level_datetime(gw, scraper, in_tmp, monkeypatch):
    FrozenDatetime.calls = []
    monkeypatch.setattr(gw, "datetime", FrozenDatetime)
    first = scraper.save_to_json([{"n": 1}])
    second = scraper.save_to_json([{"n": 2}])
    assert first == second == "facebook_posts_20240131_235959.json"
    assert FrozenDatetime.calls == [((), {}), ((), {})]  # local time: no zone given
    assert (in_tmp / first).read_bytes() == expected_bytes([{"n": 2}])
    assert os.listdir(in_tmp) == [first]


def test_a_stamp_that_is_not_text_fails_like_concatenation(gw, scraper, in_tmp, monkeypatch):
    class OddDatetime:
        @staticmethod
        def now():
            return type("Now", (), {"strftime": lambda self, fmt: 20240131})()

    monkeypatch.setattr(gw, "datetime", OddDatetime)
    with pytest.raises(TypeError):
        scraper.save_to_json([1])
    assert os.listdir(in_tmp) == []


def test_given_names_are_used_unchanged(scraper, in_tmp):
    class Name(str):
        pass

    name = Name("custom.json")
    assert scraper.save_to_json([1], name) is name
    path = pathlib.Path("sub") / "p.json"
    (in_tmp / "sub").mkdir()
    assert scraper.save_all_posts([1], path) is path
    assert (in_tmp / "sub" / "p.json").read_bytes() == b"[\n  1\n]"
    assert scraper.save_graphql_organized([2], os.fsencode("bytes.json")) == b"bytes.json"
    assert (in_tmp / "bytes.json").read_bytes() == b"[\n  2\n]"


@pytest.mark.parametrize(
    "name, error",
    [("", FileNotFoundError), ("missing-dir/x.json", FileNotFoundError), (".", IsADirectoryError)],
)
def test_file_system_errors_propagate(scraper, in_tmp, name, error):
    with pytest.raises(error):
        scraper.save_to_json([RECORD], name)
    with pytest.raises(error):
        scraper.save_graphql_organized([RECORD], name)


def test_existing_file_is_overwritten(scraper, in_tmp):
    target = in_tmp / "graphql_organized_data.json"
    target.write_bytes(b"x" * 10_000)
    scraper.save_graphql_organized([{"k": "v"}])
    assert target.read_bytes() == b'[\n  {\n    "k": "v"\n  }\n]'


UNENCODABLE = [
    pytest.param([{"tags": {"#a", "#b"}}], TypeError, id="set"),
    pytest.param([{"key": object()}], TypeError, id="object"),
    pytest.param([float("nan"), {1j: 2}], TypeError, id="complex-key"),
]


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("value, error", UNENCODABLE)
def test_unencodable_value_leaves_existing_file_untouched(scraper, in_tmp, writer, value, error):
    target = in_tmp / "keep.json"
    target.write_bytes(b'[\n  "earlier run"\n]')
    with pytest.raises(error):
        write_with(scraper, writer, value, "keep.json")
    assert target.read_bytes() == b'[\n  "earlier run"\n]'
    assert os.listdir(in_tmp) == ["keep.json"]


@pytest.mark.parametrize("value, error", UNENCODABLE)
def test_unencodable_value_opens_no_file(gw, scraper, in_tmp, monkeypatch, value, error):
    opened = []
    monkeypatch.setattr(gw, "open", lambda *a, **k: opened.append(a), raising=False)
    with pytest.raises(error):
        scraper.save_to_json(value)
    with pytest.raises(error):
        scraper.save_all_posts(value, "a.json")
    assert opened == [] and os.listdir(in_tmp) == []


def test_the_module_level_json_does_the_encoding(gw, scraper, in_tmp, monkeypatch):
    seen = []

    class RecordingJson:
        @staticmethod
        def dumps(value, **kwargs):
            seen.append(kwargs)
            return "«custom»"

    monkeypatch.setattr(gw, "json", RecordingJson)
    scraper.save_all_posts([1], "c.json")
    assert seen == [{"indent": 2, "ensure_ascii": False}]
    assert (in_tmp / "c.json").read_bytes() == "«custom»".encode("utf-8")


# A write that fails half-way: the file-size limit of a child process stops it
# after the first kilobyte.
HALF_WRITTEN = """
import os, resource, signal, sys
import tarnwick.gleanwork as gw

writer, folder = sys.argv[1:]
os.chdir(folder)
scraper = gw.FacebookScraper("e", "p")
data = [{"k": "v" * 100}] * 100
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # the write fails with EFBIG instead of ending the process
resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))
open_before = len(os.listdir("/proc/self/fd"))
try:
    if writer == "save_graphql_raw":
        scraper.graphql_responses = data
        scraper.save_graphql_raw("out.json")
    else:
        getattr(scraper, writer)(data, "out.json")
except OSError as error:
    print("failed", error.errno, error.filename, len(os.listdir("/proc/self/fd")) - open_before)
"""


@pytest.mark.parametrize("writer", WRITERS)
def test_a_write_that_fails_half_way_leaves_the_previous_file(tmp_path, writer):
    import tarnwick

    earlier = b'[\n  "earlier run"\n]'
    (tmp_path / "out.json").write_bytes(earlier)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-c", HALF_WRITTEN, writer, str(tmp_path)], capture_output=True,
                            text=True, env=env, cwd="/", timeout=120)
    # EFBIG, naming the file, and the file closed again
    assert result.stdout.split() == ["failed", "27", "out.json", "0"], result.stderr
    assert (tmp_path / "out.json").read_bytes() == earlier
    assert os.listdir(tmp_path) == ["out.json"]  # no temporary file left behind


@pytest.mark.parametrize(
    "umask, before, after",
    [(0o022, None, 0o644), (0o027, None, 0o640), (0o077, None, 0o600), (0o022, 0o600, 0o600),
     (0o077, 0o664, 0o664), (0o022, 0o640, 0o640)],
)
def test_a_new_file_gets_the_mode_open_gives_and_an_existing_one_keeps_its_own(scraper, in_tmp, umask, before,
                                                                                 after):
    target = in_tmp / "m.json"
    if before is not None:
        target.write_bytes(b"x" * 100)
        target.chmod(before)
    previous = os.umask(umask)
    try:
        assert scraper.save_all_posts([1], "m.json") == "m.json"
    finally:
        os.umask(previous)
    assert stat.S_IMODE(target.stat().st_mode) == after
    assert target.read_bytes() == b"[\n  1\n]"
    assert os.listdir(in_tmp) == ["m.json"]


def test_a_symbolic_link_is_written_through(scraper, in_tmp):
    real = in_tmp / "real.json"
    real.write_bytes(b"x" * 100)
    (in_tmp / "link.json").symlink_to("real.json")
    (in_tmp / "dangling.json").symlink_to("later.json")
    scraper.save_all_posts([1], "link.json")
    scraper.save_all_posts([2], "dangling.json")
    assert (in_tmp / "link.json").is_symlink() and (in_tmp / "dangling.json").is_symlink()
    assert real.read_bytes() == b"[\n  1\n]"
    assert (in_tmp / "later.json").read_bytes() == b"[\n  2\n]"
    assert sorted(os.listdir(in_tmp)) == ["dangling.json", "later.json", "link.json", "real.json"]


def test_a_pipe_and_a_file_descriptor_are_written_directly(scraper, in_tmp):
    os.mkfifo("pipe")
    received = []
    reader = threading.Thread(target=lambda: received.append(pathlib.Path("pipe").read_bytes()), daemon=True)
    reader.start()
    assert scraper.save_to_json([1], "pipe") == "pipe"
    reader.join(10)
    assert received == [b"[\n  1\n]"]
    assert stat.S_ISFIFO(os.lstat("pipe").st_mode)

    fd = os.open("by-number.json", os.O_WRONLY | os.O_CREAT, 0o600)
    assert scraper.save_to_json([2], fd) == fd
    with pytest.raises(OSError):
        os.close(fd)  # closed by the write, as open(fd) closes it
    assert (in_tmp / "by-number.json").read_bytes() == b"[\n  2\n]"
    assert sorted(os.listdir(in_tmp)) == ["by-number.json", "pipe"]


def test_writers_are_methods_that_subclasses_reach_through_the_instance(gw, in_tmp):
    class Custom(gw.FacebookScraper):
        def save_to_json(self, posts_data, filename=None):
            return "overridden"

    s = Custom("a", "b")
    assert s.save_to_json([1]) == "overridden"
    assert gw.FacebookScraper.save_to_json(s, [1], "base.json") == "base.json"
    assert (in_tmp / "base.json").read_bytes() == b"[\n  1\n]"


@pytest.mark.parametrize("posts", [[], [copy.deepcopy(RECORD), {"post_id": "2"}]])
def test_print_posts_is_silent_and_leaves_the_records_alone(scraper, capfd, posts):
    before = copy.deepcopy(posts)
    assert scraper.print_posts(posts) is None
    assert scraper.print_posts(posts_data=posts) is None
    assert capfd.readouterr() == ("", "")
    assert posts == before
