"""The local test site: the social network's pages, served over TLS on 127.0.0.1.

Chromium reaches it under the site's real host name: the browser is started
with ``--host-resolver-rules=MAP www.facebook.com 127.0.0.1:<port>`` and
``--ignore-certificate-errors`` (the certificate is self-signed, made at test
time with the openssl command), so the scraper's own addresses are used
unchanged. ``chrome_flags()`` gives the flags.

Pages:
  /login                 the login form: inputs "email" and "pass", a submit
                         button; without the "pass" input while
                         ``login_has_password`` is False, and always at
                         /login-no-password. Sets a ``datr`` cookie.
  POST /login            records the e-mail address and password exactly as
                         received, with the page's count of "keydown" and
                         "input" events per field ("input" is one per character
                         typed; "keydown" also counts modifier keys) and the
                         outcome, into ``logins``. Right credentials (``email``
                         and ``password``; None accepts any) start a session:
                         cookies ``c_user`` and ``xs`` (a year long, HttpOnly,
                         Secure, path /, domain .facebook.com) and a redirect
                         to /. Wrong ones answer 200 with the login form again
                         and an error text (WRONG_PASSWORD_TEXT or
                         UNKNOWN_EMAIL_TEXT), no cookie.
  /checkpoint/           the security-check page. With ``checkpoint`` set to
  /two_step_verification/two_factor/
                         "security" or "two_step", a sign-in with the right
                         credentials starts a session held at the check and
                         redirects there (/checkpoint/?next=... or
                         /two_step_verification/two_factor/?...&next=...);
                         every other page opened with that session redirects
                         there too.
  POST /__keys           the login page's script reports each key event here
                         as it happens ({"field", "kind", "t"}: t in ms since
                         the page loaded) into ``key_events``, so the pace of
                         typing shows even when no sign-in follows
  /api/graphql/          POST: the next page of ``stories`` (``page_size`` a
                         request), one JSON document per line: a timeline page
                         document, then stream segments of one story each.
                         Without a session while ``sign_in_required``: the
                         site's "not logged in" error (NO_SESSION_ANSWER).
  /ajax/route-definitions/
                         a JSON answer that is not GraphQL (fetched by the
                         timeline page while ``noise`` is on)
  /                      the home page ("Signed in.")
  any other GET          the profile/timeline page: tall enough to scroll; its
                         script POSTs to /api/graphql/ when it loads and on
                         scroll events until every story has been served.
                         A path in ``missing_pages`` answers the site's "This
                         content isn't available right now" page with status
                         ``missing_status`` (404; the site also uses 200).
                         ``stories = []`` makes a page with no stories.

Sessions: the site keeps the set of sessions it started (the ``xs`` cookie
with ``c_user`` = USER_ID). While ``sign_in_required`` is True (the real
site's way; False by default, so that tests that open a page without signing
in keep working), "/" and every page opened without a valid session answer
200 with the login form in place of the page, at the page's own address
(title SIGNED_OUT_TITLE, a "You must log in to continue." notice, the same
inputs and button as /login), and the page makes no GraphQL request.
``expire_sessions()`` ends every session; ``new_session()`` starts one and
gives its cookies, as a sign-in would; ``login_posts()`` lists the POSTs to
the login form; every request in ``requests`` notes the cookie names it
carried and its ``session`` state ("ok", "checkpoint" or None).
``fetch(path, data=None, cookies=None)`` makes one request without a browser.

With ``noise`` on, each GraphQL body also carries a malformed line and a blank
line, so the capture's skipping shows with the real browser.

``LocalWebdriver`` stands in for Selenium's webdriver package as
tarnwick.gleanwork sees it, so that the scraper's unchanged code starts the
local Chromium against this site.
"""
from __future__ import annotations

import html
import http.cookies
import http.server
import json
import os
import random
import secrets
import ssl
import subprocess
import threading
import time
import urllib.parse
from pathlib import Path

try:
    import graphql_factory
except ImportError:  # run from elsewhere: the factory lives next to this file
    import importlib.util
    import sys

    _spec = importlib.util.spec_from_file_location("graphql_factory", Path(__file__).with_name("graphql_factory.py"))
    graphql_factory = importlib.util.module_from_spec(_spec)
    sys.modules["graphql_factory"] = graphql_factory
    _spec.loader.exec_module(graphql_factory)

HOST = "www.facebook.com"
ORIGIN = "https://" + HOST
GRAPHQL_PATH = "/api/graphql/"
OTHER_XHR_PATH = "/ajax/route-definitions/"
MALFORMED_LINE = '{"data": {"node": {"timeline_list_feed_units": '
BLANK_LINE = "   \t"
LOGIN_PATHS = ("/login", "/login/")
CHECKPOINT_PATH = "/checkpoint/"
TWO_STEP_PATH = "/two_step_verification/"
USER_ID = "100000000000001"
# What the site answers a GraphQL request that comes without a session.
NO_SESSION_ANSWER = 'for (;;);{"error":1357001,"errorSummary":"Not logged in","errorDescription":"Please log in to continue."}'


def make_stories(n: int, seed: int = 1) -> list:
    """n story nodes of one page, newest first."""
    rng = random.Random(seed)
    profile = graphql_factory.make_profile(rng)
    return [graphql_factory.make_story(i, rng, profile) for i in range(n)]


def page_documents(stories: list, first_index: int) -> list:
    """The documents of one GraphQL answer: a timeline page holding the first
    story, then a stream segment for each further one."""
    if not stories:
        return [graphql_factory.timeline_document([], random.Random(first_index))]
    rng = random.Random(first_index)
    documents = [graphql_factory.timeline_document(stories[:1], rng)]
    for k, story in enumerate(stories[1:], start=1):
        documents.append(graphql_factory.stream_document(story, first_index + k, rng))
    return documents


LOGIN_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>{title}</title></head>
<body>
{notice}<form id="login_form" method="post" action="/login">
  <input type="text" name="email" id="email" autocomplete="off">
  {password_input}
  <input type="hidden" name="key_counts" id="key_counts">
  <button type="submit" name="login" id="loginbutton">Log in</button>
</form>
<script>
const counts = {{}};
for (const name of ["email", "pass"]) {{
  const field = document.getElementsByName(name)[0];
  if (!field) continue;
  counts[name] = {{keydown: 0, input: 0}};
  for (const kind of ["keydown", "input"]) {{
    field.addEventListener(kind, () => {{
      counts[name][kind] += 1;
      fetch("/__keys", {{method: "POST", keepalive: true,
                        body: JSON.stringify({{field: name, kind: kind, t: performance.now()}})}});
    }});
  }}
}}
document.getElementById("login_form").addEventListener("submit", () => {{
  document.getElementById("key_counts").value = JSON.stringify(counts);
}});
</script>
</body></html>
"""
PASSWORD_INPUT = '<input type="password" name="pass" id="pass" autocomplete="off">'

LOGIN_TITLE = "Log in"
SIGNED_OUT_TITLE = "Log in or sign up to view"
SIGNED_OUT_NOTICE = '<div id="signed_out"><h2>You must log in to continue.</h2></div>\n'
WRONG_PASSWORD_TEXT = "The password that you've entered is incorrect."
UNKNOWN_EMAIL_TEXT = "The email address you entered isn't connected to an account."
ERROR_NOTICE = '<div id="login_error" role="alert">{text}</div>\n'

CHECKPOINT_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Security check</title></head>
<body>
<form id="checkpoint_form" method="post" action="/checkpoint/">
  <h2>Security check</h2>
  <p>We noticed unusual activity on your account. Confirm your identity to continue.</p>
  <button type="submit" name="submit[Continue]" id="checkpointSubmitButton">Continue</button>
</form>
</body></html>
"""
TWO_STEP_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Two-factor authentication required</title></head>
<body>
<form id="two_step_form" method="post" action="/two_step_verification/two_factor/">
  <h2>Check your notifications on another device</h2>
  <p>Enter the 6-digit code we sent to your phone.</p>
  <input type="text" name="approvals_code" id="approvals_code" autocomplete="one-time-code">
  <button type="submit" id="checkpointSubmitButton">Continue</button>
</form>
</body></html>
"""
MISSING_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Page not found</title></head>
<body>
<div role="main">
  <h2>This content isn't available right now</h2>
  <p>When this happens, it's usually because the owner only shared it with a small group of people,
  changed who can see it or it's been deleted.</p>
  <a href="/">Go to News Feed</a>
</div>
</body></html>
"""

HOME_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Home</title></head><body><p>Signed in.</p></body></html>
"""

TIMELINE_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Timeline</title></head>
<body style="margin: 0">
<div id="feed" style="min-height: 40000px"></div>
<script>
let cursor = 0, pending = false, more = true;
async function loadMore() {
  if (pending || !more) return;
  pending = true;
  try {
    const answer = await fetch("/api/graphql/", {
      method: "POST",
      headers: {"Content-Type": "application/x-www-form-urlencoded"},
      body: "cursor=" + cursor,
    });
    await answer.text();
    cursor = Number(answer.headers.get("X-Next-Cursor"));
    more = answer.headers.get("X-Has-More") === "1";
    document.getElementById("feed").append(document.createElement("p"));
  } finally {
    pending = false;
  }
}
window.addEventListener("load", () => {
  if (NOISE) fetch("/ajax/route-definitions/").then(answer => answer.text());
  loadMore();
});
window.addEventListener("scroll", loadMore);
</script>
</body></html>
"""


class TestSite:
    """The site's state: its settings and what it has received. Thread-safe."""

    __test__ = False  # not a test class
    MALFORMED_LINE = MALFORMED_LINE
    BLANK_LINE = BLANK_LINE
    GRAPHQL_URL = ORIGIN + GRAPHQL_PATH
    USER_ID = USER_ID
    WRONG_PASSWORD_TEXT = WRONG_PASSWORD_TEXT
    UNKNOWN_EMAIL_TEXT = UNKNOWN_EMAIL_TEXT
    make_stories = staticmethod(make_stories)

    def __init__(self):
        self._lock = threading.Lock()
        self.port = None
        self.certificate = None  # the certificate file, once the site runs
        self.reset()

    def reset(self):
        """Default settings, nothing received, no session."""
        with self._lock:
            self.stories = make_stories(9)
            self.page_size = 3
            self.noise = False
            self.login_has_password = True
            self.sign_in_required = False
            self.email = None        # the account's e-mail address; None: any
            self.password = None     # its password; None: any
            self.checkpoint = None   # None, "security" or "two_step"
            self.missing_pages = set()
            self.missing_status = 404
            self.requests = []       # every request: method, path, query, body, session
            self.logins = []         # every sign-in: email, password, key counts, outcome
            self.key_events = []     # every key event the login page reported
            self.graphql_answers = []  # every GraphQL answer: cursor, documents, body
            self._sessions = {}      # xs -> "ok" or "checkpoint"

    # ---- addresses and browser flags

    @staticmethod
    def url(path: str = "/") -> str:
        return ORIGIN + path

    def chrome_flags(self) -> list:
        return [
            f"--host-resolver-rules=MAP {HOST} 127.0.0.1:{self.port}",
            "--ignore-certificate-errors",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
        ]

    # ---- sessions

    def new_session(self) -> dict:
        """A fresh valid session, as the cookies a sign-in would set: {name: value}."""
        with self._lock:
            return self._new_session("ok")

    def _new_session(self, state: str) -> dict:
        xs = f"{secrets.randbelow(90) + 10}%3A{secrets.token_urlsafe(10)}%3A2%3A{int(time.time())}%3A-1%3A-1"
        self._sessions[xs] = state
        return {"c_user": USER_ID, "xs": xs}

    def expire_sessions(self):
        """Every session ends: the next page opened with them is signed out."""
        with self._lock:
            self._sessions.clear()

    def session_state(self, cookies: dict) -> str | None:
        """"ok", "checkpoint" (signed in, held at a security check) or None."""
        with self._lock:
            if cookies.get("c_user") != USER_ID:
                return None
            return self._sessions.get(cookies.get("xs"))

    @property
    def session_count(self) -> int:
        with self._lock:
            return len(self._sessions)

    def login_posts(self) -> list:
        """Every POST to the sign-in form."""
        with self._lock:
            return [r for r in self.requests if r["method"] == "POST" and r["path"] in LOGIN_PATHS]

    # ---- what was received

    def requests_to(self, path: str) -> list:
        with self._lock:
            return [r for r in self.requests if r["path"] == path]

    def wait_for(self, predicate, timeout: float = 15.0, what: str = "the site"):
        """Waits until predicate() is true; its value, or AssertionError."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.05)

    def fetch(self, path: str, data: str | None = None, cookies: dict | None = None) -> tuple:
        """One request to the running site without a browser, no redirect
        followed: (status, headers as a list of pairs, body text). POST when
        data is given (form-encoded text)."""
        import http.client

        context = ssl.create_default_context(cafile=str(self.certificate))
        context.check_hostname = False  # the certificate names the site's host, reached here by address
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=context, timeout=10)
        headers = {"Host": HOST}
        if cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in cookies.items())
        if data is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        try:
            connection.request("GET" if data is None else "POST", path,
                               body=None if data is None else data.encode("utf-8"), headers=headers)
            answer = connection.getresponse()
            return answer.status, answer.getheaders(), answer.read().decode("utf-8")
        finally:
            connection.close()

    # ---- answers

    def _graphql_answer(self, form: dict) -> tuple:
        try:
            cursor = max(0, int(form.get("cursor", "0")))
        except ValueError:
            cursor = 0
        with self._lock:
            start = cursor * self.page_size
            stories = self.stories[start:start + self.page_size]
            has_more = start + self.page_size < len(self.stories)
            documents = page_documents(stories, start)
            lines = [json.dumps(d, ensure_ascii=False, separators=(",", ":")) for d in documents]
            if self.noise:
                lines.insert(1, MALFORMED_LINE)
                lines.insert(min(3, len(lines)), BLANK_LINE)
            body = "\n".join(lines) + "\n"
            self.graphql_answers.append({"cursor": cursor, "documents": documents, "body": body})
        return body, cursor + 1, has_more

    def _sign_in(self, form: dict, key_counts) -> tuple:
        """A sign-in attempt: (outcome, cookies set or None)."""
        email, password = form.get("email"), form.get("pass")
        with self._lock:
            if self.email is not None and email != self.email:
                outcome, cookies = "unknown email", None
            elif self.password is not None and password != self.password:
                outcome, cookies = "wrong password", None
            elif self.checkpoint:
                outcome, cookies = "checkpoint", self._new_session("checkpoint")
            else:
                outcome, cookies = "signed in", self._new_session("ok")
            self.logins.append({"email": email, "password": password, "key_counts": key_counts,
                                "outcome": outcome})
            return outcome, cookies

    def _checkpoint_address(self, next_url: str) -> str:
        query = urllib.parse.urlencode({"next": next_url})
        if self.checkpoint == "two_step":
            return TWO_STEP_PATH + "two_factor/?" + urllib.parse.urlencode(
                {"encrypted_context": secrets.token_urlsafe(24), "flow": "two_factor_login", "next": next_url})
        return CHECKPOINT_PATH + "?" + query

    def _record(self, **request):
        with self._lock:
            self.requests.append(request)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestSite/1"

    def log_message(self, format, *args):  # quiet
        pass

    @property
    def site(self) -> TestSite:
        return self.server.site

    def _send(self, status: int, body: str = "", content_type: str = "text/html; charset=utf-8", headers=()):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _body(self) -> str:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8") if length else ""

    def _cookies(self) -> dict:
        jar = http.cookies.SimpleCookie()
        try:
            jar.load(self.headers.get("Cookie") or "")
        except http.cookies.CookieError:
            return {}
        return {name: morsel.value for name, morsel in jar.items()}

    def _start(self, method: str) -> tuple:
        """Records the request: (its address parts, its body, its session state)."""
        parts = urllib.parse.urlsplit(self.path)
        body = self._body() if method == "POST" else ""
        cookies = self._cookies()
        session = self.site.session_state(cookies)
        self.site._record(method=method, path=parts.path, query=parts.query, body=body,
                          cookies=sorted(cookies), session=session)
        return parts, body, session

    def _login_form(self, status: int = 200, title: str = LOGIN_TITLE, notice: str = "",
                    with_password: bool = True, headers=()):
        headers = list(headers)
        if "datr" not in self._cookies():
            headers.append(("Set-Cookie", _cookie("datr", secrets.token_urlsafe(18))))
        self._send(status, LOGIN_PAGE.format(title=title, notice=notice,
                                             password_input=PASSWORD_INPUT if with_password else ""),
                   headers=headers)

    def do_GET(self):
        parts, _, session = self._start("GET")
        site = self.site
        path = parts.path
        if path in LOGIN_PATHS or path == "/login-no-password":
            self._login_form(with_password=site.login_has_password and path != "/login-no-password")
        elif path.startswith(CHECKPOINT_PATH):
            self._send(200, CHECKPOINT_PAGE)
        elif path.startswith(TWO_STEP_PATH):
            self._send(200, TWO_STEP_PAGE)
        elif path == OTHER_XHR_PATH:
            self._send(200, json.dumps({"data": {"routes": ["/"]}, "graphql": True}) + "\n",
                       "application/json; charset=utf-8")
        elif path == "/favicon.ico":
            self._send(404, "")
        elif session == "checkpoint":
            # A session held at a security check opens nothing else.
            with site._lock:
                target = site._checkpoint_address(ORIGIN + self.path)
            self._send(302, "", headers=[("Location", target)])
        elif site.sign_in_required and session != "ok":
            self._login_form(title=SIGNED_OUT_TITLE, notice=SIGNED_OUT_NOTICE)
        elif path == "/":
            self._send(200, HOME_PAGE)
        elif path in site.missing_pages:
            self._send(site.missing_status, MISSING_PAGE)
        else:
            self._send(200, TIMELINE_PAGE.replace("NOISE", "true" if site.noise else "false"))

    do_HEAD = do_GET

    def do_POST(self):
        parts, body, session = self._start("POST")
        site = self.site
        if parts.path == GRAPHQL_PATH:
            if site.sign_in_required and session != "ok":
                self._send(200, NO_SESSION_ANSWER, "application/json; charset=utf-8")
                return
            form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
            text, next_cursor, has_more = site._graphql_answer(form)
            self._send(200, text, "application/json; charset=utf-8",
                       [("X-Next-Cursor", str(next_cursor)), ("X-Has-More", "1" if has_more else "0")])
        elif parts.path in LOGIN_PATHS:
            form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True, strict_parsing=False))
            try:
                key_counts = json.loads(form.get("key_counts") or "{}")
            except ValueError:
                key_counts = None
            outcome, cookies = site._sign_in(form, key_counts)
            if cookies is None:
                text = UNKNOWN_EMAIL_TEXT if outcome == "unknown email" else WRONG_PASSWORD_TEXT
                self._login_form(notice=ERROR_NOTICE.format(text=html.escape(text)),
                                 with_password=site.login_has_password)
                return
            headers = [("Set-Cookie", _cookie(name, value)) for name, value in cookies.items()]
            if outcome == "checkpoint":
                with site._lock:
                    target = site._checkpoint_address(ORIGIN + "/")
            else:
                target = "/"
            self._send(302, "", headers=[("Location", target)] + headers)
        elif parts.path == "/__keys":
            try:
                event = json.loads(body)
            except ValueError:
                event = None
            with site._lock:
                site.key_events.append(event)
            self._send(204, "")
        else:
            self._send(404, "")


def _cookie(name: str, value: str) -> str:
    """A Set-Cookie value as the site sets its own: a year long, HttpOnly, Secure."""
    return f"{name}={value}; Max-Age=31536000; Path=/; Domain=.facebook.com; Secure; HttpOnly; SameSite=None"


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, site: TestSite, context: ssl.SSLContext):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.site = site
        self.context = context

    def finish_request(self, request, client_address):
        # The TLS handshake happens here, in the connection's own thread.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        pass  # a browser dropping a connection is no news


def make_certificate(folder: Path) -> tuple:
    """A self-signed certificate for the site's host and 127.0.0.1: (cert, key)."""
    cert, key = folder / "site-cert.pem", folder / "site-key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", f"/CN={HOST}",
         "-addext", f"subjectAltName=DNS:{HOST},IP:127.0.0.1"],
        check=True, capture_output=True)
    os.chmod(key, 0o600)
    return cert, key


class RunningSite:
    """The site served from a background thread on a free port; stop() ends it.
    certificate: (cert, key) as make_certificate() gives them."""

    def __init__(self, certificate: tuple):
        cert, key = certificate
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.site = TestSite()
        self._server = _Server(self.site, context)
        self.site.port = self._server.server_address[1]
        self.site.certificate = cert
        self._thread = threading.Thread(target=self._server.serve_forever, name="test-site", daemon=True)
        self._thread.start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)


CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


class LocalWebdriver:
    """tarnwick.gleanwork's `webdriver`, for runs against the test site.

    ChromeOptions is Selenium's own with the local Chromium and the flags that
    make the site answer as the real host; Chrome(options=...) starts a real
    Selenium Chrome with the local chromedriver, so Selenium never looks for or
    downloads anything.
    """

    def __init__(self, site: TestSite):
        import selenium.webdriver

        flags = site.chrome_flags()

        class ChromeOptions(selenium.webdriver.ChromeOptions):
            def __init__(self):
                super().__init__()
                self.binary_location = CHROMIUM
                for flag in flags:
                    self.add_argument(flag)

        self.ChromeOptions = ChromeOptions
        self.flags = flags

    def Chrome(self, options=None):
        import selenium.webdriver
        from selenium.webdriver.chrome.service import Service

        return selenium.webdriver.Chrome(options=options, service=Service(CHROMEDRIVER))
