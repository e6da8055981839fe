"""The local test site itself (tests/local_site.py): the behaviours of the real
site that the command's tests rely on, checked without a browser."""
import html.parser
import http.cookies
import json
import time as real_time
import urllib.parse

import pytest
from selenium.common.exceptions import WebDriverException

import local_site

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


@pytest.mark.parametrize("pages, status", [({"/gone.page"}, 404), ({"/gone.page"}, 200),
                                           ({"/gone.page": 410, "/other": 404}, 410)])
def test_a_missing_page(site, pages, status):
    site.missing_pages = pages
    site.missing_status = 404 if isinstance(pages, dict) else status
    session = site.new_session()
    got, _, body = site.fetch("/gone.page", cookies=session)
    assert got == status and "This content isn't available right now" in body and "/api/graphql/" not in body
    blocks = ScriptBlocks(body).blocks
    assert [kind for kind, _ in blocks] == ["application/json", None]  # the frame's definitions, the notice
    assert not [r for _, text in blocks[:1] for r in bbox_results(json.loads(text))]  # no timeline
    assert site.fetch(PAGE, cookies=session)[0] == 200


def test_pages_carry_posts_of_their_own_only_when_asked(site):
    site.use_timeline(6, pinned=0)
    site.prefetch = 2
    session = site.new_session()

    def post_ids(page):
        _, _, body = site.fetch(page, cookies=session)
        blocks = ScriptBlocks(body).blocks
        ids = set(document_post_ids(
            [r for kind, text in blocks if kind == "application/json" for r in bbox_results(json.loads(text))
             if isinstance(r, dict) and "data" in r]))
        _, _, answer = site.fetch("/api/graphql/", "cursor=0&page=" + urllib.parse.quote(page), session)
        for line in answer.splitlines():
            ids |= set(document_post_ids([json.loads(line)]))
        return ids

    shared = post_ids("/one"), post_ids("/two")
    assert shared[0] == shared[1] and len(shared[0]) == 5
    site.own_posts_per_page = True
    own = post_ids("/one"), post_ids("/two")
    assert len(own[0]) == len(own[1]) == 5 and not own[0] & own[1] and not own[0] & shared[0]
    assert own[0] == post_ids("/one")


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


# --- the timeline ------------------------------------------------------------


class ScriptBlocks(html.parser.HTMLParser):
    """(type attribute, text) of every script element of a page."""

    def __init__(self, page):
        super().__init__()
        self.blocks, self._open = [], None
        self.feed(page)

    def handle_starttag(self, tag, attrs):
        if tag == "script":
            self._open = (dict(attrs).get("type"), [])

    def handle_data(self, data):
        if self._open:
            self._open[1].append(data)

    def handle_endtag(self, tag):
        if tag == "script" and self._open:
            self.blocks.append((self._open[0], "".join(self._open[1])))
            self._open = None


def bbox_results(value):
    """Every value of "result" under a "__bbox" member, at any depth."""
    found, todo = [], [value]
    while todo:
        item = todo.pop()
        if isinstance(item, dict):
            box = item.get("__bbox")
            if isinstance(box, dict) and "result" in box:
                found.append(box["result"])
            todo.extend(reversed(list(item.values())))
        elif isinstance(item, list):
            todo.extend(reversed(item))
    return found


def document_post_ids(documents):
    """The post ids of the stories in GraphQL documents, in order, in both shapes."""
    ids = []
    for d in documents:
        node = (d.get("data") or {}).get("node")
        units = node.get("timeline_list_feed_units") if isinstance(node, dict) else None
        if isinstance(units, dict):
            ids += [local_site.story_post_id(edge["node"]) for edge in units["edges"]]
        if d.get("label", "").startswith("ProfileCometTimelineFeed_user$stream"):
            ids.append(local_site.story_post_id(d["data"]["node"]))
    return ids


def ids(stories):
    return [local_site.story_post_id(s) for s in stories]


def test_the_page_document_holds_the_first_stories_among_blocks_without_any(site):
    site.like_the_real_site(30)
    site.stories[3]["permalink_url"] += "?ref=</script><b>"  # must not end its block
    status, _, page = site.fetch("/riverside.bakery", cookies=site.new_session())
    assert status == 200

    blocks = ScriptBlocks(page).blocks
    kinds = [kind for kind, _ in blocks]
    assert None in kinds and "application/ld+json" in kinds  # a plain script, linked data
    results = [r for kind, text in blocks if kind == "application/json" for r in bbox_results(json.loads(text))]
    graphql = [r for r in results if isinstance(r, dict) and "data" in r]
    assert len(graphql) < len(results)  # a prefetched result without data
    assert document_post_ids(graphql) == ids(site.stories[:5]) == ids(site.document_stories())
    assert any(not document_post_ids([r]) for r in graphql)  # the header's query: no story
    assert site.stories[3]["permalink_url"] in json.dumps(graphql, ensure_ascii=False)
    assert [d for d in graphql if d.get("label", "").endswith("$page_info")]


def scroll_answers(site, session):
    """Asks for the next stories as the page does until the site has no more:
    the documents of each answer, read back from its body."""
    answers, cursor = [], 0
    while True:
        status, headers, body = site.fetch("/api/graphql/", f"cursor={cursor}", session)
        assert status == 200
        answers.append([json.loads(line) for line in body.splitlines()])
        headers = dict(headers)
        cursor = int(headers["X-Next-Cursor"])
        if headers["X-Has-More"] == "0":
            return answers
        assert len(answers) < 500


@pytest.mark.parametrize("ends_after", [None, 17])
def test_scrolling_brings_every_later_story_some_twice_in_both_shapes(site, ends_after):
    stories = site.use_timeline(40, pinned=2, newest=1_800_000_000, step=3600)
    site.like_the_real_site(40, newest=1_800_000_000)
    site.ends_after = ends_after
    times = [local_site.story_time(s) for s in site.stories]
    assert times[2:] == [1_800_000_000 - 3600 * k for k in range(40)]
    assert max(times[:2]) < min(times[2:])  # the pinned posts are old
    assert ids(site.stories) == ids(stories)  # the same seed, the same stories

    answers = scroll_answers(site, site.new_session())
    served = [i for documents in answers for i in document_post_ids(documents)]
    wanted = ids(site.stories[5:ends_after or 42])
    assert list(dict.fromkeys(served)) == wanted
    assert len(served) > len(wanted)  # some sent twice
    assert len(answers) == -(-len(wanted) // site.page_size)
    # Both shapes: stream segments, and timeline pages of more than one story.
    documents = [d for answer in answers for d in answer]
    assert any(d.get("label", "").startswith("ProfileCometTimelineFeed_user$stream") for d in documents)
    assert any(len(document_post_ids([d])) > 1 for d in documents)
    assert site.timeline_length() == (ends_after or 42)


def test_new_stories_come_at_the_top_under_the_pinned_posts(site):
    site.like_the_real_site(20, step=600)
    before = list(site.stories)
    new = site.add_new_stories(3)
    assert site.stories == before[:2] + new + before[2:]
    times = [local_site.story_time(s) for s in site.stories[2:]]
    assert times == sorted(times, reverse=True) and times[2] - times[3] == 600
    assert len(set(ids(site.stories))) == len(site.stories)
    assert ids(site.document_stories()) == ids(before[:2] + new[:3])


def open_signed_in(driver, site, path):
    """Opens a page with a session put into the browser as saved cookies are."""
    driver.get(site.url("/"))
    for name, value in site.new_session().items():
        driver.add_cookie({"name": name, "value": value, "domain": ".facebook.com", "path": "/",
                           "secure": True, "httpOnly": True})
    driver.get(site.url(path))


def performance_events(driver):
    return [json.loads(entry["message"])["message"] for entry in driver.get_log("performance")]


def response_ids(events, kind):
    return [e["params"]["requestId"] for e in events
            if e["method"] == "Network.responseReceived" and e["params"]["type"] == kind]


def scroll_until_answers(driver, site, n, timeout=60.0):
    deadline = real_time.monotonic() + timeout
    while len(site.graphql_answers) < n:
        assert real_time.monotonic() < deadline, "the timeline did not load"
        driver.execute_script("window.scrollBy(0, 150)")
        real_time.sleep(0.05)


def test_in_chromium_the_page_fetches_nothing_on_load_and_more_on_each_scroll(gw, chromium, site):
    site.like_the_real_site(30)
    scraper = gw.FacebookScraper(EMAIL, PASSWORD)
    scraper.initialize_driver()
    try:
        driver = scraper.driver
        open_signed_in(driver, site, "/riverside.bakery")
        assert not driver.find_elements("name", "pass")
        real_time.sleep(0.5)
        assert site.graphql_answers == []

        scroll_until_answers(driver, site, 2)
        assert [a["cursor"] for a in site.graphql_answers][:2] == [0, 1]
        # The document's body, read as the GraphQL bodies are, holds the prefetched stories.
        events = performance_events(driver)
        (document,) = response_ids(events, "Document")[-1:]
        body = driver.execute_cdp_cmd("Network.getResponseBody", {"requestId": document})["body"]
        blocks = [json.loads(text) for kind, text in ScriptBlocks(body).blocks if kind == "application/json"]
        results = [r for block in blocks for r in bbox_results(block) if isinstance(r, dict) and "data" in r]
        assert document_post_ids(results) == ids(site.document_stories())
    finally:
        scraper.close()


def test_in_chromium_padded_bodies_fetched_late_are_gone(gw, chromium, site):
    site.like_the_real_site(60)
    site.page_size = 1
    site.body_padding = 100_000  # 35 answers: 3.5 MB, over the 2 MB the browser is left for bodies
    scraper = gw.FacebookScraper(EMAIL, PASSWORD)
    scraper.initialize_driver()
    try:
        driver = scraper.driver
        local_site.shrink_body_buffer(driver)
        open_signed_in(driver, site, "/riverside.bakery")
        scroll_until_answers(driver, site, 35)
        real_time.sleep(1)
        events = performance_events(driver)
        graphql = response_ids(events, "Fetch")
        assert len(graphql) >= 35

        def kept(request_id):
            try:
                driver.execute_cdp_cmd("Network.getResponseBody", {"requestId": request_id})
            except WebDriverException:
                return False
            return True

        assert not kept(graphql[0]) and not kept(response_ids(events, "Document")[-1])
        assert kept(graphql[-1])
    finally:
        scraper.close()
