"""A throw-away PostgreSQL server for the store's tests and benchmark.

    with PostgresServer() as server:
        target = server.new_database()   # postgresql://tarnwick:...@/db_1?host=...

initdb makes a cluster in a new temporary folder (or it is copied from
`template`, a folder the test workers of one run share: the first server
there makes it); the server listens only on
a Unix socket in that folder (no TCP port), wants a password (scram) for
every connection, and is stopped and its folder removed at the end. PostgreSQL
refuses to run as root, so under root the cluster belongs to the system's
`postgres` user and the server runs as that user.
"""
import fcntl
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

def _binaries() -> Path:
    """Debian's newest PostgreSQL server binaries (TARNWICK_PG_BIN: another folder)."""
    if "TARNWICK_PG_BIN" in os.environ:
        return Path(os.environ["TARNWICK_PG_BIN"])
    found = sorted(Path("/usr/lib/postgresql").glob("*/bin/initdb"), key=lambda p: int(p.parent.parent.name)
                   if p.parent.parent.name.isdigit() else 0)
    return found[-1].parent if found else Path("/usr/lib/postgresql/15/bin")


BIN = _binaries()
USER, PASSWORD = "tarnwick", "s3cret-Pa55"


# The server's own programs run without what the sanitizer run preloads into
# every process it starts: the sanitizer runtimes hang initdb's children.
_SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def _server_environment() -> dict:
    return {k: v for k, v in os.environ.items() if k not in _SANITIZER_VARIABLES}


def _system_user():
    try:
        return pwd.getpwnam("postgres")
    except KeyError:
        return None


class PostgresServer:
    def __init__(self, template: Path | None = None):
        self.folder = Path(tempfile.mkdtemp(prefix="tarnwick-pg-"))
        self.data = self.folder / "data"
        self.socket = self.folder  # the socket's folder
        self._as = {"env": _server_environment()}
        if os.geteuid() == 0:
            owner = _system_user()
            os.chown(self.folder, owner.pw_uid, owner.pw_gid)
            self._as.update(user=owner.pw_uid, group=owner.pw_gid, extra_groups=[])
        self._count = 0
        self._make_cluster(template)
        self.process = subprocess.Popen(
            [BIN / "postgres", "-D", self.data, "-k", self.socket, "-c", "listen_addresses=",
             "-c", "fsync=off", "-c", "full_page_writes=off", "-c", "synchronous_commit=off",
             "-c", "max_connections=60", "-c", "shared_buffers=16MB"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **self._as)
        deadline = time.monotonic() + 30
        while not self._ready():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the throw-away PostgreSQL server did not start")
            time.sleep(0.05)

    def _make_cluster(self, template):
        if template is None:
            self._initdb()
            return
        # initdb takes seconds; a copy of a cluster made by it, a fraction of one.
        with open(template.with_name(template.name + ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not template.exists():
                self._initdb()
                whole = template.with_name(template.name + ".copying")
                self._copy(self.data, whole)
                whole.rename(template)  # never a half-copied cluster under the shared name
                return
        self._copy(template, self.data)

    def _copy(self, source, target):
        # cp -a: owner and modes as they are (the server wants its folder private).
        subprocess.run(["cp", "-a", str(source), str(target)], check=True, env=self._as["env"])

    def _initdb(self):
        password_file = self.folder / "password"
        password_file.write_text(PASSWORD + "\n")
        if "user" in self._as:
            os.chown(password_file, self._as["user"], self._as["group"])
        self._run([BIN / "initdb", "-D", self.data, "-U", USER, f"--pwfile={password_file}",
                   "--auth=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"])
        password_file.unlink()

    def _run(self, argv):
        subprocess.run([str(a) for a in argv], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300, **self._as)

    def _ready(self) -> bool:
        done = subprocess.run([str(BIN / "pg_isready"), "-q", "-h", str(self.socket), "-d", "postgres",
                               "-U", USER], stdin=subprocess.DEVNULL, capture_output=True,
                              env=self._as["env"])
        return done.returncode == 0

    def address(self, database="postgres", password=PASSWORD) -> str:
        """The connection address of a database, over the socket."""
        return f"postgresql://{USER}:{password}@/{database}?host={self.socket}"

    def sql(self, statement: str, database="postgres"):
        import psycopg
        with psycopg.connect(self.address(database), autocommit=True) as connection:
            cursor = connection.execute(statement)
            return cursor.fetchall() if cursor.description else None

    def new_database(self) -> str:
        """The address of a new, empty database."""
        self._count += 1
        name = f"store_{os.getpid()}_{self._count}"
        self.sql(f'CREATE DATABASE "{name}"')
        return self.address(name)

    def stop(self):
        process = getattr(self, "process", None)
        if process is not None and process.poll() is None:
            process.send_signal(signal.SIGINT)  # fast shutdown: clients are cut off
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
