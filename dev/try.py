"""The tarnwick command against the local test site, without an account.

Starts the test site (tests/local_site.py) on 127.0.0.1 with a throw-away
certificate and an account of its own, then prints the exact command lines
that sign in, check the session and scrape a page there: the --chrome-arg
flags let the command's Chromium reach the site as the real host, and the
session goes to a folder of its own, never to your real one. Runs until
Ctrl-C.

    python -P dev/try.py [--posts N]
"""
import argparse
import shlex
import signal
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import local_site  # noqa: E402

EMAIL, PASSWORD = "try@example.com", "try-password"
PAGE = "https://www.facebook.com/trypage"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--posts", type=int, default=20, help="how many posts the printed scrape asks for")
    options = parser.parse_args()

    tarnwick = str(Path(sys.executable).with_name("tarnwick"))
    # Ctrl-C (even where the caller ignored it) or a kill end the site, and its folder goes.
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.default_int_handler)
    with tempfile.TemporaryDirectory(prefix="tarnwick-try-") as folder:
        running = local_site.RunningSite(local_site.make_certificate(Path(folder)))
        site = running.site
        try:
            site.like_the_real_site(n=max(60, 3 * options.posts))
            site.email, site.password = EMAIL, PASSWORD
            common = ["--session", str(Path(folder) / "session.json")]
            common += [f"--chrome-arg={flag}" for flag in site.chrome_flags()]
            lines = [
                shlex.join([tarnwick, "login", *common]),
                shlex.join([tarnwick, "status", *common]),
                shlex.join([tarnwick, "scrape", PAGE, "--posts", str(options.posts),
                            "--output", "try_posts.json", *common]),
            ]
            print(f"The test site runs on 127.0.0.1:{site.port} and answers as https://www.facebook.com/;")
            print("the real site is never contacted. Its one account signs in with these credentials.")
            print("In another terminal, in the folder that should get try_posts.json:")
            print()
            print("  " + shlex.join(["export", f"TARNWICK_EMAIL={EMAIL}", f"TARNWICK_PASSWORD={PASSWORD}"]))
            for line in lines:
                print("  " + line)
            print()
            print("Ctrl-C here stops the site.", flush=True)
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass
        finally:
            running.stop()


if __name__ == "__main__":
    main()
