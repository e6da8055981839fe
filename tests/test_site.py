"""The local test site itself (tests/local_site.py): the behaviours of the real
site that the command's tests rely on, checked without a browser."""
import http.cookies
import time as real_time
import urllib.parse

import pytest

EMAIL = "owner@example.com"
PASSWORD = "right horse battery"
PAGE = "/riverside.bakery"


def set_cookies(headers):
    """{name: morsel} of every Set-Cookie header."""
    cookies = {}
    for name, value in headers:
        if name.lower() == "set-cookie":
            jar = http.cookies.SimpleCookie()
            jar.load(value)
            cookies.update(jar)
    return cookies


def location(headers):
    (value,) = [v for k, v in headers if k.lower() == "location"]
    return value


def sign_in(site, email=EMAIL, password=PASSWORD):
    return site.fetch("/login", urllib.parse.urlencode({"email": email, "pass": password}))


@pytest.fixture
def site(test_site):
    test_site.sign_in_required = True
    test_site.email, test_site.password = EMAIL, PASSWORD
    return test_site


def is_login_form(body):
    return all(marker in body for marker in ('name="email"', 'name="pass"', 'type="submit"', 'action="/login"'))


def test_a_sign_in_sets_the_session_cookies_that_open_pages_until_they_expire(site):
    status, headers, _ = sign_in(site)
    assert (status, location(headers)) == (302, "/")
    cookies = set_cookies(headers)
    for name in ("c_user", "xs"):
        morsel = cookies[name]
        assert morsel["httponly"] and morsel["secure"] and morsel["path"] == "/", name
        assert int(morsel["max-age"]) > 0  # kept across browser restarts
    session = {name: cookies[name].value for name in ("c_user", "xs")}
    assert [login["outcome"] for login in site.logins] == ["signed in"] and len(site.login_posts()) == 1

    status, _, body = site.fetch(PAGE, cookies=session)
    assert status == 200 and "/api/graphql/" in body and not is_login_form(body)

    site.expire_sessions()
    status, _, body = site.fetch(PAGE, cookies=session)
    assert status == 200 and is_login_form(body)
    assert site.requests_to(PAGE)[-1]["session"] is None


@pytest.mark.parametrize("email, password, text", [
    (EMAIL, "wrong horse battery", "The password that you've entered is incorrect."),
    (EMAIL, "", "The password that you've entered is incorrect."),
    ("stranger@example.com", PASSWORD, "The email address you entered isn't connected to an account."),
])
def test_wrong_credentials_give_the_form_again_with_a_reason_and_no_session(site, email, password, text):
    status, headers, body = sign_in(site, email, password)
    assert status == 200 and is_login_form(body)
    assert text.replace("'", "&#x27;") in body
    assert not {"c_user", "xs"} & set(set_cookies(headers))
    assert site.session_count == 0
    assert [(login["email"], login["password"]) for login in site.logins] == [(email, password)]


@pytest.mark.parametrize("path", [PAGE, "/", "/profile.php?id=100064"])
def test_a_signed_out_visitor_gets_the_form_at_the_page_address(site, path):
    status, headers, body = site.fetch(path)
    assert status == 200 and is_login_form(body)
    assert "You must log in to continue." in body and "/api/graphql/" not in body
    assert not [k for k, _ in headers if k.lower() == "location"]
    # The site's GraphQL endpoint answers no stories without a session either.
    status, _, body = site.fetch("/api/graphql/", "cursor=0")
    assert status == 200 and body.startswith("for (;;);") and site.graphql_answers == []


def test_a_signed_out_visitor_with_sign_in_not_required_gets_the_timeline(test_site):
    status, _, body = test_site.fetch(PAGE)
    assert status == 200 and "/api/graphql/" in body and not is_login_form(body)


@pytest.mark.parametrize("mode, check_path, heading", [
    ("security", "/checkpoint/", "Security check"),
    ("two_step", "/two_step_verification/two_factor/", "Enter the 6-digit code"),
])
def test_a_checkpoint_holds_the_new_session_at_a_security_check(site, mode, check_path, heading):
    site.checkpoint = mode
    status, headers, _ = sign_in(site)
    assert status == 302
    target = urllib.parse.urlsplit(location(headers))
    assert target.path == check_path
    assert urllib.parse.parse_qs(target.query)["next"] == ["https://www.facebook.com/"]
    assert site.logins[-1]["outcome"] == "checkpoint"
    session = {name: morsel.value for name, morsel in set_cookies(headers).items() if name in ("c_user", "xs")}
    assert set(session) == {"c_user", "xs"}

    status, _, body = site.fetch(location(headers), cookies=session)
    assert status == 200 and heading in body
    # Any page opened with that session goes to the check.
    status, headers, _ = site.fetch(PAGE, cookies=session)
    target = urllib.parse.urlsplit(location(headers))
    assert status == 302 and target.path == check_path
    assert urllib.parse.parse_qs(target.query)["next"] == ["https://www.facebook.com" + PAGE]


@pytest.mark.parametrize("status", [404, 200])
def test_a_missing_page(site, status):
    site.missing_pages = {"/gone.page"}
    site.missing_status = status
    session = site.new_session()
    got, _, body = site.fetch("/gone.page", cookies=session)
    assert got == status and "This content isn't available right now" in body and "/api/graphql/" not in body


class QuickTime:
    """gleanwork's `time` with every pause a hundredth as long."""

    def __getattr__(self, name):
        return getattr(real_time, name)

    @staticmethod
    def sleep(seconds):
        real_time.sleep(seconds / 100)


def test_the_scraper_signs_in_through_real_chromium_and_keeps_the_session(gw, chromium, site, monkeypatch):
    monkeypatch.setattr(gw, "time", QuickTime())
    scraper = gw.FacebookScraper(EMAIL, PASSWORD)
    scraper.initialize_driver()
    try:
        scraper.login()
        driver = scraper.driver
        assert driver.current_url == site.url("/")
        cookies = {c["name"]: c for c in driver.get_cookies()}
        assert all(cookies[name]["httpOnly"] and cookies[name]["secure"] for name in ("c_user", "xs"))

        driver.get(site.url(PAGE))
        site.wait_for(lambda: site.graphql_answers, what="a GraphQL request")
        assert site.requests_to(PAGE)[-1]["session"] == "ok"

        site.expire_sessions()
        driver.get(site.url(PAGE))
        assert driver.find_elements("name", "pass") and driver.current_url == site.url(PAGE)
        assert len(site.graphql_answers) == 1 and len(site.login_posts()) == 1
    finally:
        scraper.close()
