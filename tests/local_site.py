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
                         /login-no-password
  POST /login            records the e-mail address and password exactly as
                         received, with the page's count of "keydown" and
                         "input" events per field ("input" is one per character
                         typed; "keydown" also counts modifier keys), sets a
                         cookie and redirects to /
  POST /__keys           the login page's script reports each key event here
                         as it happens ({"field", "kind", "t"}: t in ms since
                         the page loaded) into ``key_events``, so the pace of
                         typing shows even when no sign-in follows
  /api/graphql/          POST: the next page of ``stories`` (``page_size`` a
                         request), one JSON document per line: a timeline page
                         document, then stream segments of one story each
  /ajax/route-definitions/
                         a JSON answer that is not GraphQL (fetched by the
                         timeline page while ``noise`` is on)
  any other GET          the profile/timeline page: tall enough to scroll; its
                         script POSTs to /api/graphql/ when it loads and on
                         scroll events until every story has been served

With ``noise`` on, each GraphQL body also carries a malformed line and a blank
line, so the capture's skipping shows with the real browser.

``LocalWebdriver`` stands in for Selenium's webdriver package as
tarnwick.gleanwork sees it, so that the scraper's unchanged code starts the
local Chromium against this site.
"""
from __future__ import annotations

import http.server
import json
import os
import random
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
<html><head><meta charset="utf-8"><title>Log in</title></head>
<body>
<form id="login_form" method="post" action="/login">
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
    make_stories = staticmethod(make_stories)

    def __init__(self):
        self._lock = threading.Lock()
        self.port = None
        self.reset()

    def reset(self):
        """Default settings, nothing received."""
        with self._lock:
            self.stories = make_stories(9)
            self.page_size = 3
            self.noise = False
            self.login_has_password = True
            self.requests = []       # every request: method, path, query, body
            self.logins = []         # every sign-in: email, password, key counts
            self.key_events = []     # every key event the login page reported
            self.graphql_answers = []  # every GraphQL answer: cursor, documents, body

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

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        self.site._record(method="GET", path=parts.path, query=parts.query, body="")
        if parts.path in ("/login", "/login/", "/login-no-password"):
            with_password = self.site.login_has_password and parts.path != "/login-no-password"
            self._send(200, LOGIN_PAGE.format(password_input=PASSWORD_INPUT if with_password else ""))
        elif parts.path == "/":
            self._send(200, HOME_PAGE)
        elif parts.path == OTHER_XHR_PATH:
            self._send(200, json.dumps({"data": {"routes": ["/"]}, "graphql": True}) + "\n",
                       "application/json; charset=utf-8")
        elif parts.path == "/favicon.ico":
            self._send(404, "")
        else:
            self._send(200, TIMELINE_PAGE.replace("NOISE", "true" if self.site.noise else "false"))

    do_HEAD = do_GET

    def do_POST(self):
        parts = urllib.parse.urlsplit(self.path)
        body = self._body()
        self.site._record(method="POST", path=parts.path, query=parts.query, body=body)
        if parts.path == GRAPHQL_PATH:
            form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
            text, next_cursor, has_more = self.site._graphql_answer(form)
            self._send(200, text, "application/json; charset=utf-8",
                       [("X-Next-Cursor", str(next_cursor)), ("X-Has-More", "1" if has_more else "0")])
        elif parts.path in ("/login", "/login/"):
            form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True, strict_parsing=False))
            try:
                key_counts = json.loads(form.get("key_counts") or "{}")
            except ValueError:
                key_counts = None
            with self.site._lock:
                self.site.logins.append({"email": form.get("email"), "password": form.get("pass"),
                                         "key_counts": key_counts})
            self._send(302, "", headers=[("Location", "/"), ("Set-Cookie", "c_user=100000000000001; Path=/; Secure")])
        elif parts.path == "/__keys":
            try:
                event = json.loads(body)
            except ValueError:
                event = None
            with self.site._lock:
                self.site.key_events.append(event)
            self._send(204, "")
        else:
            self._send(404, "")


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
