"""Runs the tarnwick command with its pauses shortened, for the tests.

    python tests/fast_command.py scrape https://www.facebook.com/somepage ...

The `time` name of tarnwick.gleanwork and tarnwick.harvest is replaced by a
copy of the time module whose sleep waits TARNWICK_SLEEP_SCALE (default 0.02)
times as long, so the scroll rounds, the typing and the page waits run as
written, only faster. The rest before each click on a comment control, which
the browser's pointer action waits out rather than time.sleep, is drawn from
tarnwick.harvest's `random` and shortened the same way; the rest before the
click on the sign-in button is shortened in tarnwick.gleanwork's pointer
actions. Everything else is the installed command.
"""
import importlib.abc
import importlib.machinery
import os
import random
import sys
import time
import types

import tarnwick.harvest

SCALE = float(os.environ.get("TARNWICK_SLEEP_SCALE", "0.02"))


def _shortened_sleep(seconds):
    time.sleep(seconds * SCALE)


fast_time = types.ModuleType("time", time.__doc__)
fast_time.__dict__.update({k: v for k, v in vars(time).items() if not k.startswith("__")})
fast_time.sleep = _shortened_sleep

fast_random = types.ModuleType("random", random.__doc__)
fast_random.__dict__.update({k: v for k, v in vars(random).items() if not k.startswith("__")})
fast_random.uniform = lambda a, b: random.uniform(a, b) * SCALE

tarnwick.harvest.time = fast_time
tarnwick.harvest.random = fast_random


class _ShortenGleanwork(importlib.abc.MetaPathFinder):
    """Gives tarnwick.gleanwork the shortened time as it is imported: the
    command imports it (and Selenium with it) only once a browser is needed,
    and a run that fails before that should cost what the installed one does."""

    def find_spec(self, name, path, target=None):
        if name != "tarnwick.gleanwork":
            return None
        sys.meta_path.remove(self)
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        run = spec.loader.exec_module

        def exec_module(module):
            run(module)
            _shorten_gleanwork(module)

        spec.loader.exec_module = exec_module
        return spec


def _shorten_gleanwork(module):
    """The module's `time` and the rest of its click on the sign-in button,
    which the browser waits out inside the pointer action."""
    module.time = fast_time

    class ActionChains(module.ActionChains):
        def pause(self, seconds):
            return super().pause(seconds * SCALE)

    module.ActionChains = ActionChains


if "tarnwick.gleanwork" in sys.modules:
    _shorten_gleanwork(sys.modules["tarnwick.gleanwork"])
else:
    sys.meta_path.insert(0, _ShortenGleanwork())

if __name__ == "__main__":
    sys.exit(tarnwick.harvest.main(sys.argv[1:]))
