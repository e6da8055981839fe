"""The type information shipped with the package, checked by mypy against usage code."""
import fcntl
import os
import pathlib
import shutil
import site
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.slow  # each test runs mypy

USAGE = '''
from typing import Any, assert_type

import tarnwick.gleanwork as gleanwork
from tarnwick.gleanwork import FacebookScraper, get_user_inputs
from tarnwick.simple import scrape_facebook_posts
import tarnwick.simple


def run_once() -> list[dict[str, Any]]:
    posts = scrape_facebook_posts("me@example.com", "pw", "https://www.facebook.com/acme", 5, "my_data.json")
    assert_type(posts, list[dict[str, Any]])
    assert tarnwick.simple.FacebookScraper is FacebookScraper
    return posts


def run_by_hand() -> str | None:
    email, password, page_url, num_posts = get_user_inputs()
    if email is None or password is None or page_url is None or num_posts is None:
        return None
    assert_type(num_posts, int)
    scraper = FacebookScraper(email, password)
    try:
        scraper.initialize_driver()
        scraper.login()
        scraper.navigate_to_profile(page_url)
        scraper.slow_scroll()
        scraper.slow_scroll(step=150)
        assert_type(scraper.calculate_optimal_scrolls(num_posts), int)
        posts = scraper.scrape_posts_graphql(num_posts=num_posts, output_filename="out.json")
        entries = scraper.capture_graphql_responses()
        parsed = scraper.parse_graphql_manually(entries, num_posts=None)
        assert_type(scraper.save_graphql_raw(), str | None)
        assert_type(scraper.save_all_posts(parsed), str | None)
        assert_type(scraper.save_graphql_organized(posts, "organized.json"), str | None)
        scraper.print_posts(posts)
        name = scraper.save_to_json(posts)
        assert_type(name, str)
        assert_type(scraper.graphql_responses, list[dict[str, Any]])
        return scraper.save_to_json(posts, filename="named.json")
    finally:
        scraper.close()


when = gleanwork.datetime.now()
gleanwork.time.sleep(0)
locator = (gleanwork.By.NAME, "email")
condition = gleanwork.EC.presence_of_element_located(locator)
'''

# Each line is a wrong call; the second item is the error code mypy gives it.
WRONG = [
    ('scrape_facebook_posts("a", "b", "c", 5)', "call-arg"),
    ('scrape_facebook_posts("a", "b", "c", "5", "out.json")', "arg-type"),
    ('FacebookScraper("me@example.com")', "call-arg"),
    ("FacebookScraper('a', 'b').slow_scroll(steps=150)", "call-arg"),
    ("FacebookScraper('a', 'b').scrape_posts_graphql(num_posts='5')", "arg-type"),
    ("FacebookScraper('a', 'b').save_to_json([], filename=3)", "arg-type"),
    ("get_user_inputs(1)", "call-arg"),
    ("x: int = FacebookScraper('a', 'b').save_graphql_raw()", "assignment"),
    ("FacebookScraper('a', 'b').no_such_method()", "attr-defined"),
]


@pytest.fixture
def stage(gw):
    """The build's stage folder that holds the package under test, or None when
    the package is installed (mypy then finds it, typed, in site-packages)."""
    folder = str(pathlib.Path(gw.__file__).resolve().parent.parent)
    if folder in {str(pathlib.Path(p).resolve()) for p in site.getsitepackages()}:
        return None
    return folder


def child_env(stage, **paths):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.pop("MYPYPATH", None)
    if stage:
        env.update({name: stage for name in paths})
    return env


def mypy(tmp_path, stage, source, run_folder):
    """mypy --strict on `source`. Its cache of the standard library, Selenium and the
    package starts as a copy of the first check's of the run: a check from cold takes
    seconds, one from that cache a fraction of one, and reads its own file all the same."""
    (tmp_path / "usage.py").write_text(textwrap.dedent(source))
    shared, cache = run_folder / "mypy-cache", tmp_path / "cache"

    def check():
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir", str(cache), "usage.py"],
            cwd=tmp_path, env=child_env(stage, MYPYPATH=True), capture_output=True, text=True, timeout=300,
        )

    with open(run_folder / "mypy-cache.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not shared.exists():
            result = check()
            if cache.exists():
                shutil.copytree(cache, run_folder / "mypy-cache.copying")
                (run_folder / "mypy-cache.copying").rename(shared)  # never half a cache under the shared name
            return result
    shutil.copytree(shared, cache)
    return check()


def test_usage_of_both_modules_type_checks(tmp_path, stage, run_folder):
    result = mypy(tmp_path, stage, USAGE, run_folder)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found" in result.stdout


def test_wrong_calls_are_flagged(tmp_path, stage, run_folder):
    header = "from tarnwick.gleanwork import FacebookScraper, get_user_inputs\n" \
             "from tarnwick.simple import scrape_facebook_posts\n"
    source = header + "".join(line + "\n" for line, _ in WRONG)
    result = mypy(tmp_path, stage, source, run_folder)
    assert result.returncode == 1
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    for number, (line, code) in enumerate(WRONG, start=3):
        flagged = [e for e in errors if e.startswith(f"usage.py:{number}: ")]
        assert flagged and all(e.endswith(f"[{code}]") for e in flagged), (line, result.stdout)
    assert len({e.split(":")[1] for e in errors}) == len(WRONG), result.stdout


def test_the_stub_names_what_the_module_binds(tmp_path, stage):
    env = child_env(stage, MYPYPATH=True, PYTHONPATH=True)
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "tarnwick.gleanwork"], env=env,
                            capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
