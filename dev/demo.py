"""A whole scrape against the local test site, without an account.

Starts the test site (tests/local_site.py) on 127.0.0.1 with a throw-away
certificate, lets the scraper's Chromium reach it as the real host, and runs
tarnwick.simple.scrape_facebook_posts exactly as a user would. The posts are
written to demo_posts.json in the current folder.

    python -P dev/demo.py [--posts N] [--quick]
"""
import argparse
import json
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import local_site  # noqa: E402
import tarnwick.gleanwork as gleanwork  # noqa: E402
from tarnwick.simple import scrape_facebook_posts  # noqa: E402


class QuickTime:
    """The scraper's `time` with every pause a tenth as long."""

    def sleep(self, seconds):
        time.sleep(seconds / 10)

    def __getattr__(self, name):
        return getattr(time, name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--posts", type=int, default=5, help="how many of the newest posts to keep")
    parser.add_argument("--quick", action="store_true", help="pauses a tenth as long as written")
    options = parser.parse_args()
    os.environ.setdefault("SE_OFFLINE", "true")

    with tempfile.TemporaryDirectory() as folder:
        running = local_site.RunningSite(local_site.make_certificate(Path(folder)))
        try:
            running.site.stories = local_site.make_stories(3 * options.posts + 9)
            gleanwork.webdriver = local_site.LocalWebdriver(running.site)
            if options.quick:
                gleanwork.time = QuickTime()
            print(f"test site on 127.0.0.1:{running.site.port}, reached as https://www.facebook.com/")
            posts = scrape_facebook_posts("demo@example.com", "demo-password",
                                          "https://www.facebook.com/demopage", options.posts, "demo_posts.json")
        finally:
            running.stop()

    print(f"{len(posts)} posts, newest first, written to {Path('demo_posts.json').resolve()}:")
    for post in posts:
        text = (post["content"] or "").replace("\n", " ")
        print(f"  {post['created_time']}  {post['post_type']:5}  {post['likes']!s:>6} likes  {text[:60]}")
    print("first record:")
    print(json.dumps(posts[0] if posts else None, indent=2, ensure_ascii=False))


if __name__ == "__main__":
    main()
