"""Module simple: the one-call scrape, with FacebookScraper replaced by a recording double."""
import os
import subprocess
import sys
import textwrap
import traceback

import pytest

import tarnwick.simple as simple
from leak_check import growth_in_bytes

BANNER = "=" * 40 + "\n    Tarnwick\n" + "=" * 40 + "\n"

FUNCTION_DOC = (
    "\n"
    "    Scrape Facebook posts - Simple Version with 5 Parameters\n"
    "\n"
    "    Args:\n"
    "        email (str): Facebook email\n"
    "        password (str): Facebook password\n"
    "        page_url (str): Facebook page URL\n"
    "        num_posts (int): Number of posts to scrape\n"
    "        output_filename (str): Output JSON filename\n"
    "\n"
    "    Returns:\n"
    "        list: Scraped posts data\n"
    "\n"
    "    Example:\n"
    "        posts = scrape_facebook_posts(\"your_email@example.com\", \"your_password\", "
    "\"https://www.facebook.com/somepage\", 5, \"my_data.json\")\n"
    "    "
)

STEPS = ["__init__", "initialize_driver", "login", "navigate_to_profile", "scrape_posts_graphql"]


class Boom(Exception):
    pass


@pytest.fixture
def double(monkeypatch):
    """Installs a FacebookScraper double in simple's namespace.

    fail: {step name: exception to raise}; close_error: raised by close;
    result: what scrape_posts_graphql returns. Returns the call log.
    """
    log = []
    config = {"fail": {}, "close_error": None, "result": ["post"], "truthy": True}

    class Scraper:
        def __init__(self, email, password):
            log.append(("__init__", email, password))
            self._maybe_fail("__init__")

        def _maybe_fail(self, step):
            if step in config["fail"]:
                raise config["fail"][step]

        def __bool__(self):
            return config["truthy"]

        def initialize_driver(self):
            log.append(("initialize_driver",))
            self._maybe_fail("initialize_driver")

        def login(self):
            log.append(("login",))
            self._maybe_fail("login")

        def navigate_to_profile(self, page_url):
            log.append(("navigate_to_profile", page_url))
            self._maybe_fail("navigate_to_profile")

        def scrape_posts_graphql(self, *args, **kwargs):
            log.append(("scrape_posts_graphql", args, kwargs))
            self._maybe_fail("scrape_posts_graphql")
            return config["result"]

        def close(self):
            log.append(("close", sys.exception()))
            if config["close_error"] is not None:
                raise config["close_error"]

    monkeypatch.setattr(simple, "FacebookScraper", Scraper)
    return log, config


def test_docstrings():
    assert simple.__doc__ == "\nSimple scraper function with 4 parameters only\n"
    fn = simple.scrape_facebook_posts
    assert fn.__doc__ == FUNCTION_DOC
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (
        "scrape_facebook_posts", "scrape_facebook_posts", "tarnwick.simple")
    import inspect

    assert list(inspect.signature(fn).parameters) == ["email", "password", "page_url", "num_posts",
                                                      "output_filename"]


def test_namespace():
    import tarnwick.gleanwork as gleanwork

    assert simple.FacebookScraper is gleanwork.FacebookScraper
    names = [n for n in vars(simple) if not n.startswith("__")]
    assert names == ["FacebookScraper", "scrape_facebook_posts"]


def test_a_whole_call(double, capsys):
    log, config = double
    result = simple.scrape_facebook_posts("me@example.com", "pw", "https://www.facebook.com/p", 5, "out.json")
    assert result is config["result"]
    assert log == [
        ("__init__", "me@example.com", "pw"),
        ("initialize_driver",),
        ("login",),
        ("navigate_to_profile", "https://www.facebook.com/p"),
        ("scrape_posts_graphql", (), {"num_posts": 5, "output_filename": "out.json"}),
        ("close", None),
    ]
    assert capsys.readouterr() == (BANNER, "")


def test_arguments_by_keyword_and_passed_unconverted(double, capsys):
    log, _ = double
    email, count = object(), "seven"
    simple.scrape_facebook_posts(output_filename=None, num_posts=count, page_url="x", password=b"", email=email)
    assert log[0] == ("__init__", email, b"")
    assert log[4] == ("scrape_posts_graphql", (), {"num_posts": count, "output_filename": None})


def test_an_empty_result_is_returned_as_it_is(double, capsys):
    log, config = double
    config["result"] = []
    result = simple.scrape_facebook_posts("", "", "", 0, "")
    assert result is config["result"] and log[-1][0] == "close"
    assert capsys.readouterr().out == BANNER


@pytest.mark.parametrize("failing", STEPS)
@pytest.mark.parametrize("close_error", [None, RuntimeError("close failed"), KeyboardInterrupt()])
def test_failures_close_the_browser_and_keep_the_first_exception(double, capsys, failing, close_error):
    log, config = double
    error = Boom(failing)
    config["fail"][failing] = error
    config["close_error"] = close_error
    with pytest.raises(Boom) as caught:
        simple.scrape_facebook_posts("e", "p", "u", 1, "o.json")
    assert caught.value is error
    # The traceback still leads to where the failure happened.
    assert "_maybe_fail" in "".join(traceback.format_tb(caught.value.__traceback__))
    steps = [entry[0] for entry in log]
    assert steps[: STEPS.index(failing) + 1] == STEPS[: STEPS.index(failing) + 1]
    if failing == "__init__":
        assert "close" not in steps  # nothing was constructed, nothing to close
    else:
        # close runs once, last, while the failure is the exception being handled.
        assert steps[-1] == "close" and steps.count("close") == 1
        assert log[-1][1] is error
    assert capsys.readouterr() == (BANNER, "")


@pytest.mark.parametrize("close_error", [RuntimeError("close failed"), SystemExit(3)])
def test_a_failing_close_after_success_is_ignored(double, capsys, close_error):
    log, config = double
    config["close_error"] = close_error
    assert simple.scrape_facebook_posts("e", "p", "u", 1, "o.json") is config["result"]
    assert log[-1][0] == "close"


def test_close_is_skipped_for_a_falsy_scraper(double, capsys):
    log, config = double
    config["truthy"] = False
    simple.scrape_facebook_posts("e", "p", "u", 1, "o.json")
    assert "close" not in [entry[0] for entry in log]


def test_the_class_is_looked_up_at_each_call(double, capsys):
    log, _ = double
    simple.scrape_facebook_posts("first", "p", "u", 1, "o.json")
    namespace = vars(simple)
    saved = dict(namespace)
    del namespace["FacebookScraper"]
    try:
        with pytest.raises(NameError, match="FacebookScraper"):
            simple.scrape_facebook_posts("second", "p", "u", 1, "o.json")
    finally:
        # Back in its place, not at the end: test_namespace reads the order.
        namespace.clear()
        namespace.update(saved)
    assert [e for e in log if e[0] == "__init__"] == [("__init__", "first", "p")]
    assert capsys.readouterr().out == BANNER * 2


def _reference(email, password, page_url, num_posts, output_filename):
    pass


@pytest.mark.parametrize("args,kwargs", [
    ((), {}),
    (("e",), {}),
    (("e", "p", "u", 1), {}),
    (("e", "p", "u", 1, "o", "surplus"), {}),
    (("e", "p", "u", 1, "o"), {"email": "again"}),
    (("e", "p", "u", 1, "o"), {"page": "x"}),
    (("e", "p", "u", 1, "o", "surplus"), {"email": "again"}),
    (("e",), {"num_posts": 3}),
])
def test_argument_errors_come_before_the_banner(double, capsys, args, kwargs):
    log, _ = double
    with pytest.raises(TypeError) as expected:
        _reference(*args, **kwargs)
    with pytest.raises(TypeError) as caught:
        simple.scrape_facebook_posts(*args, **kwargs)
    assert str(caught.value) == str(expected.value).replace("_reference", "scrape_facebook_posts")
    assert log == [] and capsys.readouterr() == ("", "")


def _run(code):
    import tarnwick

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          cwd="/", env=env, timeout=60)


def test_importing_simple_imports_gleanwork():
    result = _run("""
        import sys
        import tarnwick.simple
        import tarnwick.gleanwork
        print("tarnwick.gleanwork" in sys.modules,
              tarnwick.simple.FacebookScraper is tarnwick.gleanwork.FacebookScraper)
        """)
    assert (result.stdout, result.stderr) == ("True True\n", "")


@pytest.mark.parametrize("replacement,message", [
    ("None", "import of tarnwick.gleanwork halted; None in sys.modules"),
    ("types.ModuleType('tarnwick.gleanwork')", "cannot import name 'FacebookScraper' from 'tarnwick.gleanwork'"),
])
def test_importing_simple_fails_without_gleanwork(replacement, message):
    result = _run(f"""
        import sys, types
        import tarnwick
        sys.modules["tarnwick.gleanwork"] = {replacement}
        try:
            import tarnwick.simple
        except ImportError as e:
            print(e)
        """)
    assert result.stdout.startswith(message), result.stderr


def test_repeated_calls_do_not_leak(double, capsys):
    log, config = double

    def work():
        # Fresh exceptions each time: a raised instance keeps its traceback.
        config["fail"]["scrape_posts_graphql"] = Boom("x" * 100)
        config["close_error"] = RuntimeError("close failed")
        log.clear()
        with pytest.raises(Boom):
            simple.scrape_facebook_posts("e", "p", "u", 1, "o.json")
        with pytest.raises(TypeError):
            simple.scrape_facebook_posts("e", "p", mail="x")
        capsys.readouterr()

    assert growth_in_bytes(work, rounds=2000, warmup=50) < 64 * 1024
