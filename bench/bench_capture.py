"""Time capture_graphql_responses against json.loads of the same texts.

A fake WebDriver holds a performance log of 1,600 entries shaped like Chrome's
(request sent, response received, data received, loading finished for each of
400 requests). 100 of the requests (--responses N) are GraphQL calls whose
bodies hold 13 MB of timeline documents from tests/graphql_factory.py, several
per body, one per line; the rest load scripts.

The capture is timed against json.loads of the body lines alone (target: at
most 1.2 times as long), and against json.loads of everything the capture
decodes: the lines and the log messages of the GraphQL responses (other
messages it can pass over undecoded while json decodes as it does by default). Bodies
carry raw UTF-8 text as the factory writes it; with --escaped every non-ASCII
character is written as a JSON escape instead.

Run from outside the checkout with the built package on the path:
    cd /tmp && PYTHONPATH=<stage> python <checkout>/bench/bench_capture.py [--escaped] [--responses N]
"""
import gc
import json
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import graphql_factory  # noqa: E402
import tarnwick.gleanwork as gleanwork  # noqa: E402

REQUESTS = 400
TARGET_BODY_BYTES = 13_000_000
TARGET_RATIO = 1.2  # capture time over json.loads of the same body lines
BYTES_PER_STORY = 6_700  # what the factory writes per story, on average
REPEATS = 15
ESCAPED = "--escaped" in sys.argv
GRAPHQL_RESPONSES = int(sys.argv[sys.argv.index("--responses") + 1]) if "--responses" in sys.argv else 100

rng = random.Random(20240611)
ASCII_WORDS = ("the of and a to in is you that it he was for on are as with his they at be this have from or "
               "one had by word but not what all were we when your can said there use an each which she do how "
               "their if will up other about out many then them these so some her would make like him").split()


def ident(digits=16):
    return "".join(rng.choice("0123456789") for _ in range(digits))


def ascii_text(n_words):
    return " ".join(rng.choice(ASCII_WORDS) for _ in range(n_words))


def headers(n):
    """HTTP header fields: plain ASCII, as on the wire."""
    return {"-".join(ascii_text(2).split()).title(): ascii_text(rng.randint(1, 8)) for _ in range(n)}


def chrome_message(method, params):
    return {"level": "INFO", "timestamp": 1718000000000 + rng.randint(0, 10**6),
            "message": json.dumps({"message": {"method": method, "params": params}, "webview": ident(32)})}


def graphql_bodies():
    """The factory's capture as GRAPHQL_RESPONSES response bodies, one document
    per line: consecutive entries of the capture share a body."""
    capture = graphql_factory.make_capture(TARGET_BODY_BYTES // BYTES_PER_STORY, seed=7)
    dump = ((lambda d: json.dumps(d)) if ESCAPED
            else (lambda d: json.dumps(d, ensure_ascii=False, separators=(",", ":"))))
    share = len(capture) / GRAPHQL_RESPONSES
    groups = [capture[round(i * share):round((i + 1) * share)] for i in range(GRAPHQL_RESPONSES)]
    return ["\n".join(dump(d) for entry in group for d in entry["responses"]) for group in groups]


def build_log():
    bodies_in_order = graphql_bodies()
    assert len(bodies_in_order) < REQUESTS
    graphql_at = set(rng.sample(range(REQUESTS), len(bodies_in_order)))
    next_body = iter(bodies_in_order)
    log, bodies = [], {}
    t = 1718000000
    for i in range(REQUESTS):
        request_id = f"{ident(5)}.{i}"
        graphql = i in graphql_at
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
            bodies[request_id] = {"base64Encoded": False, "body": next(next_body) + "\n"}
    lines = [line for text in bodies_in_order for line in text.split("\n")]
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

    # The messages the capture must decode: the GraphQL responses received.
    graphql_messages = [m for m in messages if "Network.responseReceived" in m and "/api/graphql/" in m]
    assert len(graphql_messages) == len(bodies)

    def decode_all():
        return [loads(m) for m in graphql_messages], [loads(line) for line in lines]

    t_capture, t_lines, t_all = best_of(capture, decode_lines, decode_all)
    print(f"log entries: {len(log)}, GraphQL responses: {len(bodies)}, body lines: {len(lines)}")
    print(f"body text: {body_bytes / 1e6:.1f} MB ({'escaped' if ESCAPED else 'raw UTF-8'}), "
          f"log message text: {message_bytes / 1e6:.1f} MB")
    print(f"capture_graphql_responses:             {t_capture * 1e3:8.1f} ms")
    ratio = t_capture / t_lines
    print(f"json.loads of the body lines:          {t_lines * 1e3:8.1f} ms   ratio {ratio:.3f} "
          f"(target <= {TARGET_RATIO}) {'ok' if ratio <= TARGET_RATIO else 'OVER'}")
    print(f"json.loads of lines and their messages:{t_all * 1e3:8.1f} ms   ratio {t_capture / t_all:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
