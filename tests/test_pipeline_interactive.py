"""The console entry: get_user_inputs and the run of tarnwick.gleanwork as the main module."""
import builtins
import getpass
import importlib.util
import json
import os
import pathlib
import site
import sys

import pexpect
import pytest

EMAIL_PROMPT = "📧 Facebook Email: "
PASSWORD_PROMPT = "🔒 Facebook Password: "
URL_PROMPT = "🔗 Facebook Page/Profile URL: "
COUNT_PROMPT = "📊 Number of posts to fetch: "

EMAIL = "reader@example.com"
PASSWORD = "correct horse 42"
PAGE = "https://www.facebook.com/acme.bakery"
NONE4 = (None, None, None, None)


class Console:
    """Answers the prompts: `input` from a list, the password from getpass."""

    def __init__(self, answers, password):
        self.answers = list(answers)
        self.password = password
        self.prompts = []

    def input(self, prompt):
        self.prompts.append(prompt)
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def getpass(self, prompt="Password: ", stream=None):
        self.prompts.append(prompt)
        if isinstance(self.password, BaseException):
            raise self.password
        return self.password


@pytest.fixture
def console(gw, monkeypatch):
    """get_user_inputs with the module-level `input` replaced and getpass patched."""

    def ask(answers, password=PASSWORD):
        c = Console(answers, password)
        monkeypatch.setattr(gw, "input", c.input, raising=False)
        monkeypatch.setattr(getpass, "getpass", c.getpass)
        result = gw.get_user_inputs()
        assert c.answers == [], "every answer should have been read"
        return result, c.prompts

    return ask


ALL_PROMPTS = [EMAIL_PROMPT, PASSWORD_PROMPT, URL_PROMPT, COUNT_PROMPT]


@pytest.mark.parametrize(
    "answers, password, expected, prompts",
    [
        pytest.param([EMAIL, PAGE, "5"], PASSWORD, (EMAIL, PASSWORD, PAGE, 5), ALL_PROMPTS, id="plain"),
        pytest.param(
            ["  " + EMAIL + "\t", "  " + PAGE + " ", "5"], "  " + PASSWORD + "  ",
            (EMAIL, PASSWORD, PAGE, 5), ALL_PROMPTS, id="stripped",
        ),
        pytest.param([""], PASSWORD, NONE4, [EMAIL_PROMPT], id="empty-email-asks-nothing-more"),
        pytest.param(["   "], PASSWORD, NONE4, [EMAIL_PROMPT], id="blank-email"),
        pytest.param([EMAIL], "", NONE4, [EMAIL_PROMPT, PASSWORD_PROMPT], id="empty-password"),
        pytest.param([EMAIL], " \t ", NONE4, [EMAIL_PROMPT, PASSWORD_PROMPT], id="blank-password"),
        pytest.param([EMAIL, ""], PASSWORD, NONE4, ALL_PROMPTS[:3], id="empty-url"),
        pytest.param([EMAIL, "www.facebook.com/acme"], PASSWORD, NONE4, ALL_PROMPTS[:3], id="url-without-scheme"),
        pytest.param([EMAIL, "https://example.com/acme"], PASSWORD, NONE4, ALL_PROMPTS[:3], id="other-site"),
        pytest.param([EMAIL, "HTTPS://FACEBOOK.COM/acme"], PASSWORD, NONE4, ALL_PROMPTS[:3], id="case-matters"),
        pytest.param(
            [EMAIL, "see facebook.com/acme via https://x", "1"], PASSWORD,
            (EMAIL, PASSWORD, "see facebook.com/acme via https://x", 1), ALL_PROMPTS, id="substring-tests",
        ),
        pytest.param(
            [EMAIL, "http://m.facebook.com/acme", "2"], PASSWORD,
            (EMAIL, PASSWORD, "http://m.facebook.com/acme", 2), ALL_PROMPTS, id="http-kept-as-typed",
        ),
    ],
)
def test_answers(console, answers, password, expected, prompts):
    result, asked = console(answers, password)
    assert result == expected and type(result) is tuple
    assert asked == prompts


@pytest.mark.parametrize(
    "numbers, expected",
    [
        (["abc", "1.5", "0", "-3", " 7 "], 7),
        (["+5"], 5),
        (["", "   ", "1e3", "12"], 12),
        (["99999999999999999999"], 99999999999999999999),
    ],
)
def test_number_is_asked_again_until_positive_integer(console, numbers, expected):
    result, asked = console([EMAIL, PAGE, *numbers])
    assert result == (EMAIL, PASSWORD, PAGE, expected)
    assert type(result[3]) is int
    assert asked == ALL_PROMPTS[:3] + [COUNT_PROMPT] * len(numbers)


@pytest.mark.parametrize("error", [EOFError(), KeyboardInterrupt()])
@pytest.mark.parametrize("at", [0, 1, 2])
def test_end_of_input_and_interrupts_reach_the_caller(console, error, at):
    answers = [EMAIL, PAGE, "3"]
    answers[at] = error
    with pytest.raises(type(error)):
        console(answers[: at + 1])


def test_interrupt_at_the_password_prompt_reaches_the_caller(console):
    with pytest.raises(KeyboardInterrupt):
        console([EMAIL], KeyboardInterrupt())


def test_get_user_inputs_identity(gw):
    assert gw.get_user_inputs.__doc__ == "Get user inputs for scraping configuration"
    assert gw.get_user_inputs.__qualname__ == "get_user_inputs"
    with pytest.raises(TypeError):
        gw.get_user_inputs(1)


# ---------------------------------------------------------------------------
# The run as the main module, in this process: the module is created under its
# package name and executed with __name__ "__main__", as `python -m tarnwick`
# does. The first prompt puts a recording FacebookScraper in its namespace.

STEPS = ["initialize_driver", "login", "navigate_to_profile", "scrape_posts_graphql", "print_posts",
         "save_to_json", "close"]


class MainRun:
    def __init__(self, answers, password=PASSWORD, posts=None, fail=None, close_error=None):
        self.console = Console(answers, password)
        self.posts = [{"post_id": "1", "content": "fresh bread"}] if posts is None else posts
        self.fail = fail or {}
        if close_error is not None:
            self.fail["close"] = close_error
        self.calls = []
        self.module = None

    def input(self, prompt):
        self.module.FacebookScraper = self.scraper_class()
        return self.console.input(prompt)

    def step(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        if name in self.fail:
            raise self.fail[name]
        return {"scrape_posts_graphql": self.posts, "save_to_json": "saved.json"}.get(name)

    def scraper_class(self):
        run = self

        def init(self, email, password):
            run.step("__init__", (email, password), {})

        def method(name):
            return lambda self, *args, **kwargs: run.step(name, args, kwargs)

        return type("FakeScraper", (), {"__init__": init, **{n: method(n) for n in STEPS}})

    def execute(self, monkeypatch):
        monkeypatch.setattr(builtins, "input", self.input)
        monkeypatch.setattr(getpass, "getpass", self.console.getpass)
        spec = importlib.util.find_spec("tarnwick.gleanwork")
        self.module = importlib.util.module_from_spec(spec)
        self.module.__name__ = "__main__"
        spec.loader.exec_module(self.module)

    @property
    def names(self):
        return {k: v for k, v in vars(self.module).items() if k in
                ("email", "password", "page_url", "num_posts", "scraper", "posts_data", "filename")}

    def step_names(self):
        return [c[0] for c in self.calls]


ACCEPTED = [" " + EMAIL, PAGE, "abc", "3"]


def test_main_run_scrapes_saves_and_closes(monkeypatch, capfd):
    run = MainRun(ACCEPTED, password="  " + PASSWORD + " ")
    run.execute(monkeypatch)
    posts = run.posts
    assert run.calls == [
        ("__init__", (EMAIL, PASSWORD), {}),
        ("initialize_driver", (), {}),
        ("login", (), {}),
        ("navigate_to_profile", (PAGE,), {}),
        ("scrape_posts_graphql", (), {"num_posts": 3}),
        ("print_posts", (posts,), {}),
        ("save_to_json", (posts,), {}),
        ("close", (), {}),
    ]
    names = run.names
    assert type(names.pop("scraper")).__name__ == "FakeScraper"
    assert names == {"email": EMAIL, "password": PASSWORD, "page_url": PAGE, "num_posts": 3,
                     "posts_data": posts, "filename": "saved.json"}
    assert names["posts_data"] is posts
    assert capfd.readouterr() == ("", "")


def test_main_run_with_no_posts_neither_reports_nor_saves(monkeypatch, capfd):
    run = MainRun(ACCEPTED, posts=[])
    run.execute(monkeypatch)
    assert run.step_names() == ["__init__", "initialize_driver", "login", "navigate_to_profile",
                                "scrape_posts_graphql", "close"]
    assert "filename" not in run.names and run.names["posts_data"] == []
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "answers, password",
    [([""], PASSWORD), ([EMAIL], "   "), ([EMAIL, "facebook.com/acme"], PASSWORD),
     ([EMAIL, "https://example.org/"], PASSWORD)],
    ids=["no-email", "no-password", "no-scheme", "other-site"],
)
def test_rejected_settings_exit_1_through_the_builtin_exit(monkeypatch, capfd, answers, password):
    exits = []

    def exit_(code=None):
        exits.append(code)
        raise SystemExit(code)

    monkeypatch.setattr(builtins, "exit", exit_)
    run = MainRun(answers, password)
    with pytest.raises(SystemExit) as stopped:
        run.execute(monkeypatch)
    assert stopped.value.code == 1 and exits == [1]
    assert run.calls == []  # no scraper, no browser; the failed close of an unbound scraper is silent
    assert "scraper" not in run.names
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("failing", ["__init__", *STEPS[:-1]])
def test_unexpected_error_prints_traceback_closes_and_exits_1(monkeypatch, capfd, failing):
    run = MainRun(ACCEPTED, fail={failing: RuntimeError("the site changed")})
    with pytest.raises(SystemExit) as stopped:
        run.execute(monkeypatch)
    assert stopped.value.code == 1
    order = ["__init__", *STEPS[:-1]]
    expected = order[: order.index(failing) + 1] + ([] if failing == "__init__" else ["close"])
    assert run.step_names() == expected
    out, err = capfd.readouterr()
    assert out == ""
    assert err.startswith("Traceback (most recent call last):\n")
    # The run's own code has no Python frame; the report names it first.
    assert err.splitlines()[1] == '  File "<tarnwick.gleanwork>", line 0, in <module>'
    assert err.endswith("RuntimeError: the site changed\n")
    assert PASSWORD not in err and EMAIL not in err


@pytest.mark.parametrize("at", [0, 1, 2, 3])
def test_end_of_input_at_a_prompt_is_an_unexpected_error(monkeypatch, capfd, at):
    answers = [EMAIL, PAGE, "3"]
    password = PASSWORD
    if at == 1:
        password = EOFError()
        answers = answers[:1]
    else:
        answers = answers[: at - (at > 1)] + [EOFError()]
    run = MainRun(answers, password)
    with pytest.raises(SystemExit) as stopped:
        run.execute(monkeypatch)
    assert stopped.value.code == 1 and run.calls == []
    out, err = capfd.readouterr()
    assert out == "" and err.startswith("Traceback") and err.rstrip().endswith("EOFError")


@pytest.mark.parametrize("at", ["prompt", "login", "scrape_posts_graphql"])
def test_interrupt_ends_the_run_quietly(monkeypatch, capfd, at):
    if at == "prompt":
        run = MainRun([EMAIL, KeyboardInterrupt()])
    else:
        run = MainRun(ACCEPTED, fail={at: KeyboardInterrupt()})
    with pytest.raises(SystemExit) as stopped:
        run.execute(monkeypatch)
    assert stopped.value.code == 130  # quiet, but not a success
    assert capfd.readouterr() == ("", "")
    if at != "prompt":
        assert run.step_names()[-2:] == [at, "close"]


@pytest.mark.parametrize("close_error", [RuntimeError("quit failed"), KeyboardInterrupt(), SystemExit(3)])
def test_close_failures_are_never_reported(monkeypatch, capfd, close_error):
    run = MainRun(ACCEPTED, close_error=close_error)
    run.execute(monkeypatch)
    assert run.step_names()[-1] == "close"
    assert capfd.readouterr() == ("", "")

    failed = MainRun(ACCEPTED, fail={"login": ValueError("x")}, close_error=close_error)
    with pytest.raises(SystemExit) as stopped:
        failed.execute(monkeypatch)
    assert stopped.value.code == 1


class Abort(BaseException):
    pass


def test_other_base_exceptions_pass_through_after_closing(monkeypatch, capfd):
    run = MainRun(ACCEPTED, fail={"scrape_posts_graphql": Abort("stop")})
    with pytest.raises(Abort):
        run.execute(monkeypatch)
    assert run.step_names()[-1] == "close"
    assert capfd.readouterr() == ("", "")


def test_imported_under_its_package_name_it_asks_nothing(monkeypatch):
    monkeypatch.setattr(builtins, "input", lambda prompt: pytest.fail("asked " + prompt))
    spec = importlib.util.find_spec("tarnwick.gleanwork")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert "email" not in vars(module) and "scraper" not in vars(module)


# ---------------------------------------------------------------------------
# `python -m tarnwick` on a pseudo-terminal.

# Runs `python -m tarnwick` with webdriver.Chrome replaced: a start of the
# browser is recorded (with whether the scraper got the stripped password) and
# then fails with RuntimeError.
WRAPPER = r'''
import gc, json, os, runpy, sys, types
import selenium.webdriver

EXPECTED_PASSWORD = os.environ.pop("EXPECTED_PASSWORD", None)


def running_module():
    for obj in gc.get_objects():
        if isinstance(obj, types.ModuleType) and "get_user_inputs" in vars(obj) and obj.__name__ == "__main__":
            return obj


def chrome(*args, **kwargs):
    scraper = getattr(running_module(), "scraper", None)
    with open("chrome_started.json", "w") as f:
        json.dump({"password_matches": getattr(scraper, "password", None) == EXPECTED_PASSWORD}, f)
    raise RuntimeError("no browser in this test")


selenium.webdriver.Chrome = chrome
runpy.run_module("tarnwick", run_name="__main__", alter_sys=True)
'''


@pytest.fixture
def package_env(gw):
    """Environment for a child process that must import the package under test:
    a build's stage folder goes on PYTHONPATH; an installed package needs nothing."""
    folder = str(pathlib.Path(gw.__file__).resolve().parent.parent)
    if folder in {str(pathlib.Path(p).resolve()) for p in site.getsitepackages()}:
        return {}
    return {"PYTHONPATH": folder}


@pytest.fixture
def terminal(tmp_path, package_env):
    children = []

    def spawn(wrapped=False, env=None):
        args = ["-m", "tarnwick"]
        if wrapped:
            (tmp_path / "wrapper.py").write_text(WRAPPER)
            args = [str(tmp_path / "wrapper.py")]
        full_env = dict(os.environ, **package_env, **(env or {}))
        child = pexpect.spawn(sys.executable, args, cwd=str(tmp_path), env=full_env, encoding="utf-8",
                              timeout=30, dimensions=(24, 300))
        children.append(child)
        return child

    yield spawn
    for child in children:
        if child.isalive():
            child.terminate(force=True)


def finish(child):
    """The rest of the output and the exit status."""
    child.expect(pexpect.EOF)
    rest = child.before
    child.close()
    return rest, child.exitstatus


def browser_start_is_built(gw, monkeypatch):
    """True once initialize_driver starts the browser through webdriver.Chrome."""
    started = []

    class Stop(Exception):
        pass

    def chrome(*args, **kwargs):
        started.append(True)
        raise Stop

    monkeypatch.setattr(gw.webdriver, "Chrome", chrome)
    try:
        gw.FacebookScraper("a", "b").initialize_driver()
    except Stop:
        pass
    except NotImplementedError:
        return False
    return bool(started)


def answer_settings(child, email=EMAIL, password=PASSWORD, url=PAGE):
    child.expect_exact(EMAIL_PROMPT)
    child.sendline(email)
    child.expect_exact(PASSWORD_PROMPT)
    child.sendline(password)
    child.expect_exact(URL_PROMPT)
    typed_after_password = child.before
    child.sendline(url)
    return typed_after_password


def test_terminal_prompts_hidden_password_and_asking_again(gw, terminal, tmp_path, monkeypatch):
    if not browser_start_is_built(gw, monkeypatch):
        pytest.skip("initialize_driver does not start the browser in this build yet")
    child = terminal(wrapped=True, env={"EXPECTED_PASSWORD": PASSWORD})
    child.expect_exact(EMAIL_PROMPT)
    assert child.before == ""
    child.sendline(EMAIL)
    child.expect_exact(PASSWORD_PROMPT)
    assert child.before == EMAIL + "\r\n"  # the terminal's echo of the answer
    child.sendline("   " + PASSWORD + "  ")
    child.expect_exact(URL_PROMPT)
    assert child.before == "\r\n"  # the password is not echoed
    child.sendline(PAGE)
    for wrong in ["abc", "1.5", "0", "-3"]:
        child.expect_exact(COUNT_PROMPT)
        child.sendline(wrong)
    child.expect_exact(COUNT_PROMPT)
    child.sendline(" 2 ")
    rest, status = finish(child)
    assert status == 1
    assert json.loads((tmp_path / "chrome_started.json").read_text()) == {"password_matches": True}
    assert "Traceback (most recent call last):" in rest
    assert rest.rstrip().endswith("RuntimeError: no browser in this test")
    assert PASSWORD not in rest and EMAIL not in rest
    assert COUNT_PROMPT not in rest


def test_terminal_password_is_never_shown(terminal):
    child = terminal()
    typed = answer_settings(child, password="  " + PASSWORD + "  ", url="facebook.com/no-scheme")
    rest, status = finish(child)
    assert typed == "\r\n"
    assert PASSWORD not in typed + rest
    assert status == 1


@pytest.mark.parametrize(
    "email, password, url",
    [("", None, None), (EMAIL, "  ", None), (EMAIL, PASSWORD, "www.facebook.com/acme"),
     (EMAIL, PASSWORD, "https://example.com/acme")],
    ids=["no-email", "no-password", "no-scheme", "other-site"],
)
def test_terminal_rejected_settings_end_with_status_1_and_no_browser(terminal, tmp_path, email, password, url):
    child = terminal(wrapped=True)
    child.expect_exact(EMAIL_PROMPT)
    child.sendline(email)
    if password is not None:
        child.expect_exact(PASSWORD_PROMPT)
        child.sendline(password)
    if url is not None:
        child.expect_exact(URL_PROMPT)
        child.sendline(url)
    rest, status = finish(child)
    assert status == 1
    assert not (tmp_path / "chrome_started.json").exists()
    # Nothing but the terminal's echo of the last answer.
    assert rest.strip() == (url if url is not None else email if password is None else "")
    assert list(tmp_path.glob("*.json")) == []


@pytest.mark.parametrize("prompts_answered", [0, 1, 2, 3])
def test_terminal_end_of_input_prints_traceback_and_exits_1(terminal, prompts_answered):
    child = terminal()
    answers = [(EMAIL_PROMPT, EMAIL), (PASSWORD_PROMPT, PASSWORD), (URL_PROMPT, PAGE), (COUNT_PROMPT, None)]
    for prompt, answer in answers[:prompts_answered]:
        child.expect_exact(prompt)
        child.sendline(answer)
    child.expect_exact(answers[prompts_answered][0])
    child.sendeof()
    rest, status = finish(child)
    assert status == 1
    assert "Traceback (most recent call last):" in rest
    assert rest.rstrip().endswith("EOFError")
    assert PASSWORD not in rest


@pytest.mark.parametrize("prompts_answered", [0, 1, 3])
def test_terminal_interrupt_at_a_prompt_ends_quietly(terminal, prompts_answered):
    child = terminal()
    answers = [(EMAIL_PROMPT, EMAIL), (PASSWORD_PROMPT, PASSWORD), (URL_PROMPT, PAGE), (COUNT_PROMPT, None)]
    for prompt, answer in answers[:prompts_answered]:
        child.expect_exact(prompt)
        child.sendline(answer)
    child.expect_exact(answers[prompts_answered][0])
    child.sendintr()
    rest, status = finish(child)
    assert status == 130
    assert rest.strip() in ("", "^C")  # at most the terminal's echo of the interrupt
