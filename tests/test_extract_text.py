"""Post text (the first message in comet_sections) and its hashtags."""
import re
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from leak_check import growth_in_bytes


def msg(text):
    return {"message": {"text": text}}


def nest(value, *keys):
    for key in reversed(keys):
        value = {key: value}
    return value


# ---------------------------------------------------------------- message search


@pytest.mark.parametrize(
    "sections, expected",
    [
        (None, None),
        ({}, None),
        ([], None),
        ("", None),
        ("Hello", None),
        (0, None),
        (42, None),
        (("tuple", msg("x")), None),
        (msg("Hello"), "Hello"),
        ({"message": "Hello"}, "Hello"),
        (nest(msg("Hello"), "content", "story"), "Hello"),
        ({"a": msg("first"), "b": msg("second")}, "first"),
        # the mapping's own message ends the call, even when empty
        ({"message": {"text": ""}, "later": msg("deep")}, ""),
        ({"message": "", "later": msg("deep")}, ""),
        ({"message": {"text": None}, "later": msg("deep")}, None),
        ({"message": {"text": 0}, "later": msg("deep")}, 0),
        ({"message": {"text": ["a"]}}, ["a"]),
        ({"message": {"text": 42}}, 42),
        # an empty result from below does not stop the walk
        ({"a": msg(""), "b": msg("deep")}, "deep"),
        ({"a": {"message": {"text": None}}, "b": msg("deep")}, "deep"),
        # a message without "text" is searched like any other value
        ({"message": {"ranges": []}, "next": msg("x")}, "x"),
        ({"message": {"ranges": [], "story": msg("inside")}, "next": msg("x")}, "inside"),
        ({"message": None, "next": msg("x")}, "x"),
        ({"message": 7, "next": msg("x")}, "x"),
        ({"message": ["text"], "next": msg("x")}, "x"),
        # lists: the first element with a message ends the call
        ([msg(""), msg("x")], ""),
        ([{"message": "t"}, msg("x")], "t"),
        ({"list": [msg(""), msg("x")], "second": msg("y")}, "y"),
        ([{"other": 1}, {"deeper": msg("z")}], "z"),
        ([{"message": None, "inner": msg("w")}], "w"),
        # a list, text or number inside a list is not searched
        ([["text"], msg("y")], "y"),
        ([[msg("hidden")]], None),
        ([1, "two", None, msg("v")], "v"),
        ({"a": 1, "b": "text", "c": None, "d": (msg("t"),), "e": [msg("found")]}, "found"),
        ({"a": [[msg("hidden")]], "b": msg("shown")}, "shown"),
    ],
)
def test_message_search(scraper, sections, expected):
    result = scraper._extract_text_from_comet_sections(sections)
    assert result == expected and type(result) is type(expected)


def test_message_search_returns_the_stored_object(scraper):
    text = {"rich": "text"}
    assert scraper._extract_text_from_comet_sections([{"x": {"message": {"text": text}}}]) is text
    assert scraper._extract_text_from_comet_sections(sections={"message": {"text": text}}) is text


def test_message_search_walks_a_mapping_subclass_through_its_methods(scraper):
    class Reversed(dict):
        def items(self):
            return reversed(list(super().items()))

    class Hiding(dict):
        def __contains__(self, key):
            return key != "message" and super().__contains__(key)

    assert scraper._extract_text_from_comet_sections(Reversed(a=msg("first"), b=msg("second"))) == "second"
    assert scraper._extract_text_from_comet_sections(Hiding(message="own", other=msg("below"))) == "below"
    assert scraper._extract_text_from_comet_sections([Hiding(message="own")]) is None


def test_message_search_reads_a_list_subclass_through_its_iterator(scraper):
    class Backwards(list):
        def __iter__(self):
            return reversed(self)

    assert scraper._extract_text_from_comet_sections(Backwards([msg("a"), msg("b")])) == "b"


def test_message_search_errors_propagate(scraper):
    class Raising:
        def __hash__(self):
            return hash("message")

        def __eq__(self, other):
            raise LookupError("compared")

    with pytest.raises(LookupError):
        scraper._extract_text_from_comet_sections({Raising(): 1})
    with pytest.raises(LookupError):
        scraper._extract_text_from_comet_sections({"a": [{Raising(): 1}]})


def test_message_search_descends_through_the_instance(gw):
    seen = []

    class Scraper(gw.FacebookScraper):
        def _extract_text_from_comet_sections(self, sections):
            seen.append(sections)
            if isinstance(sections, dict) and sections.get("replace"):
                return "replaced"
            return super()._extract_text_from_comet_sections(sections)

    sections = {"a": [{"replace": True}], "b": msg("real")}
    assert Scraper("a", "b")._extract_text_from_comet_sections(sections) == "replaced"
    assert seen == [sections, sections["a"], sections["a"][0]]


def test_message_search_sees_an_override_set_on_the_instance(scraper):
    scraper._extract_text_from_comet_sections = lambda sections: "override"
    method = type(scraper)._extract_text_from_comet_sections
    assert method(scraper, {"x": {"y": 1}}) == "override"


def add_key(outer):
    outer.setdefault("added", {})


def swap_key(outer):
    if "b" in outer:
        del outer["b"]
        outer["z"] = {}


@pytest.mark.parametrize(
    "order, change, message",
    [
        (["a", "b"], add_key, "changed size"),
        (["b", "a"], swap_key, "keys changed"),  # an entry more than the walk expects
        (["a", "b"], swap_key, None),  # the same count of entries: not noticed
    ],
)
def test_message_search_of_a_dict_changed_during_the_walk(gw, order, change, message):
    class Scraper(gw.FacebookScraper):
        def _extract_text_from_comet_sections(self, sections):
            if sections is inner:
                change(outer)
            return None

    inner = {}
    outer = {key: inner if key == "a" else {} for key in order}
    search = gw.FacebookScraper._extract_text_from_comet_sections
    if message is None:
        assert search(Scraper("a", "b"), outer) is None
    else:
        with pytest.raises(RuntimeError, match=message):
            search(Scraper("a", "b"), outer)


@pytest.mark.parametrize("shape", ["dicts-and-lists", "dicts"])
@pytest.mark.parametrize("recursion_limit", [None, 1_000_000])
def test_message_search_of_very_deep_input_raises_recursion_error(scraper, shape, recursion_limit):
    sections = msg("bottom")
    for level in range(100_000):
        sections = {"k": [sections]} if shape == "dicts-and-lists" and level % 2 else {"k": sections}
    limit = sys.getrecursionlimit()
    # The interpreter's bound on nested C calls, not this limit, ends the search.
    sys.setrecursionlimit(recursion_limit or limit)
    try:
        with pytest.raises(RecursionError):
            scraper._extract_text_from_comet_sections(sections)
    finally:
        sys.setrecursionlimit(limit)


def test_message_search_of_ordinary_depth_finds_the_message(scraper):
    sections = msg("bottom")
    for level in range(300):
        sections = {"k": [{"message": None}, sections]} if level % 2 else {"n": None, "k": sections}
    assert scraper._extract_text_from_comet_sections(sections) == "bottom"


# ---------------------------------------------------------------- hashtags


@pytest.mark.parametrize(
    "text, expected",
    [
        (None, []),
        ("", []),
        (0, []),
        ([], []),
        ("no tags here", []),
        ("#Team, #team and #2024 with #snake_case!", ["team", "team", "2024", "snake_case"]),
        ("##word", ["word"]),
        ("mail#frag", ["frag"]),
        ("#tag-part", ["tag"]),
        ("# x #", []),
        ("#a#b", ["a", "b"]),
        ("#Ünïcode", ["ünïcode"]),
        ("#İstanbul", ["i̇stanbul"]),  # "İ".lower() is two characters
        ("#٣٤٥ #१२३ #๕", ["٣٤٥", "१२३", "๕"]),  # digits of other scripts
        ("#ＡＢＣ #½ #Ⅻ", ["ａｂｃ", "½", "ⅻ"]),
        ("#東京 #🙂smile", ["東京"]),
        ("#ŁÓDŹ\u00a0next", ["łódź"]),
        ("#a\u0301b", ["a"]),  # a combining mark is not a word character
        ("x" * 5000 + "#End", ["end"]),
    ],
)
def test_hashtags(scraper, text, expected):
    result = scraper._extract_hashtags(text)
    assert result == expected
    assert all(type(tag) is str for tag in result)
    if isinstance(text, str) and text:
        assert result == [tag.lower() for tag in re.findall(r"#(\w+)", text)]


def test_hashtags_result_is_a_new_list_each_time(scraper):
    first, second = scraper._extract_hashtags(""), scraper._extract_hashtags("")
    assert first == [] and first is not second


def test_many_hashtags_in_order(scraper):
    text = " ".join(f"#Tag{i}" for i in range(500))
    assert scraper._extract_hashtags(text) == [f"tag{i}" for i in range(500)]


@pytest.mark.parametrize("text, error", [(42, TypeError), (b"#bytes", TypeError), (["#x"], TypeError)])
def test_hashtags_of_a_value_that_is_not_text_raise(scraper, text, error):
    with pytest.raises(error):
        scraper._extract_hashtags(text)


def test_hashtags_of_a_text_subclass(scraper):
    class Text(str):
        pass

    assert scraper._extract_hashtags(Text("#One #TWO")) == ["one", "two"]


@settings(max_examples=400, deadline=None)
@given(st.text(alphabet=st.sampled_from("#_ aZ9-İÜß٣\u0345\U0001d7d8ǅ") | st.characters(), max_size=40))
def test_hashtags_match_the_regular_expression(text):
    import tarnwick.gleanwork as gw

    expected = [tag.lower() for tag in re.findall(r"#(\w+)", text)] if text else []
    assert gw.FacebookScraper("a", "b")._extract_hashtags(text) == expected


def test_hashtags_use_the_module_level_re(gw, scraper, monkeypatch):
    calls = []

    class FakeRe:
        @staticmethod
        def findall(pattern, text):
            calls.append((pattern, text))
            return ("ONE", "Two")

    monkeypatch.setattr(gw, "re", FakeRe)
    assert scraper._extract_hashtags("#ignored") == ["one", "two"]
    assert calls == [(r"#(\w+)", "#ignored")]


def test_hashtags_use_a_replaced_findall(scraper, monkeypatch):
    monkeypatch.setattr(re, "findall", lambda pattern, text: [f"{pattern}|{text}"])
    assert scraper._extract_hashtags("Xy") == [r"#(\w+)|xy"]


def test_hashtags_lower_what_findall_returns(gw, scraper, monkeypatch):
    class Tag:
        def lower(self):
            return "custom"

    monkeypatch.setattr(gw, "re", type("R", (), {"findall": staticmethod(lambda p, t: iter([Tag()]))}))
    assert scraper._extract_hashtags("x") == ["custom"]


def test_hashtags_without_module_level_re(gw, scraper):
    namespace = vars(gw)
    saved = dict(namespace)
    del namespace["re"]
    try:
        with pytest.raises(NameError):
            scraper._extract_hashtags("#x")
        assert scraper._extract_hashtags("") == []
    finally:
        # Put every name back in its place: the namespace's order is part of the module.
        namespace.clear()
        namespace.update(saved)


# ---------------------------------------------------------------- memory


def test_readers_do_not_leak(scraper):
    sections = {"a": [1, {"b": msg("")}], "c": nest(msg("Hello #World #Ünï #İ"), "x", "y")}

    def calls():
        text = scraper._extract_text_from_comet_sections(sections)
        scraper._extract_text_from_comet_sections([[msg("x")], {"n": None}])
        scraper._extract_hashtags(text)
        scraper._extract_hashtags("")
        try:
            scraper._extract_hashtags(5)
        except TypeError:
            pass

    assert growth_in_bytes(calls) < 1000
