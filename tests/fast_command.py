"""Runs the tarnwick command with its pauses shortened, for the tests.

    python tests/fast_command.py scrape https://www.facebook.com/somepage ...

The `time` name of tarnwick.gleanwork and tarnwick.harvest is replaced by a
copy of the time module whose sleep waits TARNWICK_SLEEP_SCALE (default 0.02)
times as long, so the scroll rounds, the typing and the page waits run as
written, only faster. Everything else is the installed command.
"""
import os
import sys
import time
import types

import tarnwick.gleanwork
import tarnwick.harvest

SCALE = float(os.environ.get("TARNWICK_SLEEP_SCALE", "0.02"))


def _shortened_sleep(seconds):
    time.sleep(seconds * SCALE)


fast_time = types.ModuleType("time", time.__doc__)
fast_time.__dict__.update({k: v for k, v in vars(time).items() if not k.startswith("__")})
fast_time.sleep = _shortened_sleep

tarnwick.gleanwork.time = fast_time
tarnwick.harvest.time = fast_time

if __name__ == "__main__":
    sys.exit(tarnwick.harvest.main(sys.argv[1:]))
