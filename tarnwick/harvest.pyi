# Type information for the extension module tarnwick.harvest.
import datetime
from collections.abc import Callable, Iterable, Sequence
from typing import Any, Literal, overload

_Record = dict[str, Any]
# progress(step, found, wanted, scrolls): wanted is 0 when every post is wanted.
_Progress = Callable[[str, int, int, int], object]
_StopReason = Literal["target reached", "timeline ended", "scroll limit", "date window passed", "already known"]
# An ISO date or date-time ("2024-06-01", "2024-06-01T12:00:00+02:00"); UTC unless a zone is given.
_Bound = str | datetime.date | datetime.datetime
_Format = Literal["json", "ndjson", "csv"]
# How many comments, or replies of each comment: a number of 0 or more, or every one.
_Limit = int | Literal["all"]
_CommentStop = Literal["limit reached", "no control left", "two clicks brought nothing new", "200 clicks"]

class HarvestError(Exception): ...
class NotSignedIn(HarvestError): ...

def main(argv: Sequence[str] | None = None) -> int: ...
# With comments asked for (a number other than 0, or "all"), their records come third.
@overload
def scrape_page(  # type: ignore[overload-overlap]  # comments=0 is the first form, any other the second
    page_url: str,
    *,
    posts: int = 10,
    max_scrolls: int = 300,
    since: _Bound | None = None,
    until: _Bound | None = None,
    known: Iterable[_Record] | None = None,
    session: str | None = None,
    chrome_args: Iterable[str] | None = None,
    proxy: str | None = None,
    email: str | None = None,
    password: str | None = None,
    progress: _Progress | None = None,
    remote: str | None = None,
    comments: Literal[0] = 0,
    replies: _Limit = 0,
) -> tuple[list[_Record], _StopReason]: ...
@overload
def scrape_page(
    page_url: str,
    *,
    posts: int = 10,
    max_scrolls: int = 300,
    since: _Bound | None = None,
    until: _Bound | None = None,
    known: Iterable[_Record] | None = None,
    session: str | None = None,
    chrome_args: Iterable[str] | None = None,
    proxy: str | None = None,
    email: str | None = None,
    password: str | None = None,
    progress: _Progress | None = None,
    remote: str | None = None,
    comments: _Limit,
    replies: _Limit = 0,
) -> tuple[list[_Record], _StopReason, list[_Record]]: ...
def harvest_page(
    driver: Any,
    page_url: str,
    *,
    posts: int = 10,
    max_scrolls: int = 300,
    since: _Bound | None = None,
    until: _Bound | None = None,
    known: Iterable[_Record] | None = None,
    session: str | None = None,
    email: str | None = None,
    password: str | None = None,
    progress: _Progress | None = None,
) -> tuple[list[_Record], _StopReason]: ...
def scrape_comments(
    driver: Any,
    post_url: str,
    *,
    post_id: str | None = None,
    comments: _Limit = "all",
    replies: _Limit = 0,
) -> tuple[list[_Record], _CommentStop]: ...
def read_comments(
    documents: Any, post_id: str | None = None, *, comments: _Limit = "all", replies: _Limit = "all"
) -> list[_Record]: ...
def build_driver(
    chrome_args: Iterable[str] | None = None, proxy: str | None = None, remote: str | None = None
) -> Any: ...
def login(
    *,
    session: str | None = None,
    chrome_args: Iterable[str] | None = None,
    proxy: str | None = None,
    email: str | None = None,
    password: str | None = None,
    progress: _Progress | None = None,
    remote: str | None = None,
) -> str: ...
def status(
    *,
    session: str | None = None,
    chrome_args: Iterable[str] | None = None,
    proxy: str | None = None,
    progress: _Progress | None = None,
    remote: str | None = None,
) -> bool: ...
def default_session_path() -> str: ...
def load_session(path: str, /) -> list[dict[str, Any]]: ...
def save_session(path: str, cookies: list[dict[str, Any]], /) -> None: ...
def apply_session(driver: Any, path: str, /) -> bool: ...
def encode_records(records: Sequence[_Record], format: _Format = "json") -> bytes: ...
def write_records(records: Sequence[_Record], output: str, format: _Format = "json") -> None: ...
