"""The local test site: the social network's pages, served over TLS on 127.0.0.1.

Chromium reaches it under the site's real host name: the browser is started
with ``--host-resolver-rules=MAP www.facebook.com 127.0.0.1:<port>,MAP
facebook.com ...`` (the bare host redirects to www, as the real site does) and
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
  /media/...             the pictures, videos and fonts of a timeline page while
                         ``media`` is on (served without a session, as the
                         site's media hosts do): PNG photos (/media/photos/),
                         a 5 s H.264 clip (/media/videos/, ranges answered)
                         and a TrueType font (/media/fonts/).
  any other GET          the profile/timeline page: tall enough to scroll, and
                         taller with every answer; its script POSTs to
                         /api/graphql/ when it loads (unless ``prefetch``) and
                         on scroll events until every story has been served.
                         A path in ``missing_pages`` (a set, or a mapping of
                         path to status) answers the site's "This content isn't
                         available right now" page, as the real site does for
                         a page that does not exist or that the account may
                         not see: the status is the mapping's, else
                         ``missing_status`` (404; the site also uses 410 for a
                         page that is gone, and 200), the document is the
                         site's page frame (its script blocks: definitions, no
                         timeline), the notice is drawn by the page's script,
                         and nothing is fetched while scrolling.
                         ``stories = []`` makes a page with no stories.
                         With ``own_posts_per_page`` each page address gets
                         posts of its own: the stories of ``stories`` with
                         their ids ("id", "post_id") made distinct by the
                         page's path, as different pages carry different
                         posts; off (the default), every page carries the
                         same posts, as pages that share a post do.
  a story's permalink    the post's own page (its record's "url"): its
                         document carries the story and the first
                         ``prefetch_comments`` comments as prefetched results
                         (the first comment once more, partially, beside the
                         story), and shows each comment with a role="button"
                         "View 1 reply" / "View N replies" / "View all N
                         replies" under it when it has replies, and a
                         "View more comments" button below them while any is
                         left. A click POSTs to /api/graphql/ ("doc=comments"
                         or "doc=replies"): the next ``comment_page_size``
                         comments (each page but the first starting with a
                         partial copy of the comment before it) or the next
                         ``reply_page_size`` replies under a parent that holds
                         only its id. Each answer is kept in
                         ``comment_answers``. Posts in ``comments_off`` show
                         no comment and no button. With ``stall_comments``
                         every "View more comments" answer brings the first
                         comments again, and the button stays.

Sessions: the site keeps the set of sessions it started (the ``xs`` cookie
with ``c_user`` = USER_ID). While ``sign_in_required`` is True (the real
site's way; False by default, so that tests that open a page without signing
in keep working), "/" and every page opened without a valid session answer
200 with the login form in place of the page, at the page's own address
(title SIGNED_OUT_TITLE, a "You must log in to continue." notice, the same
inputs and button as /login), and the page makes no GraphQL request.
``expire_sessions()`` ends every session; ``new_session()`` starts one and
gives its cookies, as a sign-in would; ``session_state(cookies)`` tells
whether cookies ({name: value}) hold a session ("ok", "checkpoint" or None)
and ``session_count`` how many the site keeps; ``login_posts()`` lists the
POSTs to the login form; every request in ``requests`` notes the cookie names
it carried and its ``session`` state. To put a session into a browser as
saved cookies are, open a page of the site first ("/" will do; not an
address that answers 404 with no body, which Chromium replaces with its own
error page, where add_cookie refuses the site's domain).
``fetch(path, data=None, cookies=None)`` makes one request without a browser:
(status, headers, text), no redirect followed.

The timeline (``stories``, newest first; each answer and the page's document
are built from it when asked, so changes show at once):
  use_timeline(n, pinned=2, newest=NEWEST, step=3600, seed=1)
                         n stories under `pinned` old pinned posts: the first
                         created at `newest` (seconds; NEWEST is
                         2024-06-01T12:00:00Z), each further one `step`
                         seconds earlier, so a test can set since/until
                         windows exactly; the pinned posts are older than all.
  add_new_stories(k)     k newer stories at the top, under the pinned posts
                         (for a resumed harvest); returns them, newest first.
  prefetch = k           the first k stories come only inside the page's
                         document, as Relay's prefetched data: JSON script
                         blocks (<script type="application/json" data-sjs>)
                         holding, deep inside, {"__bbox": {"result": <a
                         GraphQL document>, ...}}: a timeline page with the
                         first story, stream segments with the others, a
                         deferred page-info piece. Around them: server-side
                         definitions, a plain script, linked data
                         (application/ld+json), the page header's prefetched
                         query (a GraphQL document with no story) and a
                         prefetched result without "data". "<" is escaped
                         inside the blocks. The page fetches nothing on load;
                         each scroll fetches the next stories after them.
  varied_shapes = True   answers alternate between a timeline page with the
                         first story then stream segments, and one timeline
                         page with every story; each ends with a deferred
                         page-info piece ("label", "path").
  repeat_every = n       every n-th answer (cursor n-1, 2n-1, ...) starts with
                         the last story of the answer before it again.
  ends_after = n         the timeline ends after n stories (those in the
                         document included); None: all of ``stories``.
  body_padding = bytes   every GraphQL answer carries one more JSON line of
                         about that size and no data. Chromium keeps a
                         bounded amount of response bodies for the DevTools
                         protocol (by default about 100 MB, 156 measured)
                         and drops the oldest beyond that; a body over its
                         per-resource limit is not kept at all. The page's
                         own document is dropped the same way. To see it
                         without sending hundreds of megabytes,
                         shrink_body_buffer(driver) lowers the limits to
                         BODY_BUFFER: with 100 kB a body, the first answers'
                         bodies are gone after some ten more answers.
  media = True           the timeline page shows media as the real site's
                         does: a cover photo, a profile picture, a playing
                         video and text in a web font; each GraphQL answer
                         adds two photos, every second one a video too.
                         Off by default, to keep the suite's browsers light.
  like_the_real_site(n=300, prefetch=5, **use_timeline keywords)
                         sign-in required, use_timeline(n), prefetch (the two
                         pinned posts and the three newest stories only in the
                         document), varied shapes, repeat_every = 4.
  timeline_length(), document_stories()
                         how many stories the timeline holds; the stories of
                         the page's document.
Comments (``threads``: post_id -> the thread, as graphql_factory.make_thread
gives it; a post without one has no comments):
  use_comments(story, n, seed=1, replies=None)
                         n comments under a story (or a post_id), with
                         replies as make_thread makes them; returns the thread.
  post_url(story)        the address of a story's own page.

Every answer is kept in ``graphql_answers``: {"cursor", "documents", "body",
"stories"} (the story nodes it held, a resent one included). story_time()
and story_post_id() give a story's creation time and its record's "post_id"
as the post readers take them; set_creation_time() changes a story's time.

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
import re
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
BARE_HOST = "facebook.com"  # redirects to HOST, as the real site does
ORIGIN = "https://" + HOST
GRAPHQL_PATH = "/api/graphql/"
OTHER_XHR_PATH = "/ajax/route-definitions/"
MALFORMED_LINE = '{"data": {"node": {"timeline_list_feed_units": '
BLANK_LINE = "   \t"
NEWEST = graphql_factory.BASE_TIME  # 2024-06-01T12:00:00Z: the newest story of make_timeline
LOGIN_PATHS = ("/login", "/login/")
CHECKPOINT_PATH = "/checkpoint/"
TWO_STEP_PATH = "/two_step_verification/"
USER_ID = "100000000000001"
# What the site answers a GraphQL request that comes without a session.
MEDIA_PATH = "/media/"
CLIP = Path(__file__).with_name("media") / "clip.mp4"
NO_SESSION_ANSWER = 'for (;;);{"error":1357001,"errorSummary":"Not logged in","errorDescription":"Please log in to continue."}'


def _png(width: int, height: int, seed: int) -> bytes:
    """A photo-sized PNG: a gradient with a little noise, about as costly to
    decode as the site's photos (every pixel is decoded, whatever its bytes)."""
    import struct
    import zlib

    rng = random.Random(seed)
    rows = []
    for y in range(height):
        noise = rng.randbytes(width * 3)
        row = bytearray(b"\0")  # filter: none
        row += bytes(((x * 3 // 8 + y) + (noise[3 * x + c] & 1) + 60 * c) & 255
                     for x in range(width) for c in range(3))
        rows.append(bytes(row))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 6))
            + chunk(b"IEND", b""))


_media_cache = {}


def media_file(path: str) -> tuple | None:
    """(content type, bytes) of a media address, None for an unknown one."""
    kind = path[len(MEDIA_PATH):].split("/", 1)[0]
    if kind not in ("photos", "videos", "fonts"):
        return None
    if kind not in _media_cache:
        if kind == "photos":
            _media_cache[kind] = ("image/png", _png(480, 360, seed=7))
        elif kind == "videos":
            _media_cache[kind] = ("video/mp4", CLIP.read_bytes())
        else:
            fonts = sorted(Path("/usr/share/fonts").glob("**/*.ttf"))
            _media_cache[kind] = ("font/ttf", fonts[0].read_bytes() if fonts else b"")
    return _media_cache[kind]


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



def answer_documents(stories: list, first_index: int, cursor: int) -> list:
    """The documents of one GraphQL answer while ``varied_shapes`` is on: by
    turns a timeline page holding the first story and stream segments for the
    rest, or one timeline page holding them all; then a deferred piece with
    the page info."""
    rng = random.Random(first_index)
    if cursor % 2 == 0 or not stories:
        documents = page_documents(stories, first_index)
    else:
        documents = [graphql_factory.timeline_document(stories, rng)]
    documents.append(graphql_factory._defer_document(rng))
    return documents


def story_time(story: dict):
    """The creation time the post readers take from a story (None if none)."""
    timestamp = (story.get("comet_sections") or {}).get("timestamp")
    created = None
    if isinstance(timestamp, dict):
        created = (timestamp.get("story") or {}).get("creation_time")
    return created or story.get("creation_time")


def story_post_id(story: dict) -> str:
    """The "post_id" of the story's record: its post_id, else its id."""
    return story.get("post_id") or story.get("id")


def set_creation_time(story: dict, when: int):
    """Gives the story the creation time `when` (seconds) wherever it carries one."""
    sections = story.get("comet_sections") or {}
    timestamp = sections.get("timestamp")
    if isinstance(timestamp, dict):
        timestamp["story"]["creation_time"] = when
    if "creation_time" in story or not isinstance(timestamp, dict):
        story["creation_time"] = when
    context = ((sections.get("context_layout") or {}).get("story") or {}).get("comet_sections") or {}
    for item in context.get("metadata") or ():
        if "creation_time" in (item.get("story") or {}):
            item["story"]["creation_time"] = when


def make_timeline(n: int, pinned: int = 2, newest: int = NEWEST, step: int = 3600, seed: int = 1) -> list:
    """A page's timeline as the site lists it: `pinned` old posts at the top,
    then n stories, the first created at `newest` (seconds since the epoch)
    and each further one `step` seconds earlier. The pinned posts are older
    than every other story. Every story has a distinct post id and a time."""
    stories = make_stories(n + pinned, seed)
    _check_distinct(stories)
    for j, story in enumerate(stories[:pinned]):
        set_creation_time(story, newest - (n + 100 + j) * step)
    for k, story in enumerate(stories[pinned:]):
        set_creation_time(story, newest - k * step)
    return stories


def _check_distinct(stories: list):
    ids = [story_post_id(s) for s in stories]
    if len(set(ids)) != len(ids):  # 16 random digits each: not seen in practice
        raise AssertionError("two stories share a post id")


def site_json(value) -> str:
    """Compact JSON as the site sends it: characters as themselves, but a lone
    surrogate (a text cut inside an emoji) as its \\uXXXX escape."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return re.sub("[\ud800-\udfff]", lambda m: "\\u%04x" % ord(m[0]), text)


def _filled(template: str, values: dict) -> str:
    """The template with each name replaced by its value, in the order given."""
    for name, value in values.items():
        template = template.replace(name, value)
    return template


def _position(form: dict, key: str) -> int:
    """A request's position in a list (0 or more; 0 when it is not a number)."""
    try:
        return max(0, int(form.get(key, "0")))
    except ValueError:
        return 0


def _script_json(value) -> str:
    """JSON text for a script block: "<" escaped so that no "</script>" ends it early."""
    return site_json(value).replace("<", "\\u003C")


def _server_js(payload: dict) -> str:
    return {"require": [["ScheduledServerJS", "handle", None, [payload]]]}


def _prefetched(query: str, result, sequence: int, complete: bool) -> dict:
    """A Relay prefetched result as the page's document carries it."""
    return _server_js({"__bbox": {"require": [["RelayPrefetchedStreamCache", "next", [], [
        query, {"__bbox": {"complete": complete, "result": result, "sequence_number": sequence}}]]]}})


def document_blocks(stories: list, profile: dict | None) -> str:
    """The script blocks of a timeline page's document: the prefetched
    timeline (a timeline page holding the first story, stream segments for
    the others, a deferred page-info piece) among blocks that carry no story:
    server-side definitions, a plain script, linked data, the page header's
    prefetched query and a prefetched result without data."""
    rng = random.Random(len(stories))
    timeline_query = "adp_ProfileCometTimelineFeedRefetchQuery_" + graphql_factory._token(rng, 12)
    results = [(timeline_query, graphql_factory.timeline_document(stories[:1], rng), False)]
    for k, story in enumerate(stories[1:], start=1):
        results.append((timeline_query, graphql_factory.stream_document(story, k, rng), False))
    results.append((timeline_query, graphql_factory._defer_document(rng), True))

    blocks = [
        _server_js({"__bbox": {"define": [
            ["SiteData", [], {"server_revision": 1019384021, "spin_t": graphql_factory.BASE_TIME}, 317],
            ["LSD", [], {"token": graphql_factory._token(rng, 22)}, 323]],
            "require": [["CometSSRFizzContentInjector", "onPayload", [], []]]}}),
    ]
    if profile is not None:
        blocks.append(_prefetched("adp_ProfileCometHeaderQuery_" + graphql_factory._token(rng, 12),
                                  graphql_factory._other_document(rng, profile), 0, True))
    blocks.append(_prefetched("adp_ProfileCometTilesQuery_" + graphql_factory._token(rng, 12),
                              {"errors": [{"message": "A server error field_exception occured.",
                                           "severity": "WARNING", "path": ["node", "profile_tiles"]}],
                               "extensions": {"is_final": True}}, 0, True))
    blocks += [_prefetched(query, result, sequence, complete)
               for sequence, (query, result, complete) in enumerate(results)]

    parts = []
    for i, block in enumerate(blocks):
        text = _script_json(block)
        parts.append(f'<script type="application/json" data-content-len="{len(text)}" data-sjs>{text}</script>')
        if i == 0:
            parts.append('<script>window.__comet_ssr_is_server_env_DO_NOT_USE = false;'
                         ' requireLazy(["TimeSliceImpl"], function (t) {});</script>')
            parts.append('<script type="application/ld+json">' + _script_json(
                {"@context": "https://schema.org", "@type": "Organization",
                 "name": (profile or {}).get("name", "A page"), "data": {"url": ORIGIN + "/"}}) + "</script>")
    return "\n".join(parts) + "\n"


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
# The site's frame around a page that is not available: its definitions in
# the script blocks, no timeline in them, and the notice drawn by the page's
# script (the document itself does not hold the text).
MISSING_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Facebook</title>
{blocks}</head>
<body>
<div id="mount"></div>
<script>
const main = document.createElement("div");
main.setAttribute("role", "main");
main.innerHTML = "<h2>This content isn't available right now</h2>"
  + "<p>When this happens, it's usually because the owner only shared it with a small group of people, "
  + "changed who can see it or it's been deleted.</p><a href=\\"/\\">Go to News Feed</a>";
document.getElementById("mount").append(main);
</script>
</body></html>
"""

HOME_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Home</title></head><body><p>Signed in.</p></body></html>
"""

TIMELINE_HEAD = """<!doctype html>
<html><head><meta charset="utf-8"><title>Timeline</title>
"""
TIMELINE_MEDIA_HEAD = """<style>
@font-face { font-family: "Site Sans"; src: url(/media/fonts/site-sans.ttf) format("truetype"); }
body { font-family: "Site Sans", sans-serif; }
img, video { display: block; width: 480px; height: 360px; }
</style>
"""
TIMELINE_MEDIA = """<img src="/media/photos/cover.png" alt="cover photo">
<img src="/media/photos/profile.png" alt="profile picture" style="width: 168px; height: 168px">
<h1>A page</h1>
<video src="/media/videos/intro.mp4" autoplay muted loop playsinline></video>
"""
TIMELINE_BODY = """</head>
<body style="margin: 0">
MEDIA_HEADER<div id="feed" style="min-height: 40000px"></div>
<script>
let cursor = 0, pending = false, more = MORE;
function showMedia(answer) {  // what the real site shows of the posts an answer brought
  const feed = document.getElementById("feed");
  for (let k = 0; k < 2; k++) {
    const photo = document.createElement("img");
    photo.src = "/media/photos/" + answer + "-" + k + ".png";
    feed.append(photo);
  }
  if (answer % 2 === 0) {
    const video = Object.assign(document.createElement("video"),
                                {src: "/media/videos/" + answer + ".mp4", autoplay: true, muted: true, loop: true});
    video.setAttribute("playsinline", "");
    feed.append(video);
  }
}
async function loadMore() {
  if (pending || !more) return;
  pending = true;
  try {
    const answer = await fetch("/api/graphql/", {
      method: "POST",
      headers: {"Content-Type": "application/x-www-form-urlencoded"},
      body: "cursor=" + cursor + "&page=" + encodeURIComponent(location.pathname),
    });
    await answer.text();
    if (MEDIA) showMedia(cursor);
    cursor = Number(answer.headers.get("X-Next-Cursor"));
    more = answer.headers.get("X-Has-More") === "1";
    const item = document.createElement("p");
    item.style.height = "600px";  // the page grows as the timeline does
    document.getElementById("feed").append(item);
  } finally {
    pending = false;
  }
}
window.addEventListener("load", () => {
  if (NOISE) fetch("/ajax/route-definitions/").then(answer => answer.text());
  if (ON_LOAD) loadMore();
});
window.addEventListener("scroll", loadMore);
</script>
</body></html>
"""

POST_HEAD = """<!doctype html>
<html><head><meta charset="utf-8"><title>Post</title>
"""
# The post page draws its comments from the data it is given, as the site's
# own script does; a click on a control asks for more and draws what comes.
POST_BODY = """</head>
<body style="margin: 0">
<div id="story" style="height: 900px">The post.</div>
<div id="comments"></div>
<div id="more" role="button" tabindex="0" style="height: 40px">View more comments</div>
<div style="height: 1200px"></div>
<script>
const post = POST_ID, replyPage = REPLY_PAGE, seen = new Set();
let shown = SHOWN, busy = false;
async function ask(form) {
  const answer = await fetch("/api/graphql/", {
    method: "POST",
    headers: {"Content-Type": "application/x-www-form-urlencoded"},
    body: form,
  });
  const data = JSON.parse(await answer.text());
  return {data: data, next: Number(answer.headers.get("X-Next-Cursor")),
          more: answer.headers.get("X-Has-More") === "1"};
}
function replyText(left, first) {
  if (left === 1) return "View 1 reply";
  return (first && left > replyPage ? "View all " : "View ") + left + " replies";
}
function draw(node, box) {
  if (seen.has(node.id)) return;
  seen.add(node.id);
  const item = document.createElement("div");
  item.className = "comment";
  const line = document.createElement("p");
  line.style.minHeight = "60px";
  line.textContent = ((node.author || {}).name || "") + ": " + ((node.body || {}).text || "[picture]");
  item.append(line);
  box.append(item);
  const total = ((node.feedback || {}).replies_fields || {}).total_count || 0;
  if (node.depth !== 0 || total === 0) return;
  const replies = document.createElement("div");
  replies.style.marginLeft = "40px";
  const button = document.createElement("div");
  button.setAttribute("role", "button");
  button.tabIndex = 0;
  button.style.height = "30px";
  button.textContent = replyText(total, true);
  let loaded = 0;
  button.addEventListener("click", async () => {
    if (busy) return;
    busy = true;
    try {
      const got = await ask("doc=replies&comment=" + encodeURIComponent(node.id) + "&after=" + loaded);
      for (const edge of got.data.data.node.replies_connection.edges) draw(edge.node, replies);
      loaded = got.next;
      if (got.more) button.textContent = replyText(total - loaded, false);
      else button.remove();
    } finally {
      busy = false;
    }
  });
  item.append(replies, button);
}
const list = document.getElementById("comments"), more = document.getElementById("more");
for (const node of FIRST) draw(node, list);
if (!MORE) more.remove();
more.addEventListener("click", async () => {
  if (busy) return;
  busy = true;
  try {
    const got = await ask("doc=comments&post=" + encodeURIComponent(post) + "&after=" + shown);
    const edges = got.data.data.node.comment_rendering_instance_for_feed_location.comments.edges;
    for (const edge of edges) draw(edge.node, list);
    shown = got.next;
    if (!got.more) more.remove();
  } finally {
    busy = false;
  }
});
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
            self.missing_pages = set()  # or {path: status}
            self.missing_status = 404
            self.own_posts_per_page = False
            self.prefetch = 0        # stories sent only inside the page's document
            self.varied_shapes = False
            self.repeat_every = 0    # every n-th answer resends the story before it
            self.ends_after = None   # the timeline ends after this many stories
            self.body_padding = 0    # bytes of padding in every GraphQL answer
            self.media = False       # the timeline page shows photos, videos and a web font
            self.pinned = 0          # pinned posts at the top (set by use_timeline)
            self.step = 3600         # seconds between stories (set by use_timeline)
            self._new_seed = 10_000
            self.requests = []       # every request: method, path, query, body, session
            self.logins = []         # every sign-in: email, password, key counts, outcome
            self.key_events = []     # every key event the login page reported
            self.graphql_answers = []  # every GraphQL answer: cursor, documents, body
            self._sessions = {}      # xs -> "ok" or "checkpoint"
            self.threads = {}        # post_id -> comments, as graphql_factory.make_thread gives them
            self.comments_off = set()  # post_ids whose comments are turned off
            self.prefetch_comments = 5   # comments inside a post page's document
            self.comment_page_size = 10  # comments a "View more comments" answer brings
            self.reply_page_size = 3     # replies a "View N replies" answer brings
            self.comment_answers = []    # every comment answer: doc, target, after, nodes
            self.stall_comments = False  # "View more comments" answers the first page again and again

    # ---- addresses and browser flags

    @staticmethod
    def url(path: str = "/") -> str:
        return ORIGIN + path

    def chrome_flags(self) -> list:
        return [
            f"--host-resolver-rules=MAP {HOST} 127.0.0.1:{self.port},MAP {BARE_HOST} 127.0.0.1:{self.port}",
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

    # ---- the timeline

    def use_timeline(self, n: int, pinned: int = 2, newest: int = NEWEST, step: int = 3600, seed: int = 1) -> list:
        """The stories become make_timeline(n, pinned, newest, step, seed); returns them."""
        stories = make_timeline(n, pinned, newest, step, seed)
        with self._lock:
            self.stories, self.pinned, self.step = stories, pinned, step
        return stories

    def add_new_stories(self, k: int) -> list:
        """k new stories at the top of the timeline, under the pinned posts,
        each `step` seconds newer than the one below it; returns them, newest first."""
        with self._lock:
            below = self.stories[self.pinned:]
            newest = story_time(below[0]) if below else NEWEST
            profile = self.stories[0]["feedback"]["owning_profile"] if self.stories else None
            self._new_seed += 1
            rng = random.Random(self._new_seed)
            known = {story_post_id(s) for s in self.stories}
            new = []
            while len(new) < k:
                story = graphql_factory.make_story(len(new), rng, profile)
                if story_post_id(story) in known:
                    continue
                known.add(story_post_id(story))
                new.append(story)
            for j, story in enumerate(new):
                set_creation_time(story, newest + (k - j) * self.step)
            self.stories[self.pinned:self.pinned] = new
            return new

    def like_the_real_site(self, n: int = 300, prefetch: int = 5, **timeline):
        """Every setting as the real site behaves: sign-in required, a timeline
        of n stories under two pinned posts (use_timeline's keywords apply),
        the first `prefetch` stories only in the page's document (5: the two
        pinned posts and the three newest), answers in varied shapes, every
        fourth answer resending a story."""
        self.use_timeline(n, **timeline)
        with self._lock:
            self.sign_in_required = True
            self.prefetch = prefetch
            self.varied_shapes = True
            self.repeat_every = 4

    # ---- comments

    @staticmethod
    def post_url(story: dict) -> str:
        """The address of a story's own page: its record's "url"."""
        return story["permalink_url"]

    def use_comments(self, story, n: int, seed: int = 1, replies=None) -> list:
        """n comments under a story (or a post_id); returns the thread."""
        post_id = story if isinstance(story, str) else story_post_id(story)
        thread = graphql_factory.make_thread(post_id, n, seed=seed, replies=replies)
        with self._lock:
            self.threads[post_id] = thread
        return thread

    def _story_at(self, path: str):
        with self._lock:
            for story in self.stories:
                if urllib.parse.urlsplit(story.get("permalink_url") or "").path == path:
                    return story
        return None

    def _post_page(self, story: dict) -> str:
        post_id = story_post_id(story)
        with self._lock:
            thread = [] if post_id in self.comments_off else self.threads.get(post_id, [])
            first = [item["node"] for item in thread[:self.prefetch_comments]]
            more = len(thread) > len(first)
            reply_page = self.reply_page_size
        rng = random.Random(len(thread))
        feedback_id = story["feedback"]["id"]
        story_result = {"data": {"node": story}, "extensions": graphql_factory._extensions(rng, final=True)}
        if first:
            # The first comment once more beside the story, only partly: its id and text.
            story_result["data"]["comment_preview"] = {"__typename": "Comment", "id": first[0]["id"],
                                                       "body": first[0]["body"]}
        blocks = [_prefetched("CometSinglePostContentQuery_" + graphql_factory._token(rng, 12), story_result, 0, True)]
        if post_id not in self.comments_off:
            comments = graphql_factory.comments_document(first, feedback_id, more, seed=len(first))
            blocks.append(_prefetched("CommentsListComponentsPaginationQuery_" + graphql_factory._token(rng, 12),
                                      comments, 1, True))
        head = "\n".join(f'<script type="application/json" data-sjs>{_script_json(b)}</script>' for b in blocks)
        # The comments go in last, so that no other name is replaced inside them.
        flags = {"POST_ID": json.dumps(post_id), "MORE": "true" if more else "false",
                 "REPLY_PAGE": str(reply_page), "SHOWN": str(len(first)), "FIRST": _script_json(first)}
        return POST_HEAD + head + _filled(POST_BODY, flags)

    def _comment_answer(self, form: dict) -> tuple:
        """The answer to a click on a comment control: (body, next position, more left)."""
        after = _position(form, "after")
        doc = form.get("doc")
        with self._lock:
            if doc == "replies":
                target = form.get("comment", "")
                parent = next((item for thread in self.threads.values() for item in thread
                               if item["node"]["id"] == target), None)
                replies = parent["replies"] if parent else []
                nodes = replies[after:after + self.reply_page_size]
                more = after + self.reply_page_size < len(replies)
                document = graphql_factory.replies_document(target, nodes, more, seed=after)
            else:
                target = form.get("post", "")
                thread = [] if target in self.comments_off else self.threads.get(target, [])
                if self.stall_comments:
                    after = 0
                nodes = [item["node"] for item in thread[after:after + self.comment_page_size]]
                more = after + self.comment_page_size < len(thread)
                sent = list(nodes)
                if 0 < after <= len(thread):
                    # The comment before the page again, only partly.
                    before = thread[after - 1]["node"]
                    sent.insert(0, {"__typename": "Comment", "id": before["id"], "legacy_fbid": before["legacy_fbid"],
                                    "depth": 0, "body": before["body"]})
                feedback = next((s["feedback"]["id"] for s in self.stories if story_post_id(s) == target), "")
                document = graphql_factory.comments_document(sent, feedback, more, seed=after)
            body = json.dumps(document, ensure_ascii=False, separators=(",", ":"))
            self.comment_answers.append({"doc": doc, "target": target, "after": after, "nodes": nodes})
            size = self.reply_page_size if doc == "replies" else self.comment_page_size
        return body, after + len(nodes) if nodes else after + size, more

    def timeline_length(self) -> int:
        """How many stories the timeline holds (``ends_after`` applied)."""
        with self._lock:
            return self._length()

    def _length(self) -> int:
        return len(self.stories) if self.ends_after is None else min(len(self.stories), self.ends_after)

    def document_stories(self) -> list:
        """The stories the page's document holds."""
        with self._lock:
            return self.stories[:min(self.prefetch, self._length())]

    def _missing_status(self, path: str) -> int:
        with self._lock:
            pages = self.missing_pages
            return pages[path] if isinstance(pages, dict) else self.missing_status

    def _missing_page(self) -> str:
        rng = random.Random(7)
        frame = _server_js({"__bbox": {"define": [
            ["SiteData", [], {"server_revision": 1019384021, "spin_t": graphql_factory.BASE_TIME}, 317],
            ["LSD", [], {"token": graphql_factory._token(rng, 22)}, 323]],
            "require": [["CometSSRFizzContentInjector", "onPayload", [], []]]}})
        text = _script_json(frame)
        block = f'<script type="application/json" data-content-len="{len(text)}" data-sjs>{text}</script>\n'
        return MISSING_PAGE.replace("{blocks}", block)

    def _page_stories(self, path: str) -> list:
        """The timeline as page `path` carries it (under the lock)."""
        if not self.own_posts_per_page or not path:
            return self.stories
        mark = "%05d" % (sum(path.encode()) * 7919 % 100000)
        own = []
        for story in self.stories:
            copy = dict(story)
            copy["id"] = f"{story['id']}-{mark}"
            if story.get("post_id"):
                copy["post_id"] = f"{story['post_id'][:-5]}{mark}"
            own.append(copy)
        return own

    def _timeline_page(self, path: str = "") -> str:
        with self._lock:
            length = self._length()
            prefetch = min(self.prefetch, length)
            head = ""
            if self.prefetch:
                stories = self._page_stories(path)[:prefetch]
                profile = self.stories[0]["feedback"]["owning_profile"] if self.stories else None
                head = document_blocks(stories, profile)
            flags = {"MORE": "true" if length > prefetch else "false",
                     "ON_LOAD": "false" if self.prefetch else "true",
                     "NOISE": "true" if self.noise else "false",
                     "MEDIA_HEADER": TIMELINE_MEDIA if self.media else "",
                     "MEDIA": "true" if self.media else "false"}
            if self.media:
                head += TIMELINE_MEDIA_HEAD
        return TIMELINE_HEAD + head + _filled(TIMELINE_BODY, flags)

    def _graphql_answer(self, form: dict) -> tuple:
        cursor = _position(form, "cursor")
        with self._lock:
            length = self._length()
            start = min(self.prefetch, length) + cursor * self.page_size
            first = start
            if self.repeat_every and cursor % self.repeat_every == self.repeat_every - 1 and 0 < start <= length:
                first = start - 1  # the last story of the answer before, again
            stories = self._page_stories(form.get("page", ""))[first:min(start + self.page_size, length)]
            has_more = start + self.page_size < length
            if self.varied_shapes:
                documents = answer_documents(stories, first, cursor)
            else:
                documents = page_documents(stories, first)
            lines = [site_json(d) for d in documents]
            if self.noise:
                lines.insert(1, MALFORMED_LINE)
                lines.insert(min(3, len(lines)), BLANK_LINE)
            if self.body_padding:
                lines.append(json.dumps({"extensions": {"padding": "0" * self.body_padding}}))
            body = "\n".join(lines) + "\n"
            self.graphql_answers.append({"cursor": cursor, "documents": documents, "body": body,
                                         "stories": stories})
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
    # Headers and body go out in separate writes; with Nagle's algorithm the
    # body's last segment waited for the browser's delayed ACK (some 40 ms a
    # page), which no real web server makes its clients wait.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # quiet
        pass

    @property
    def site(self) -> TestSite:
        return self.server.site

    def _send(self, status: int, body: str | bytes = "", content_type: str = "text/html; charset=utf-8", headers=()):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _send_media(self, content_type: str, data: bytes):
        """A media file, or the byte range asked for (as video players ask)."""
        status, headers = 200, [("Accept-Ranges", "bytes")]
        wanted = self.headers.get("Range") or ""
        if wanted.startswith("bytes=") and data:
            first, _, last = wanted[len("bytes="):].split(",")[0].partition("-")
            try:
                start = int(first) if first else max(0, len(data) - int(last))
                end = min(int(last), len(data) - 1) if first and last else len(data) - 1
            except ValueError:
                start, end = 0, len(data) - 1
            if start < len(data):
                status = 206
                headers.append(("Content-Range", f"bytes {start}-{end}/{len(data)}"))
                data = data[start:end + 1]
        self._send(status, data, content_type, headers)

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
        if (self.headers.get("Host") or "").split(":")[0].lower() == BARE_HOST:
            self._send(301, "", headers=[("Location", ORIGIN + self.path)])
            return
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
        elif path.startswith(MEDIA_PATH):
            found = media_file(path)
            if found:
                self._send_media(*found)
            else:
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
            self._send(site._missing_status(path), site._missing_page())
        elif (story := site._story_at(path)) is not None:
            self._send(200, site._post_page(story))
        else:
            self._send(200, site._timeline_page(path))

    do_HEAD = do_GET

    def do_POST(self):
        parts, body, session = self._start("POST")
        site = self.site
        if parts.path == GRAPHQL_PATH:
            if site.sign_in_required and session != "ok":
                self._send(200, NO_SESSION_ANSWER, "application/json; charset=utf-8")
                return
            form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
            if form.get("doc") in ("comments", "replies"):
                text, next_cursor, has_more = site._comment_answer(form)
            else:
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


# Chromium's DevTools buffer for response bodies as shrink_body_buffer() sets
# it: the whole buffer and the most one body may take, in bytes.
BODY_BUFFER = {"maxTotalBufferSize": 2_000_000, "maxResourceBufferSize": 1_000_000}


def shrink_body_buffer(driver):
    """Makes the browser keep only BODY_BUFFER of response bodies, as it keeps
    its default ~100 MB: the oldest are dropped first. Call it after anything
    that enables the network domain with the default limits."""
    driver.execute_cdp_cmd("Network.enable", dict(BODY_BUFFER))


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
