"""The store client against a real PostgreSQL server, through the chronolink stand-in over a
real driver (tests/standins/postgres).

The session starts its own server: initdb into a temporary folder (owned by an unprivileged
user when the tests run as root, since the server refuses to run as root), listening on
127.0.0.1 at a free port, with password authentication (scram) for a test role; it is stopped
at the end. Without a server program the tests are skipped, except in CI (CI=true), where
they fail instead.
"""

import importlib
import logging
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

STANDIN = Path(__file__).parent / "standins" / "postgres"
LOGGER = "kx4.loopguard"

# The test role's password and a wrong one: a blank, a slash, a backslash, a quote, a percent
# sign and a non-ASCII letter, so that every encoded and escaped form differs from the plain.
PASSWORD = "Grün 7/q\\'%x"
WRONG_PASSWORD = "Grün 7/q\\'%y"
USER = "collector"
DBNAME = "history"
ADMIN = "lg_admin"
# Who runs the server when the tests run as root.
SERVER_USER = "nobody"


def unavailable(reason):
    if os.environ.get("CI") == "true":
        pytest.fail(f"PostgreSQL test server unavailable in CI: {reason}", pytrace=False)
    pytest.skip(f"PostgreSQL test server unavailable: {reason}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_bindir():
    """The folder of initdb and pg_ctl: Debian keeps them per version, off the search path."""
    found = [p.parent for p in Path("/usr/lib/postgresql").glob("*/bin/initdb")]
    found.sort(key=lambda d: int(d.parent.name) if d.parent.name.isdigit() else -1)
    if found:
        return found[-1]
    initdb = shutil.which("initdb")
    return Path(initdb).parent if initdb else None


class ServerError(Exception):
    pass


class Server:
    """One PostgreSQL server in a temporary folder, for this test session only."""

    def __init__(self, bindir):
        self.bindir = bindir
        as_root = os.geteuid() == 0
        self.runas = ["runuser", "-u", SERVER_USER, "--"] if as_root else []
        # /tmp when root: a folder that the server's user can reach.
        self.root = Path(tempfile.mkdtemp(prefix="loopguard-pg-", dir="/tmp" if as_root else None))
        if as_root:
            account = pwd.getpwnam(SERVER_USER)
            self.owner = (account.pw_uid, account.pw_gid)
            os.chown(self.root, *self.owner)
        else:
            self.owner = None
        self.data = self.root / "data"
        self.log = self.root / "server.log"
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
        self.admin_password = secrets.token_urlsafe(18)
        self.port = None
        self.running = False

    def run(self, program, *args):
        cmd = [*self.runas, str(self.bindir / program), *args]
        r = subprocess.run(
            cmd, cwd=self.root, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
            text=True, timeout=120,
        )
        if r.returncode != 0:
            log = self.log.read_text(errors="replace")[-2000:] if self.log.exists() else ""
            raise ServerError(f"{program} failed ({r.returncode}): {r.stderr.strip()}\n{log}")

    def write(self, path, text, mode=0o600):
        path.write_text(text, encoding="utf-8")
        path.chmod(mode)
        if self.owner:
            os.chown(path, *self.owner)

    def create(self):
        pwfile = self.root / "admin.pw"
        self.write(pwfile, self.admin_password + "\n")
        try:
            self.run(
                "initdb", "-D", str(self.data), "-U", ADMIN, f"--pwfile={pwfile}",
                "--auth=scram-sha-256", "-E", "UTF8", "--no-locale", "--no-sync",
            )
        finally:
            pwfile.unlink()
        with open(self.data / "postgresql.conf", "a", encoding="utf-8") as f:
            f.write("include_if_exists = 'session.conf'\n")

    def start(self, port=None):
        """Starts the server, at the given port or at a free one (retried if it was taken)."""
        for attempt in range(3):
            self.port = port or free_port()
            self.write(
                self.data / "session.conf",
                f"listen_addresses = '127.0.0.1'\nport = {self.port}\n"
                f"unix_socket_directories = '{self.root}'\nfsync = off\n",
            )
            try:
                self.run("pg_ctl", "-D", str(self.data), "-l", str(self.log), "-w", "-t", "60", "start")
                self.running = True
                return
            except ServerError:
                if attempt == 2 or port:
                    raise

    def stop(self, mode="fast"):
        self.run("pg_ctl", "-D", str(self.data), "-m", mode, "-w", "-t", "60", "stop")
        self.running = False

    def add_role_and_database(self):
        import psycopg
        from psycopg import sql

        with psycopg.connect(
            host="127.0.0.1", port=self.port, user=ADMIN, password=self.admin_password,
            dbname="postgres", autocommit=True, connect_timeout=10,
        ) as c:
            c.execute(
                sql.SQL("CREATE ROLE {} LOGIN PASSWORD {}").format(
                    sql.Identifier(USER), sql.Literal(PASSWORD)
                )
            )
            c.execute(sql.SQL("CREATE DATABASE {} OWNER {}").format(sql.Identifier(DBNAME), sql.Identifier(USER)))

    def remove(self):
        if self.running:
            try:
                self.stop()
            except (ServerError, subprocess.TimeoutExpired):
                self.stop("immediate")
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture(scope="session")
def server():
    try:
        import psycopg  # noqa: F401
    except ImportError:
        unavailable("the driver psycopg is not installed (tools/requirements-dev.txt)")
    bindir = server_bindir()
    if bindir is None or not (bindir / "pg_ctl").exists():
        unavailable("initdb and pg_ctl not found (Debian package postgresql; tools/setup.sh installs it as root)")
    if os.geteuid() == 0 and not shutil.which("runuser"):
        unavailable("running as root, and runuser is missing to start the server as another user")
    s = Server(bindir)
    try:
        s.create()
        s.start()
        s.add_role_and_database()
    except Exception as e:
        s.remove()
        unavailable(f"{type(e).__name__}: {e}")
    yield s
    s.remove()


@pytest.fixture(scope="module")
def sc():
    """store_client with the chronolink over the real driver: that package replaces the
    in-memory one in sys.modules and in the module's six bound names, for this module only."""
    with pytest.MonkeyPatch.context() as mp:
        for name in [n for n in sys.modules if n == "chronolink" or n.startswith("chronolink.")]:
            mp.delitem(sys.modules, name)
        mp.syspath_prepend(str(STANDIN))
        try:
            conn = importlib.import_module("chronolink.conn")
            tag = importlib.import_module("chronolink.tag")
        except ImportError as e:
            unavailable(f"the chronolink stand-in over psycopg does not import: {e}")
        assert Path(conn.__file__).is_relative_to(STANDIN)
        import loopguard.store_client as module

        for name, lib in [
            ("list_tsdb_database", conn), ("get_conn", conn), ("TagInfo", tag), ("get_tag", tag),
            ("insert_new_tag", tag), ("update_tag_fields", tag),
        ]:
            mp.setattr(module, name, getattr(lib, name))
        yield module
        for name in [n for n in sys.modules if n == "chronolink" or n.startswith("chronolink.")]:
            del sys.modules[name]


@pytest.fixture
def logs(caplog, password_forms):
    """Every log record of the test, of any logger (the driver's too); afterwards none may show
    either password in any form."""
    caplog.set_level(logging.DEBUG)
    yield caplog
    forms = password_forms(PASSWORD) | password_forms(WRONG_PASSWORD)
    for r in caplog.records:
        for form in forms:
            assert form not in r.getMessage(), (form, r.getMessage())
            assert form not in repr(r.args)


def lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def client(sc, tmp_path, *, host="127.0.0.1", port, user=USER, password=PASSWORD, dbname=DBNAME):
    (tmp_path / "config.ini").write_text(
        f"[TSDBConnection]\nhost = {host}\nport = {port}\nuser = {user}\n"
        f"password = {password.replace('%', '%%')}\ndbname = {dbname}\nautocommit = yes\n",
        encoding="utf-8",
    )
    c = sc.TSDBclient(tmp_path)
    assert c.load_config() is True and c.tsdb_cfg["password"] == password
    return c


def connected(sc, tmp_path, server):
    c = client(sc, tmp_path, port=server.port)
    assert c.connect_tsdb() is True
    return c


# --------------------------------------------------------------------------------------------


def test_connect_and_close(sc, server, tmp_path, logs):
    c = connected(sc, tmp_path, server)
    conn = c.tsdb_conn
    assert conn and conn.raw.autocommit is True
    assert conn.execute("SELECT current_user, current_database()").fetchone() == (USER, DBNAME)
    assert c.close() is None and c.tsdb_conn is None and conn.raw.closed
    assert lines(logs) == [
        ("INFO", f"Test Connect to TSDB database: 127.0.0.1:{server.port}/{DBNAME} Successful."),
        ("INFO", "TSDB connection closed."),
    ]
    # After close it connects again with the settings already read.
    assert c.connect_tsdb() is True and c.tsdb_conn and c.tsdb_conn is not conn
    c.close()


@pytest.mark.parametrize(
    "settings, fragment",
    [
        (dict(password=WRONG_PASSWORD), f'FATAL:  password authentication failed for user "{USER}"'),
        (dict(user="intruder"), 'FATAL:  password authentication failed for user "intruder"'),
        (dict(dbname="nosuchdb"), 'FATAL:  database "nosuchdb" does not exist'),
        (dict(port="refused"), "Connection refused"),
    ],
    ids=["wrong-password", "unknown-user", "unknown-database", "refused-port"],
)
def test_connect_failures_log_the_driver_text(sc, server, tmp_path, logs, settings, fragment):
    import psycopg

    settings = dict(settings)
    port = settings.pop("port", server.port)
    if port == "refused":
        port = free_port()  # nothing listens there
    c = client(sc, tmp_path, port=port, **settings)
    c.tsdb_conn = "held before"
    assert c.connect_tsdb() is False and c.tsdb_conn is None
    # The driver's own text, unchanged: none of it is a form of the password.
    with pytest.raises(psycopg.OperationalError) as driver:
        sc.get_conn(**c.tsdb_cfg)
    assert fragment in str(driver.value)
    assert lines(logs) == [("ERROR", f"Failed to connect to TSDB: {driver.value}")]


@pytest.fixture
def silent_listener():
    """A port that accepts connections and never says a word."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.2)
    held, stop = [], threading.Event()

    def accept():
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except TimeoutError:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield listener.getsockname()[1], held
    stop.set()
    thread.join()
    for s in held:
        s.close()
    listener.close()


def test_listener_that_never_answers(sc, tmp_path, logs, silent_listener):
    port, held = silent_listener
    timeout = sys.modules["chronolink.conn"].CONNECT_TIMEOUT
    c = client(sc, tmp_path, port=port)
    start = time.monotonic()
    assert c.connect_tsdb() is False
    elapsed = time.monotonic() - start
    assert held, "the driver never reached the listener"
    assert timeout - 0.5 <= elapsed < timeout + 5
    assert c.tsdb_conn is None
    assert lines(logs) == [("ERROR", "Failed to connect to TSDB: connection timeout expired")]


@pytest.mark.parametrize("used", [False, True], ids=["idle", "used-after-stop"])
def test_server_stopped_after_connecting(sc, server, tmp_path, logs, used):
    import psycopg

    c = connected(sc, tmp_path, server)
    conn = c.tsdb_conn
    logs.clear()
    server.stop()
    try:
        if used:
            # The host's query meets the stopped server: the driver closes the connection, so
            # it is no longer true, and close leaves it alone.
            with pytest.raises(psycopg.OperationalError, match="terminating connection"):
                conn.execute("SELECT 1")
            assert not conn
            assert c.close() is None and c.tsdb_conn is conn
            assert lines(logs) == []
        else:
            # The driver has not noticed yet: the connection is still true and closes quietly.
            assert conn
            assert c.close() is None and c.tsdb_conn is None and conn.raw.closed
            assert lines(logs) == [("INFO", "TSDB connection closed.")]
    finally:
        server.start(server.port)
    # The restarted server takes a new connection with the same settings.
    assert c.connect_tsdb() is True
    c.close()


def test_tag_functions_of_the_stand_in(sc, server, tmp_path, logs):
    import psycopg

    c = connected(sc, tmp_path, server)
    conn = c.tsdb_conn
    assert {"postgres", DBNAME} <= set(sc.list_tsdb_database(conn))
    tag = sc.TagInfo("FIC101.PV", "m3/h", "feed flow")
    assert sc.get_tag(conn, tag.name) is None
    sc.insert_new_tag(conn, tag)
    assert sc.get_tag(conn, tag.name) == tag
    with pytest.raises(psycopg.errors.UniqueViolation):
        sc.insert_new_tag(conn, tag)
    assert sc.update_tag_fields(conn, tag.name, unit="t/h") == sc.TagInfo("FIC101.PV", "t/h", "feed flow")
    assert sc.get_tag(conn, tag.name).unit == "t/h"
    with pytest.raises(ValueError, match="unknown tag fields: colour"):
        sc.update_tag_fields(conn, tag.name, colour="red")
    with pytest.raises(KeyError):
        sc.update_tag_fields(conn, "missing", unit="")
    c.close()
