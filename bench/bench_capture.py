"""Time capture_graphql_responses against json.loads of the same texts.

A fake WebDriver holds a performance log of about 1,600 entries, shaped like
Chrome's (request sent, response received, data received, loading finished for
each of 400 requests), of which 80 are GraphQL responses whose bodies hold
about 13 MB of timeline documents, several per body, one per line.

Run from outside the checkout with the built package on the path:
    cd /tmp && PYTHONPATH=<stage> python <checkout>/bench/bench_capture.py
"""
import gc
import json
import random
import sys
import time

import tarnwick.gleanwork as gleanwork

REQUESTS = 400
GRAPHQL_EVERY = 5  # one request in five is a GraphQL call: 80 responses
TARGET_BODY_BYTES = 13_000_000
REPEATS = 15
ENSURE_ASCII = "--raw-unicode" not in sys.argv

rng = random.Random(20240611)
WORDS = ("the of and a to in is you that it he was for on are as with his they at be this have from or one "
         "had by word but not what all were we when your can said there use an each which she do how their "
         "if will up other about out many then them these so some her would make like him into time has look "
         "two more write go see number no way could people my than first water been call who oil its now find "
         "café niño weekend 🎉 launch").split()
ASCII_WORDS = [w for w in WORDS if w.isascii()]


def text(n_words):
    return " ".join(rng.choice(WORDS) for _ in range(n_words))


def ident(digits=16):
    return "".join(rng.choice("0123456789") for _ in range(digits))


def story(created):
    """One story node, nested the way the site's timeline sends it."""
    post_id = ident()
    owner = {"__typename": "User", "id": ident(15), "name": text(2).title(), "url": "https://www.facebook.com/" + ident(15),
             "profile_picture": {"uri": "https://scontent.example/v/t39.30808-1/" + ident(20) + "_n.jpg", "width": 40, "height": 40}}
    message = text(rng.randint(10, 120)) + " #" + rng.choice(WORDS) + " #" + rng.choice(WORDS)
    reactions = [{"node": {"localized_name": name, "reaction_type": name.upper(), "id": ident(16)},
                  "reaction_count": rng.randint(0, 5000), "i18n_reaction_count": str(rng.randint(0, 5000))}
                 for name in ("Like", "Love", "Haha", "Wow", "Sad", "Angry", "Care")]
    photos = [{"__typename": "Photo", "id": ident(), "photo_image": {"uri": "https://scontent.example/v/t39.30808-6/" + ident(24) + "_n.jpg",
               "height": rng.randint(300, 2048), "width": rng.randint(300, 2048)},
               "accessibility_caption": text(12), "url": "https://www.facebook.com/photo/?fbid=" + ident()}
              for _ in range(rng.randint(0, 4))]
    feedback = {"__typename": "Feedback", "id": ident(24), "owning_profile": owner,
                "comet_ufi_summary_and_actions_renderer": {"feedback": {
                    "reaction_count": {"count": rng.randint(0, 50000)},
                    "i18n_reaction_count": str(rng.randint(0, 50000)),
                    "top_reactions": {"count": 3, "edges": reactions},
                    "share_count": {"count": rng.randint(0, 900)},
                    "comment_rendering_instance": {"comments": {"total_count": rng.randint(0, 3000)}},
                    "associated_video": None, "video_view_count": None,
                    "comet_ufi_default_reaction_trigger": {"supported_reaction_infos": [{"id": ident(16), "animation": {"uri": "https://static.example/" + ident(12)}} for _ in range(7)]},
                }}}
    return {
        "__typename": "Story", "id": "UzpfSTEwMDA" + ident(30), "post_id": post_id,
        "permalink_url": "https://www.facebook.com/" + owner["id"] + "/posts/" + post_id,
        "creation_time": created, "sponsored_data": None, "tracking": json.dumps({"top_level_post_id": post_id, "qid": ident(19), "mf_story_key": ident(19)}),
        "attachments": [{"styles": {"attachment": {"all_subattachments": {"nodes": [{"media": p} for p in photos]},
                                                   "media": photos[0] if photos else None}},
                         "target": {"__typename": "Photo", "id": ident()} if photos else None}],
        "comet_sections": {
            "content": {"story": {"message": {"text": message, "ranges": [{"offset": 0, "length": 5, "entity": {"__typename": "Hashtag", "url": "https://www.facebook.com/hashtag/x"}}]},
                                  "attachments": [], "comet_sections": {"message": {"story": {"message": {"text": message}}}}}},
            "context_layout": {"story": {"comet_sections": {
                "actor_photo": {"story": {"actors": [owner]}},
                "metadata": [{"__typename": "CometFeedStoryMinimizedTimestampStrategy", "story": {"creation_time": created, "url": "https://www.facebook.com/" + post_id}},
                             {"__typename": "CometFeedStoryAudienceStrategy", "story": {"privacy_scope": {"icon_image": {"name": "public"}, "description": "Public"}}}],
                "title": {"story": {"actors": [owner], "title": None}}}}},
            "timestamp": {"story": {"creation_time": created, "url": "https://www.facebook.com/" + post_id}},
            "feedback": {"story": {"feedback_context": {"feedback_target_with_context": {"ufi_renderer": {"feedback": feedback["comet_ufi_summary_and_actions_renderer"]["feedback"]}}}}},
        },
        "feedback": feedback,
        "actors": [owner],
        "encrypted_tracking": ident(200),
    }


def body(first_time):
    """A timeline page and its streamed segments: one document per line."""
    t = first_time
    lines = []
    page = [story(t - i * 3600) for i in range(3)]
    t -= 3 * 3600
    lines.append(json.dumps({"data": {"node": {"__typename": "User", "id": ident(15), "timeline_list_feed_units": {
        "edges": [{"node": s, "cursor": ident(40)} for s in page], "page_info": {"has_next_page": True, "end_cursor": ident(60)}}}},
        "extensions": {"is_final": False}}, ensure_ascii=ENSURE_ASCII))
    for i in range(rng.randint(2, 4)):
        lines.append(json.dumps({"label": "ProfileCometTimelineFeed_user$stream$ProfileCometTimelineFeed_user_timeline_list_feed_units",
                                 "path": ["node", "timeline_list_feed_units", "edges", 3 + i],
                                 "data": {"node": story(t)}, "extensions": {"is_final": False}}, ensure_ascii=ENSURE_ASCII))
        t -= 3600
    lines.append(json.dumps({"label": "ProfileCometTimelineFeed_user$defer$ProfileCometTimelineFeed_user_page_info",
                             "path": ["node", "timeline_list_feed_units"],
                             "data": {"page_info": {"has_next_page": True, "end_cursor": ident(60)}},
                             "extensions": {"is_final": True}}))
    return "\n".join(lines), t


def ascii_text(n_words):
    return " ".join(rng.choice(ASCII_WORDS) for _ in range(n_words))


def headers(n):
    """HTTP header fields: plain ASCII, as on the wire."""
    return {"-".join(ascii_text(2).split()).title(): ascii_text(rng.randint(1, 8)) for _ in range(n)}


def chrome_message(method, params):
    return {"level": "INFO", "timestamp": 1718000000000 + rng.randint(0, 10**6),
            "message": json.dumps({"message": {"method": method, "params": params}, "webview": ident(32)})}


def build_log():
    log, bodies, lines = [], {}, []
    graphql_count = REQUESTS // GRAPHQL_EVERY
    per_body = TARGET_BODY_BYTES // graphql_count
    t = 1718000000
    for i in range(REQUESTS):
        request_id = f"{ident(5)}.{i}"
        graphql = i % GRAPHQL_EVERY == 0
        url = ("https://www.facebook.com/api/graphql/" if graphql
               else f"https://static.xx.fbcdn.net/rsrc.php/v3/{ident(6)}/{rng.choice(['yJ', 'yO', 'y3'])}/l/en_US/{ident(10)}.js")
        timing = {k: rng.random() * 100 for k in ("requestTime", "proxyStart", "proxyEnd", "dnsStart", "dnsEnd", "connectStart", "connectEnd",
                                                  "sslStart", "sslEnd", "workerStart", "workerReady", "sendStart", "sendEnd",
                                                  "pushStart", "pushEnd", "receiveHeadersStart", "receiveHeadersEnd")}
        log.append(chrome_message("Network.requestWillBeSent", {
            "requestId": request_id, "loaderId": ident(32), "documentURL": "https://www.facebook.com/somepage",
            "request": {"url": url, "method": "POST" if graphql else "GET", "headers": headers(8),
                        "mixedContentType": "none", "initialPriority": "High", "referrerPolicy": "strict-origin-when-cross-origin"},
            "timestamp": rng.random() * 1000, "wallTime": t + rng.random(), "initiator": {"type": "script"},
            "redirectHasExtraInfo": False, "type": "XHR" if graphql else "Script", "frameId": ident(32), "hasUserGesture": False}))
        log.append(chrome_message("Network.responseReceived", {
            "requestId": request_id, "loaderId": ident(32), "timestamp": rng.random() * 1000, "type": "XHR" if graphql else "Script",
            "response": {"url": url, "status": 200, "statusText": "", "headers": headers(14),
                         "mimeType": "text/html" if graphql else "application/x-javascript", "connectionReused": True,
                         "connectionId": rng.randint(1, 500), "remoteIPAddress": "157.240.0.35", "remotePort": 443,
                         "fromDiskCache": False, "fromServiceWorker": False, "fromPrefetchCache": False,
                         "encodedDataLength": rng.randint(100, 100000), "timing": timing, "responseTime": t * 1000.0,
                         "protocol": "h2", "alternateProtocolUsage": "unspecifiedReason", "securityState": "secure",
                         "securityDetails": {"protocol": "TLS 1.3", "keyExchange": "", "keyExchangeGroup": "X25519",
                                             "cipher": "AES_128_GCM", "certificateId": 0, "subjectName": "*.facebook.com",
                                             "sanList": ["*.facebook.com", "facebook.com", "*.fbcdn.net"], "issuer": "DigiCert",
                                             "validFrom": 1700000000, "validTo": 1730000000, "signedCertificateTimestampList": [],
                                             "certificateTransparencyCompliance": "compliant", "encryptedClientHello": False}},
            "hasExtraInfo": True, "frameId": ident(32)}))
        log.append(chrome_message("Network.dataReceived", {"requestId": request_id, "timestamp": rng.random() * 1000,
                                                           "dataLength": rng.randint(100, 100000), "encodedDataLength": 0}))
        log.append(chrome_message("Network.loadingFinished", {"requestId": request_id, "timestamp": rng.random() * 1000,
                                                              "encodedDataLength": rng.randint(100, 100000)}))
        if graphql:
            chunks, size, last = [], 0, 0
            while size + last // 2 < per_body:  # stop nearest the share of each body
                text_, t = body(t)
                chunks.append(text_)
                last = len(text_.encode())
                size += last
            bodies[request_id] = {"base64Encoded": False, "body": "\n".join(chunks) + "\n"}
            lines.extend(line for chunk in chunks for line in chunk.split("\n"))
    return log, bodies, lines


class BenchDriver:
    """Hands out the same log on every read, so that repeats see equal work."""

    def __init__(self, log, bodies):
        self.log, self.bodies = log, bodies

    def get_log(self, name):
        return self.log

    def execute_cdp_cmd(self, command, params):
        return self.bodies[params["requestId"]]


def timed(fn):
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = fn()
        return time.perf_counter() - start
    finally:
        del result
        gc.enable()


def best_of(*fns):
    """Min time of each function; the functions take turns, so that a busy
    machine slows them alike."""
    best = [float("inf")] * len(fns)
    for _ in range(REPEATS):
        for i, fn in enumerate(fns):
            best[i] = min(best[i], timed(fn))
    return best


def main():
    log, bodies, lines = build_log()
    messages = [entry["message"] for entry in log]
    body_bytes = sum(len(b["body"].encode()) for b in bodies.values())
    message_bytes = sum(len(m.encode()) for m in messages)
    scraper = gleanwork.FacebookScraper("bench@example.com", "unused")
    scraper.driver = BenchDriver(log, bodies)

    captured = scraper.capture_graphql_responses()
    assert len(captured) == len(bodies), len(captured)
    assert sum(len(e["responses"]) for e in captured) == len(lines)
    del captured
    scraper.graphql_responses = []

    loads = json.loads

    def capture():
        result = scraper.capture_graphql_responses()
        scraper.graphql_responses = []  # the next repeat starts from the same state
        return result

    def decode_lines():
        return [loads(line) for line in lines]

    def decode_all():
        return [loads(m) for m in messages], [loads(line) for line in lines]

    t_capture, t_lines, t_all = best_of(capture, decode_lines, decode_all)
    print(f"log entries: {len(log)}, GraphQL responses: {len(bodies)}, body lines: {len(lines)}")
    print(f"body text: {body_bytes / 1e6:.1f} MB, log message text: {message_bytes / 1e6:.1f} MB")
    print(f"capture_graphql_responses:             {t_capture * 1e3:8.1f} ms")
    print(f"json.loads of the body lines:          {t_lines * 1e3:8.1f} ms   ratio {t_capture / t_lines:.3f}")
    print(f"json.loads of log messages and lines:  {t_all * 1e3:8.1f} ms   ratio {t_capture / t_all:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
