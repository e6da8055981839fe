"""The package's file writer, as the class's writers and the command use it:
what happens to each kind of target, the modes files get, and the temporary
files it leaves (none but those of a killed run, which go an hour later)."""
import json
import os
import re
import stat
import subprocess
import sys
import threading
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tarnwick.gleanwork as gleanwork

TEMPORARY = re.compile(r"^\..+\.[0-9a-f]{12}\.tarnwick-tmp$")


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def write(scraper, name, value=(1,)):
    return scraper.save_all_posts(list(value), name)


def content(value=(1,)):
    return json.dumps(list(value), indent=2).encode()


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if TEMPORARY.match(n) and os.path.isfile(os.path.join(folder, n)))


# ---------------------------------------------------------------------------
# The kinds of target, as a table: how the folder is set up, the name written,
# and what must hold afterwards.

def setup_regular(folder):
    (folder / "t.json").write_bytes(b"old")
    (folder / "t.json").chmod(0o640)
    return "t.json"


def check_regular(folder, before):
    path = folder / "t.json"
    assert path.read_bytes() == content()
    assert stat.S_IMODE(path.stat().st_mode) == 0o640  # the file keeps its mode
    assert path.stat().st_ino != before["t.json"]  # replaced, not rewritten in place


def setup_private(folder):
    (folder / "t.json").write_bytes(b"old")
    (folder / "t.json").chmod(0o600)
    return "t.json"


def check_private(folder, before):
    assert stat.S_IMODE((folder / "t.json").stat().st_mode) == 0o600


def setup_link(folder):
    (folder / "real").mkdir()
    (folder / "real" / "t.json").write_bytes(b"old")
    (folder / "real" / "t.json").chmod(0o604)
    (folder / "link.json").symlink_to("real/t.json")
    return "link.json"


def check_link(folder, before):
    assert (folder / "link.json").is_symlink()
    assert os.readlink(folder / "link.json") == "real/t.json"
    real = folder / "real" / "t.json"
    assert real.read_bytes() == content()
    assert stat.S_IMODE(real.stat().st_mode) == 0o604
    assert real.stat().st_ino != before["real/t.json"]  # the target replaced atomically
    assert leftovers(folder / "real") == [] and leftovers(folder) == []


def setup_chain(folder):
    (folder / "a").mkdir()
    (folder / "b").mkdir()
    (folder / "b" / "t.json").write_bytes(b"old")
    (folder / "a" / "second").symlink_to("../b/t.json")  # relative to its own folder
    (folder / "first.json").symlink_to(folder / "a" / "second")
    return "first.json"


def check_chain(folder, before):
    assert (folder / "first.json").is_symlink() and (folder / "a" / "second").is_symlink()
    assert (folder / "b" / "t.json").read_bytes() == content()


def setup_dangling(folder):
    (folder / "sub").mkdir()
    (folder / "link.json").symlink_to("sub/later.json")
    return "link.json"


def check_dangling(folder, before):
    assert (folder / "link.json").is_symlink()
    assert (folder / "sub" / "later.json").read_bytes() == content()
    assert stat.S_IMODE((folder / "sub" / "later.json").stat().st_mode) == 0o666 & ~0o022


def setup_fifo(folder):
    os.mkfifo(folder / "pipe")
    received = []
    reader = threading.Thread(target=lambda: received.append((folder / "pipe").read_bytes()), daemon=True)
    reader.start()
    setup_fifo.received, setup_fifo.reader = received, reader
    return "pipe"


def check_fifo(folder, before):
    setup_fifo.reader.join(10)
    assert setup_fifo.received == [content()]
    assert stat.S_ISFIFO(os.lstat(folder / "pipe").st_mode)


def setup_device(folder):
    (folder / "null").symlink_to("/dev/null")
    return "null"


def check_device(folder, before):
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    assert os.readlink(folder / "null") == "/dev/null"


def setup_stale(folder):
    hour_ago = time.time() - 3700
    for name, age in [(".t.json.0123456789ab.tarnwick-tmp", hour_ago),   # a killed run's: goes
                      (".other.json.abcdefabcdef.tarnwick-tmp", hour_ago),  # any name of the pattern
                      (".t.json.fedcba987654.tarnwick-tmp", time.time()),  # a running write's: stays
                      (".t.json.0123456789ab.tmp", hour_ago),              # not ours: stays
                      ("notes.tarnwick-tmp", hour_ago)]:
        (folder / name).write_bytes(b"x")
        os.utime(folder / name, (age, age))
    (folder / ".dir.0123456789ab.tarnwick-tmp").mkdir()  # not a file: stays
    return "t.json"


def check_stale(folder, before):
    assert sorted(os.listdir(folder)) == [".dir.0123456789ab.tarnwick-tmp", ".t.json.0123456789ab.tmp",
                                          ".t.json.fedcba987654.tarnwick-tmp", "notes.tarnwick-tmp", "t.json"]


def setup_long_name(folder):
    return "n" * 250 + ".json"  # too long for a temporary name that adds to it


def check_long_name(folder, before):
    assert (folder / ("n" * 250 + ".json")).read_bytes() == content()


CASES = {
    "new file": (lambda folder: "t.json",
                 lambda folder, before: stat.S_IMODE((folder / "t.json").stat().st_mode) == 0o644 or pytest.fail()),
    "regular file": (setup_regular, check_regular),
    "private file": (setup_private, check_private),
    "symbolic link": (setup_link, check_link),
    "chain of links": (setup_chain, check_chain),
    "dangling link": (setup_dangling, check_dangling),
    "pipe": (setup_fifo, check_fifo),
    "device": (setup_device, check_device),
    "stale temporary files": (setup_stale, check_stale),
    "long name": (setup_long_name, check_long_name),
}


def inodes(folder):
    found = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = os.lstat(path).st_ino
    return found


@pytest.mark.parametrize("case", CASES)
def test_each_kind_of_target(scraper, in_tmp, case):
    setup, verify = CASES[case]
    previous = os.umask(0o022)
    try:
        name = setup(in_tmp)
        before = inodes(in_tmp)
        assert write(scraper, name) == name
    finally:
        os.umask(previous)
    verify(in_tmp, before)
    assert leftovers(in_tmp) in ([], [".t.json.fedcba987654.tarnwick-tmp"])


@pytest.mark.parametrize("name, error", [
    ("", FileNotFoundError),
    ("missing/t.json", FileNotFoundError),
    (".", IsADirectoryError),
    ("sub", IsADirectoryError),
    ("file/t.json", NotADirectoryError),
    ("loop.json", OSError),
    ("a\0b", ValueError),
    (1.5, TypeError),
])
def test_what_cannot_be_written_raises_as_open_does(scraper, in_tmp, name, error):
    (in_tmp / "sub").mkdir()
    (in_tmp / "file").write_bytes(b"")
    (in_tmp / "loop.json").symlink_to("loop.json")
    with pytest.raises(error):
        write(scraper, name)
    assert leftovers(in_tmp) == []


def test_a_reader_of_the_old_file_keeps_reading_the_old_file(scraper, in_tmp):
    (in_tmp / "t.json").write_bytes(b"old content")
    with open(in_tmp / "t.json", "rb") as reader:
        write(scraper, "t.json")
        assert reader.read() == b"old content"
    assert (in_tmp / "t.json").read_bytes() == content()


def test_a_folder_closed_to_new_files_still_lets_an_existing_file_be_written(scraper, tmp_path):
    # Run as another user than root, who may write anywhere.
    if os.geteuid() == 0:
        pytest.skip("root may create files in any folder")
    (tmp_path / "t.json").write_bytes(b"old")
    tmp_path.chmod(0o555)
    try:
        write(scraper, str(tmp_path / "t.json"))
    finally:
        tmp_path.chmod(0o755)
    assert (tmp_path / "t.json").read_bytes() == content()


# A write that blocks on a pipe nobody reads: the interpreter's other threads
# go on, and Ctrl-C ends it with KeyboardInterrupt.
BLOCKED = """
import os, signal, sys, threading, time
import tarnwick.gleanwork as gw

os.chdir(sys.argv[1])
os.mkfifo("pipe")
ticks = []
threading.Thread(target=lambda: [ticks.append(time.sleep(0.01)) for _ in range(20)], daemon=True).start()
signal.setitimer(signal.ITIMER_REAL, 1.0)
signal.signal(signal.SIGALRM, lambda *a: signal.raise_signal(signal.SIGINT))
try:
    gw.FacebookScraper("e", "p").save_all_posts([1], "pipe")
except KeyboardInterrupt:
    print("interrupted", len(ticks))
"""


def run_python(code, *args):
    import tarnwick

    root = os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, env=env, cwd="/",
                          timeout=120)


def test_a_blocked_write_holds_no_lock_and_gives_way_to_ctrl_c(tmp_path):
    result = run_python(BLOCKED, str(tmp_path))
    assert result.stdout.split() == ["interrupted", "20"], result.stderr


UMASK_WATCH = """
import os, sys
import tarnwick.gleanwork as gw

os.chdir(sys.argv[1])
os.umask(0o027)
gw.FacebookScraper("e", "p").save_all_posts([1], "new.json")
gw.FacebookScraper("e", "p").save_all_posts([1], "new.json")
"""


def test_the_umask_is_never_changed(tmp_path):
    import shutil

    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    import tarnwick

    root = os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run(["strace", "-f", "-qq", "-e", "trace=umask", sys.executable, "-c", UMASK_WATCH,
                             str(tmp_path)], capture_output=True, text=True, env=env, cwd="/", timeout=120)
    assert result.returncode == 0, result.stderr
    calls = [line.split("=")[0].strip() for line in result.stderr.splitlines() if "umask(" in line]
    assert calls == ["umask(027)"]  # the script's own call, and no other
    assert stat.S_IMODE(os.stat(tmp_path / "new.json").st_mode) == 0o640


# ---------------------------------------------------------------------------
# Lone surrogates: the site's JSON may carry an unpaired "\ud83d" escape,
# which UTF-8 cannot carry. JSON files get the escape back.

def json_yardstick(value):
    """The file as plain Python would write it: json.dumps, each lone
    surrogate as its \\uXXXX escape, UTF-8."""
    text = json.dumps(value, indent=2, ensure_ascii=False)
    return re.sub("[\ud800-\udfff]", lambda m: "\\u%04x" % ord(m.group()), text).encode("utf-8")


WRITERS = ["save_graphql_raw", "save_graphql_organized", "save_all_posts", "save_to_json"]


def write_with(scraper, writer, value, name):
    if writer == "save_graphql_raw":
        scraper.graphql_responses = value
        return scraper.save_graphql_raw(name)
    return getattr(scraper, writer)(value, name)


@pytest.mark.parametrize("writer", WRITERS)
def test_a_lone_surrogate_is_written_as_its_escape(scraper, in_tmp, writer):
    value = [{"content": "broken \ud83d text 🎉", "tags": ["\udc00", "a\ud800\ud800b"], "\udfff key": "é"}]
    assert write_with(scraper, writer, value, "out.json") == "out.json"
    data = (in_tmp / "out.json").read_bytes()
    assert data == json_yardstick(value)
    assert json.loads(data.decode("utf-8")) == value  # strict UTF-8, and the same text back
    assert "🎉" in data.decode("utf-8")  # other characters as themselves


# Texts built from code points: st.text() leaves surrogates out.
code_points = st.one_of(st.integers(0xD800, 0xDFFF), st.integers(0, 0x10FFFF),
                        st.sampled_from([ord(c) for c in '"\\\n\u2028é🎉']))
texts_with_surrogates = st.lists(code_points, max_size=12).map(lambda points: "".join(map(chr, points)))


@settings(max_examples=200, deadline=None)
@given(st.lists(texts_with_surrogates, max_size=5))
def test_any_text_is_written_as_the_yardstick_writes_it(tmp_path_factory, texts):
    path = tmp_path_factory.mktemp("h") / "h.json"
    gleanwork.FacebookScraper("e", "p").save_all_posts(texts or [""], str(path))
    assert path.read_bytes() == json_yardstick(texts or [""])
