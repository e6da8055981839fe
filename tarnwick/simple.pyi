# Type information for the extension module tarnwick.simple.
from typing import Any

from .gleanwork import FacebookScraper as FacebookScraper

def scrape_facebook_posts(
    email: str, password: str, page_url: str, num_posts: int, output_filename: str
) -> list[dict[str, Any]]: ...
