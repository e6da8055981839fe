# Type information for the extension module tarnwick.harvest.
import datetime
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, Literal, Self, final, overload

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
    light: bool = False,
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
    light: bool = False,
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
    chrome_args: Iterable[str] | None = None,
    proxy: str | None = None,
    remote: str | None = None,
    *,
    light: bool = False,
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

_Comment = dict[str, Any]
# One row of a post's time series: post_id, seen_at, likes, comments, shares, reactions.
_Figures = dict[str, Any]

@final
class Store:
    """A store of harvests, opened by open_store()."""

    @property
    def target(self) -> str: ...
    @property
    def backend(self) -> Literal["sqlite", "postgresql"]: ...
    @property
    def schema_version(self) -> int: ...
    def start_run(self, pages: Iterable[str], options: Mapping[str, Any] | None = None) -> int: ...
    def add_reading(
        self, run: int, page_url: str, posts: Iterable[_Record] = ..., comments: Iterable[_Comment] | None = None
    ) -> int: ...
    def end_run(self, run: int, status: int) -> None: ...
    def known_ids(self, page_url: str, /) -> set[str]: ...
    def posts(self, *, page: str | None = None, since: _Bound | None = None, until: _Bound | None = None) -> list[_Record]: ...
    def figures(
        self, *, page: str | None = None, since: _Bound | None = None, until: _Bound | None = None
    ) -> list[_Figures]: ...
    def comments(
        self, *, page: str | None = None, since: _Bound | None = None, until: _Bound | None = None
    ) -> list[_Comment]: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, *exc: object) -> None: ...

def open_store(target: str, *, create: bool = True) -> Store: ...
def export(
    target: str,
    output: str = "-",
    *,
    format: _Format = "json",
    page: str | None = None,
    since: _Bound | None = None,
    until: _Bound | None = None,
    figures: bool = False,
    comments: bool = False,
) -> int: ...
