"""Pieces of story nodes for the reader tests, and the helpers they share."""

import pytest

from extract_reference import ReferenceScraper


# What `_extract_number` returns for a count sent in one of its shapes.
count_rule = ReferenceScraper()._extract_number


@pytest.fixture
def reader(gw):
    """A scraper whose `_extract_number` works.

    Builds that do not carry the count normaliser yet get it from a subclass
    that follows the same rule."""
    scraper = gw.FacebookScraper("reader@example.com", "not-a-real-password")
    try:
        scraper._extract_number({"count": 1})
    except NotImplementedError:

        class Counting(gw.FacebookScraper):
            def _extract_number(self, value):
                return count_rule(value)

        scraper = Counting("reader@example.com", "not-a-real-password")
    return scraper


MISSING = object()


def element(media=MISSING, url=MISSING):
    """One attachment element: "styles" → "attachment" → "media" (and "url")."""
    attachment = {}
    if url is not MISSING:
        attachment["url"] = url
    if media is not MISSING:
        attachment["media"] = media
    return {"styles": {"attachment": attachment}}


def video(**keys):
    return {"__typename": "Video", **keys}


def photo(**keys):
    return {"__typename": "Photo", **keys}


def ordered(value):
    """value with every mapping turned into its list of pairs, so that equality
    also checks key order."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


class Clash:
    """A key that hashes like `text` and refuses to be compared."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        raise ValueError("not comparable")


class Interrupting(dict):
    """A mapping whose get is interrupted from the keyboard."""

    def get(self, key, default=None):
        raise KeyboardInterrupt


class Failing(dict):
    """A mapping whose get fails."""

    def get(self, key, default=None):
        raise RuntimeError("get failed")


class Claiming:
    """Not a dict by type, but an instance of dict to isinstance: it claims the
    class through __class__ and reads like the mapping it wraps."""

    __class__ = dict

    def __init__(self, mapping=None, **keys):
        self.mapping = dict(mapping or {}, **keys)

    def get(self, *args):
        return self.mapping.get(*args)

    def __contains__(self, key):
        return key in self.mapping

    def __getitem__(self, key):
        return self.mapping[key]

    def items(self):
        return self.mapping.items()

    def values(self):
        return self.mapping.values()

    def __iter__(self):
        return iter(self.mapping)

    def __len__(self):
        return len(self.mapping)
