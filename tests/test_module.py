"""The module frame and the scraper object: namespace, class, method surface."""
import importlib.metadata
import importlib.util
import inspect
import pydoc
import subprocess
import sys
import textwrap
import types

import pytest

METHODS = [
    ("__init__", None),
    ("initialize_driver", "Initialize Chrome webdriver with GraphQL interception support via CDP"),
    ("simulate_human_typing", "Simulate human-like typing patterns (optimized for speed)"),
    ("login", "Login to Facebook"),
    ("navigate_to_profile", "Navigate to a specific Facebook profile"),
    ("slow_scroll", "Optimized human-like scrolling (faster)"),
    ("capture_graphql_responses", "Capture GraphQL API responses from browser performance logs using CDP"),
    ("parse_graphql_manually", "Enhanced manual parser - extracts ALL posts from timeline + stream/defer "
     "segments, sorts by time, saves all, then selects top N"),
    ("_extract_post_data", "Extract post data from a single post node and add to organized_posts list"),
    ("_extract_reactions_breakdown", "Extract detailed reaction breakdown (Like, Love, Haha, etc.)"),
    ("_extract_hashtags", "Extract hashtags from post text"),
    ("_determine_post_type", "Determine post type (Post, Reel, Video, etc.)"),
    ("_extract_video_data", "Extract video-specific data"),
    ("_extract_video_duration", "Extract video duration from various locations in media data"),
    ("_extract_video_url", "Extract video URL from various locations in media data"),
    ("_extract_page_info", "Extract page/profile information"),
    ("_detect_verification", "Detect if page/profile is verified using multiple methods"),
    ("_check_if_sponsored", "Check if post is sponsored/promoted"),
    ("_format_attachments", "Format attachments in the target structure"),
    ("_extract_text_from_comet_sections", "Recursively extract text from comet_sections (can be dict or list)"),
    ("_get_ufi_feedback", "Navigate deep path to get UFI (User Feedback Interface) engagement data"),
    ("_extract_number", "Extract number from various GraphQL formats"),
    ("save_graphql_raw", "Save raw GraphQL responses to JSON file"),
    ("save_graphql_organized", "Save AI-organized post data to JSON file"),
    ("save_all_posts", "Save ALL extracted posts to JSON file (before user selection)"),
    ("calculate_optimal_scrolls",
     "\n        Calculate optimal number of scrolls based on desired posts\n\n"
     "        Based on analysis: 8 scrolls = 9 posts (1.1 posts per scroll average)\n        "),
    ("scrape_posts_graphql",
     "\n        NEW METHOD: Scrape posts using GraphQL API interception + manual parsing\n\n"
     "        This replaces HTML scraping with reliable API data extraction:\n"
     "        1. Navigate and scroll to trigger GraphQL calls\n"
     "        2. Capture GraphQL API responses\n"
     "        3. Use manual parser to organize ALL the data\n"
     "        4. Sort posts by creation time (latest first)\n"
     "        5. Select top N most recent posts\n"
     "        6. Save both raw and organized files\n\n"
     "        Args:\n"
     "            num_posts: Number of latest posts to return (default: 1 for testing)\n        "),
    ("save_to_json", "Save scraped data to JSON file"),
    ("print_posts", "Print the scraped posts data"),
    ("close", "Close the browser"),
]

# Parameters after self, with defaults (a missing default: required).
REQUIRED = object()
PARAMETERS = {
    "__init__": [("email", REQUIRED), ("password", REQUIRED)],
    "simulate_human_typing": [("element", REQUIRED), ("text", REQUIRED)],
    "navigate_to_profile": [("profile_url", REQUIRED)],
    "slow_scroll": [("step", 500)],
    "parse_graphql_manually": [("graphql_data", REQUIRED), ("num_posts", None)],
    "_extract_post_data": [("post", REQUIRED), ("organized_posts", REQUIRED)],
    "save_graphql_raw": [("filename", "graphql_raw_data.json")],
    "save_graphql_organized": [("organized_data", REQUIRED), ("filename", "graphql_organized_data.json")],
    "save_all_posts": [("all_posts_data", REQUIRED), ("filename", "all_posts_complete.json")],
    "calculate_optimal_scrolls": [("desired_posts", REQUIRED)],
    "scrape_posts_graphql": [("num_posts", 1), ("output_filename", "graphql_organized_data.json")],
    "save_to_json": [("posts_data", REQUIRED), ("filename", None)],
    "print_posts": [("posts_data", REQUIRED)],
}

NAMESPACE = ["webdriver", "By", "ActionChains", "WebDriverWait", "EC", "BeautifulSoup", "time", "random",
             "json", "re", "base64", "BytesIO", "Image", "datetime", "FacebookScraper", "get_user_inputs"]


def test_namespace_is_bound_in_import_order(gw):
    names = [n for n in vars(gw) if not n.startswith("__")]
    assert names == NAMESPACE
    import datetime
    import io
    import json
    import random
    import re
    import time

    from selenium import webdriver
    from selenium.webdriver.support import expected_conditions

    assert gw.webdriver is webdriver and gw.EC is expected_conditions
    assert (gw.time, gw.random, gw.json, gw.re) == (time, random, json, re)
    assert gw.datetime is datetime.datetime and gw.BytesIO is io.BytesIO
    assert gw.__doc__ is None


def test_class_shape(gw):
    cls = gw.FacebookScraper
    assert cls.__bases__ == (object,)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == ("FacebookScraper", "FacebookScraper",
                                                                "tarnwick.gleanwork")
    assert cls.__doc__ is None
    methods = [n for n, v in vars(cls).items() if callable(getattr(cls, n)) and n not in ("__dict__",)]
    assert [n for n in methods if not n.startswith("__") or n == "__init__"] == [n for n, _ in METHODS]
    assert not hasattr(cls, "__slots__")
    for absent in ("__del__", "__enter__", "__exit__", "__bool__", "__len__"):
        assert absent not in vars(cls)


def test_class_dict_holds_the_methods_in_body_order(gw):
    # The class is made from a namespace that already holds the methods, as a
    # class statement makes it: they come right after __module__.
    keys = list(vars(gw.FacebookScraper))
    assert keys[:31] == ["__module__"] + [n for n, _ in METHODS]
    assert keys[31:] == ["__dict__", "__weakref__", "__doc__"]


@pytest.mark.parametrize("name,doc", METHODS, ids=[n for n, _ in METHODS])
def test_method_surface(gw, name, doc):
    fn = getattr(gw.FacebookScraper, name)
    assert fn.__name__ == name
    assert fn.__qualname__ == f"FacebookScraper.{name}"
    assert fn.__module__ == "tarnwick.gleanwork"
    assert fn.__doc__ == doc
    # On the class a method is a plain function; on an instance it is bound.
    assert not isinstance(fn, types.MethodType)
    instance = gw.FacebookScraper("e", "p")
    bound = getattr(instance, name)
    assert isinstance(bound, types.MethodType) and bound.__self__ is instance and bound.__func__ is fn


# What inspect.signature shows for each method on the class: the parameters
# a def statement would have (those not named here take one required argument).
SIGNATURES = {
    "__init__": "(self, email, password)",
    "initialize_driver": "(self)",
    "simulate_human_typing": "(self, element, text)",
    "login": "(self)",
    "navigate_to_profile": "(self, profile_url)",
    "slow_scroll": "(self, step=500)",
    "capture_graphql_responses": "(self)",
    "parse_graphql_manually": "(self, graphql_data, num_posts=None)",
    "_extract_post_data": "(self, post, organized_posts)",
    "_extract_reactions_breakdown": "(self, ufi_feedback)",
    "_extract_hashtags": "(self, text)",
    "_determine_post_type": "(self, post, attachments)",
    "_extract_video_data": "(self, attachments)",
    "_extract_video_duration": "(self, media)",
    "_extract_video_url": "(self, media)",
    "_extract_page_info": "(self, post)",
    "_detect_verification": "(self, post, owning_profile)",
    "_check_if_sponsored": "(self, post)",
    "_format_attachments": "(self, attachments, video_data)",
    "_extract_text_from_comet_sections": "(self, sections)",
    "_get_ufi_feedback": "(self, post)",
    "_extract_number": "(self, value)",
    "save_graphql_raw": "(self, filename='graphql_raw_data.json')",
    "save_graphql_organized": "(self, organized_data, filename='graphql_organized_data.json')",
    "save_all_posts": "(self, all_posts_data, filename='all_posts_complete.json')",
    "calculate_optimal_scrolls": "(self, desired_posts)",
    "scrape_posts_graphql": "(self, num_posts=1, output_filename='graphql_organized_data.json')",
    "save_to_json": "(self, posts_data, filename=None)",
    "print_posts": "(self, posts_data)",
    "close": "(self)",
}


@pytest.mark.parametrize("name,doc", METHODS, ids=[n for n, _ in METHODS])
def test_signatures_show_the_parameters_and_docs_stay_as_written(gw, name, doc):
    fn = getattr(gw.FacebookScraper, name)
    signature = SIGNATURES[name]
    assert str(inspect.signature(fn)) == signature
    bound = getattr(gw.FacebookScraper("e", "p"), name)
    assert str(inspect.signature(bound)) == "(" + signature[len("(self"):].lstrip(", ")
    for param, default in PARAMETERS.get(name, []):
        expected = inspect.Parameter.empty if default is REQUIRED else default
        assert inspect.signature(fn).parameters[param].default == expected
    # The signature line is read off the documentation; __doc__ keeps only the text.
    assert fn.__doc__ == doc
    assert f"{name}{signature}" in pydoc.render_doc(fn, renderer=pydoc.plaintext)


def test_class_and_function_signatures(gw):
    cls = gw.FacebookScraper
    assert str(inspect.signature(cls)) == "(email, password)"
    assert cls.__doc__ is None
    assert "FacebookScraper(email, password)" in pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert str(inspect.signature(gw.get_user_inputs)) == "()"
    assert gw.get_user_inputs.__doc__ == "Get user inputs for scraping configuration"


def test_version_is_the_installed_distribution_version():
    import tarnwick

    assert tarnwick.__version__ == importlib.metadata.version("tarnwick")


def test_multiline_docstrings_read_cleanly(gw):
    assert inspect.cleandoc(gw.FacebookScraper.calculate_optimal_scrolls.__doc__).splitlines() == [
        "Calculate optimal number of scrolls based on desired posts", "",
        "Based on analysis: 8 scrolls = 9 posts (1.1 posts per scroll average)"]


def test_get_user_inputs_surface(gw):
    fn = gw.get_user_inputs
    assert (fn.__name__, fn.__qualname__, fn.__doc__) == (
        "get_user_inputs", "get_user_inputs", "Get user inputs for scraping configuration")


def test_instance_attributes(gw):
    a = gw.FacebookScraper("me@example.com", password=b"\x00secret")
    b = gw.FacebookScraper(email=None, password=42)
    assert list(vars(a)) == ["email", "password", "driver", "graphql_responses"]
    assert (a.email, a.password, a.driver, a.graphql_responses) == ("me@example.com", b"\x00secret", None, [])
    assert (b.email, b.password) == (None, 42)
    assert a.graphql_responses is not b.graphql_responses
    a.extra = "callers may add attributes"
    assert a.extra == "callers may add attributes"
    assert bool(a) is True


def _call_with(gw, name, args, kwargs):
    return getattr(gw.FacebookScraper, name)(*args, **kwargs)


@pytest.mark.parametrize("call,message", [
    (lambda F, s: F("only-email"), "missing 1 required positional argument: 'password'"),
    (lambda F, s: F("e", "p", "surplus"), "takes 3 positional arguments but 4 were given"),
    (lambda F, s: F("e", "p", mail="x"), "unexpected keyword argument 'mail'"),
    (lambda F, s: F("e", "p", email="x"), "multiple values for argument 'email'"),
    (lambda F, s: s.close(1), "takes 1 positional argument but 2 were given"),
    (lambda F, s: F.close(), "missing 1 required positional argument: 'self'"),
    (lambda F, s: s.slow_scroll(1, 2), "takes from 1 to 2 positional arguments but 3 were given"),
    (lambda F, s: s.save_to_json(filename="x.json"), "missing 1 required positional argument: 'posts_data'"),
    (lambda F, s: s.print_posts([], nonsense=1), "unexpected keyword argument 'nonsense'"),
])
def test_argument_errors_raise_type_error_before_the_body(gw, call, message):
    scraper = gw.FacebookScraper("e", "p")
    with pytest.raises(TypeError, match=message):
        call(gw.FacebookScraper, scraper)


@pytest.mark.parametrize("call,message", [
    (lambda h: h.save_session("p"), r"save_session\(\) missing 1 required positional argument: 'cookies'"),
    (lambda h: h.save_session(path="p", cookies=[]),
     r"save_session\(\) got some positional-only arguments passed as keyword arguments: 'path'"),
    (lambda h: h._on_signal(2), r"_on_signal\(\) missing 1 required positional argument: 'frame'"),
    (lambda h: h.harvest_page(None, "u", 3), r"harvest_page\(\) takes 2 positional arguments but 3 were given"),
    (lambda h: h.scrape_page(1), r"scrape_page\(\) argument 'page_url' must be str, not int"),
    (lambda h: h.login(None), r"login\(\) takes 0 positional arguments but 1 was given"),
    (lambda h: h.status(bogus=1), r"status\(\) got an unexpected keyword argument 'bogus'"),
    (lambda h: h.encode_records([], format=1), r"encode_records\(\) argument 'format' must be str, not int"),
    (lambda h: h.main([], argv=[]), r"main\(\) got multiple values for argument 'argv'"),
])
def test_harvest_argument_errors_read_as_the_interpreter_words_them(call, message):
    # One binder serves every module: the command's functions bind as the
    # class's methods do, before anything starts.
    import tarnwick.harvest as harvest

    with pytest.raises(TypeError, match=message):
        call(harvest)


class _Reference:
    """Plain-Python methods with the parameters of the class's methods."""

    def __init__(self, email, password): pass
    def slow_scroll(self, step=500): pass
    def save_graphql_organized(self, organized_data, filename="graphql_organized_data.json"): pass
    def scrape_posts_graphql(self, num_posts=1, output_filename="graphql_organized_data.json"): pass
    def _detect_verification(self, post, owning_profile): pass


@pytest.mark.parametrize("name,args,kwargs", [
    ("__init__", (), {}),
    ("__init__", ("e", "p", "x", "y"), {}),
    ("__init__", ("e",), {"email": "again"}),
    ("slow_scroll", (1, 2, 3), {}),
    ("slow_scroll", (), {"stride": 1}),
    ("save_graphql_organized", (), {}),
    ("save_graphql_organized", ([], "a", "b"), {"organized_data": []}),
    ("scrape_posts_graphql", (1, "a", "b"), {}),
    ("_detect_verification", (), {}),
    ("_detect_verification", ({},), {"self": None}),
])
def test_argument_errors_read_as_the_interpreter_words_them(gw, name, args, kwargs):
    ref = _Reference.__new__(_Reference)
    scraper = gw.FacebookScraper("e", "p")
    with pytest.raises(TypeError) as expected:
        getattr(_Reference, name)(ref, *args, **kwargs)
    with pytest.raises(TypeError) as caught:
        getattr(gw.FacebookScraper, name)(scraper, *args, **kwargs)
    assert str(caught.value) == str(expected.value).replace("_Reference", "FacebookScraper")


def test_arguments_by_keyword_including_self(gw):
    scraper = gw.FacebookScraper(password="p", email="e")
    assert (scraper.email, scraper.password) == ("e", "p")
    assert gw.FacebookScraper.close(self=scraper) is None
    assert gw.FacebookScraper.print_posts(posts_data=[1], self=scraper) is None


def test_close(gw):
    class Driver:
        def __init__(self):
            self.quits = 0

        def quit(self):
            self.quits += 1

    scraper = gw.FacebookScraper("e", "p")
    assert scraper.close() is None  # no browser: nothing to do
    driver = scraper.driver = Driver()
    scraper.close()
    scraper.close()
    assert driver.quits == 2 and scraper.driver is driver


def test_close_lets_quit_errors_through(gw):
    class Driver:
        def quit(self):
            raise RuntimeError("quit failed")

    scraper = gw.FacebookScraper("e", "p")
    scraper.driver = Driver()
    with pytest.raises(RuntimeError, match="quit failed"):
        scraper.close()


def test_methods_needing_the_browser_fail_with_attribute_error(gw):
    with pytest.raises(AttributeError):
        gw.FacebookScraper("e", "p").login()


def test_an_override_changes_what_the_other_methods_call(gw):
    class Counting(gw.FacebookScraper):
        def _extract_number(self, value):
            return 99

    assert gw.FacebookScraper("e", "p")._extract_reactions_breakdown({"reaction_count": 57}) == [
        {"type": "Count", "reaction_count": 57}]
    assert Counting("e", "p")._extract_reactions_breakdown({"reaction_count": 57}) == [
        {"type": "Count", "reaction_count": 99}]
    # An attribute set on the instance is an override too.
    scraper = gw.FacebookScraper("e", "p")
    scraper._extract_number = lambda value: 7
    assert scraper._extract_reactions_breakdown({"reaction_count": 57}) == [{"type": "Count", "reaction_count": 7}]


def _replace_attributes(scraper, name, override):
    kept = scraper.__dict__  # still alive, and never changed
    scraper.__dict__ = {**kept, name: override}
    return kept


@pytest.mark.parametrize("install", [
    lambda scraper, name, override: setattr(scraper, name, override),
    _replace_attributes,
], ids=["attribute set", "attributes replaced"])
@pytest.mark.parametrize("name, override, key, expected", [
    ("_extract_number", lambda value: 99, "likes", 99),
    ("_check_if_sponsored", lambda post: "yes", "is_sponsored", "yes"),
    ("_extract_hashtags", lambda text: ["set"], "hashtags", ["set"]),
])
def test_an_override_set_during_a_call_is_used_from_then_on(gw, name, override, key, expected, install):
    scraper = gw.FacebookScraper("e", "p")
    kept = []

    class Installing(dict):
        """A story whose first read puts an override on the scraper."""

        def get(self, *args):
            if not kept:
                kept.append(install(scraper, name, override))
            return super().get(*args)

    stories = [{"post_id": "1"}, Installing(post_id="2"), {"post_id": "3"}]
    edges = [{"node": story} for story in stories]
    records = scraper.parse_graphql_manually([{"responses": [{"data": {"node": {
        "timeline_list_feed_units": {"edges": edges}}}}]}])
    stock = gw.FacebookScraper("e", "p").parse_graphql_manually([{"responses": [{"data": {"node": {
        "timeline_list_feed_units": {"edges": edges[:1]}}}}]}])[0][key]
    assert [(r["post_id"], r[key]) for r in records] == [("1", stock), ("2", expected), ("3", expected)]


def _replace_bases(cls, gw):
    class Overriding(gw.FacebookScraper):
        def _extract_number(self, value):
            return 99

    cls.__bases__ = (Overriding,)


@pytest.mark.parametrize("change", [
    lambda sub, base, gw, mp: mp.setattr(sub, "_extract_number", lambda self, value: 99),
    lambda sub, base, gw, mp: mp.setattr(base, "_extract_number", lambda self, value: 99),
    lambda sub, base, gw, mp: mp.setattr(gw.FacebookScraper, "_extract_number", lambda self, value: 99),
    lambda sub, base, gw, mp: _replace_bases(base, gw),
], ids=["on the class", "on its base", "on FacebookScraper", "bases replaced"])
def test_an_override_given_to_a_class_already_used_is_seen(gw, monkeypatch, change):
    """Which methods are the class's own is kept for a class while it stays
    unchanged: a change to it or to a class it derives from, after the class
    was used, counts from the next call on, and so does its undoing."""
    class Base(gw.FacebookScraper):
        pass

    class Sub(Base):
        pass

    scraper = Sub("e", "p")
    total = {"reaction_count": 57}
    assert scraper._extract_reactions_breakdown(total) == [{"type": "Count", "reaction_count": 57}]
    change(Sub, Base, gw, monkeypatch)
    assert scraper._extract_reactions_breakdown(total) == [{"type": "Count", "reaction_count": 99}]
    monkeypatch.undo()
    Base.__bases__ = (gw.FacebookScraper,)
    assert scraper._extract_reactions_breakdown(total) == [{"type": "Count", "reaction_count": 57}]


def test_each_module_object_has_its_own_class():
    spec = importlib.util.find_spec("tarnwick.gleanwork")
    first, second = (importlib.util.module_from_spec(spec) for _ in range(2))
    for module in (first, second):
        spec.loader.exec_module(module)
    assert first.FacebookScraper is not second.FacebookScraper
    assert first.FacebookScraper("a", "b").close() is None
    del first
    import gc
    gc.collect()
    assert second.FacebookScraper("a", "b")._extract_number({"count": 3}) == 3


def _run(code):
    import os

    import tarnwick

    # The package as the tests see it, wherever it was built or installed.
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          cwd="/", env=env, timeout=60)


@pytest.mark.parametrize("blocked", ["PIL", "bs4"])
def test_import_fails_without_the_unused_packages(blocked):
    result = _run(f"""
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == {blocked!r} or name.startswith({blocked!r} + "."):
                    raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
        sys.meta_path.insert(0, Block())
        try:
            import tarnwick.gleanwork
        except ModuleNotFoundError as e:
            print("failed:", e.name)
        """)
    assert result.stdout.strip() == f"failed: {blocked}", result.stderr


def test_importing_prints_nothing():
    result = _run("import tarnwick.gleanwork, tarnwick.simple")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


@pytest.mark.parametrize("name", ["_csv", "tarnwick.gleanwork", "tarnwick.simple"])
def test_a_dropped_module_is_freed(name):
    # _csv shows that the test itself lets a module go.
    result = _run(f"""
        import gc, importlib, sys, weakref
        name = {name!r}
        parent, _, child = name.rpartition(".")
        first = importlib.import_module(name)
        del sys.modules[name]
        again = importlib.import_module(name)
        assert again is not first
        if name == "tarnwick.gleanwork":
            again.FacebookScraper("e", "p")._extract_number(3)
        dropped = weakref.ref(again)
        sys.modules[name] = first
        if parent:
            setattr(sys.modules[parent], child, first)
        del again
        gc.collect()
        print("alive" if dropped() is not None else "freed")
        """)
    assert result.stdout.strip() == "freed", result.stderr
