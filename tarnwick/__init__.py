"""Tarnwick: the recent posts of one Facebook page or profile, read from the site's own GraphQL responses."""

__version__ = "0.1.0"
