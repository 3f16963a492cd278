"""The time-series store client: settings from config.ini, connecting and closing through the
chronolink client library (an in-memory stand-in under tests/standins), and its log lines."""

import inspect
import logging
import os
import subprocess
import sys
import textwrap
from pathlib import Path
from urllib.parse import quote, quote_plus

import pytest

STANDINS = Path(__file__).parent / "standins"
sys.path.insert(0, str(STANDINS))

import chronolink.conn as cc  # noqa: E402

import loopguard.store_client as sc  # noqa: E402

PASSWORD = "Hush-7q!"
LOGGER = "kx4.loopguard"
FALLBACK_CFG = {
    "host": "localhost",
    "port": 5432,
    "user": "postgres",
    "password": "",
    "dbname": "tsdb_default",
    "autocommit": False,
}
GOOD_INI = f"""\
[TSDBConnection]
host = db.plant.local
port = 6543
user = collector
password = {PASSWORD}
dbname = history
autocommit = yes

[DataCollector]
collection_interval = 2.5
batch_size = 50
"""
GOOD_CFG = {
    "host": "db.plant.local",
    "port": 6543,
    "user": "collector",
    "password": PASSWORD,
    "dbname": "history",
    "autocommit": True,
}


@pytest.fixture
def logs(caplog, password_forms):
    """The client's log records; afterwards no record may show the password in any form."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    yield caplog
    for r in caplog.records:
        for form in password_forms(PASSWORD):
            assert form not in r.getMessage()
            assert form not in repr(r.args)


@pytest.fixture
def servers():
    yield cc
    cc.shutdown_all()


def lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def client_with(tmp_path, text=None, raw=None):
    if text is not None:
        (tmp_path / "config.ini").write_text(text, encoding="utf-8")
    if raw is not None:
        (tmp_path / "config.ini").write_bytes(raw)
    return sc.TSDBclient(tmp_path)


def configured(tmp_path, text=GOOD_INI):
    c = client_with(tmp_path, text)
    assert c.load_config() is True
    return c


# --------------------------------------------------------------------------------------------
# Module and class surface


def test_module_names_in_load_order():
    names = [n for n in vars(sc) if not n.startswith("__")]
    assert names == [
        "Path",
        "configparser",
        "logging",
        "list_tsdb_database",
        "get_conn",
        "TagInfo",
        "get_tag",
        "insert_new_tag",
        "update_tag_fields",
        "logger",
        "TSDBclient",
    ]
    assert sc.logger is logging.getLogger(LOGGER)
    assert sc.get_conn is cc.get_conn and sc.Path is Path


def test_class_surface():
    cls = sc.TSDBclient
    assert cls.__bases__ == (object,) and cls.__module__ == "loopguard.store_client"
    assert cls.__qualname__ == "TSDBclient" and cls.__doc__ is None
    assert [n for n in vars(cls) if not n.startswith("__")] == ["load_config", "connect_tsdb", "close"]
    assert str(inspect.signature(cls)) == "(base_dir: 'Path' = None)"
    assert cls.__init__.__doc__ is None
    for name, doc, ret in [
        ("load_config", "加载配置文件", "bool"),
        ("connect_tsdb", "连接TSDB数据库", "bool"),
        ("close", "关闭连接", None),
    ]:
        m = getattr(cls, name)
        assert m.__doc__ == doc and m.__qualname__ == f"TSDBclient.{name}"
        assert m.__annotations__.get("return") == ret


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.load_config(1), "load_config() takes exactly 1 positional argument (2 given)"),
        (lambda c: c.close(now=True), "close() got an unexpected keyword argument 'now'"),
        (
            lambda c: sc.TSDBclient(Path("."), 2),
            "__init__() takes at most 2 positional arguments (3 given)",
        ),
    ],
)
def test_extra_arguments_refused(call, message, tmp_path):
    with pytest.raises(TypeError) as e:
        call(sc.TSDBclient(tmp_path))
    assert str(e.value) == message


def run_python(code, cwd, extra_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(str(p) for p in extra_path))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env, capture_output=True, text=True
    )


def test_load_needs_the_client_library(tmp_path):
    r = run_python("import loopguard.store_client", tmp_path, [])
    assert r.returncode != 0 and "ModuleNotFoundError: No module named 'chronolink'" in r.stderr

    # A library without one of the six names does not load either.
    lib = tmp_path / "lib" / "chronolink"
    lib.mkdir(parents=True)
    (lib / "__init__.py").write_text("")
    (lib / "conn.py").write_text("def get_conn(**kw): pass\ndef list_tsdb_database(c): pass\n")
    (lib / "tag.py").write_text("TagInfo = get_tag = insert_new_tag = object\n")
    r = run_python("import loopguard.store_client", tmp_path, [tmp_path / "lib"])
    assert r.returncode != 0 and "cannot import name 'update_tag_fields'" in r.stderr


# --------------------------------------------------------------------------------------------
# Constructor


def test_default_base_dir_is_above_the_package_folder():
    c = sc.TSDBclient()
    assert c.base_dir == Path(sc.__file__).resolve().parent.parent
    assert c.tsdb_conn is None
    with pytest.raises(AttributeError):
        c.tsdb_cfg


def test_default_base_dir_resolves_a_linked_package(tmp_path):
    # The package reached through a symbolic link: the link is resolved before the steps up.
    real_pkg = Path(sc.__file__).resolve().parent
    (tmp_path / "loopguard").symlink_to(real_pkg, target_is_directory=True)
    r = run_python(
        """
        import loopguard.store_client as sc
        assert sc.__file__.startswith(%r), sc.__file__
        print(sc.TSDBclient().base_dir)
        """
        % str(tmp_path),
        tmp_path,
        [tmp_path, STANDINS],
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(real_pkg.parent)


def test_given_base_dir_is_resolved(tmp_path, monkeypatch):
    (tmp_path / "site").mkdir()
    monkeypatch.chdir(tmp_path)
    c = sc.TSDBclient(base_dir=Path("site/../site"))
    assert c.base_dir == tmp_path.resolve() / "site" and c.base_dir.is_absolute()


def test_given_base_dir_is_not_converted():
    with pytest.raises(AttributeError, match="'str' object has no attribute 'resolve'"):
        sc.TSDBclient("/tmp")

    class Falsy:  # a false object counts as given: only None selects the default
        def __bool__(self):
            return False

        def resolve(self):
            return "resolved"

    assert sc.TSDBclient(Falsy()).base_dir == "resolved"


# --------------------------------------------------------------------------------------------
# load_config


def test_good_file(tmp_path, logs):
    c = configured(tmp_path)
    assert c.tsdb_cfg == GOOD_CFG and list(c.tsdb_cfg) == list(GOOD_CFG)
    assert type(c.collection_interval) is float and c.collection_interval == 2.5
    assert type(c.batch_size) is int and c.batch_size == 50
    assert lines(logs) == []


@pytest.mark.parametrize(
    "text, cfg, interval, batch",
    [
        # Only the section header: every fallback.
        ("[TSDBConnection]\n", FALLBACK_CFG, 1.0, 200),
        # Keys in any case, both separators, comments, a continued value, a doubled percent
        # sign, a default-section key seen in every section, an empty collector section.
        (
            "# plant historian\n[DEFAULT]\nbatch_size = 7\n[TSDBConnection]\nHOST: h1\n"
            "; port stays default\nPassword = a%%b\ndbname = two\n  lines\nAutoCommit = OFF\n"
            "[DataCollector]\n",
            dict(FALLBACK_CFG, host="h1", password="a%b", dbname="two\nlines"),
            1.0,
            7,
        ),
        # Interpolation within the section; exponent form; signed integers.
        (
            "[TSDBConnection]\nbase = plant\ndbname = %(base)s_hist\nport = +15\n"
            "autocommit = 1\n[DataCollector]\ncollection_interval = 5e-1\nbatch_size = -3\n",
            dict(FALLBACK_CFG, dbname="plant_hist", port=15, autocommit=True),
            0.5,
            -3,
        ),
    ],
)
def test_fallbacks_and_parser_rules(tmp_path, logs, text, cfg, interval, batch):
    c = configured(tmp_path, text)
    assert c.tsdb_cfg == cfg and list(c.tsdb_cfg) == list(FALLBACK_CFG)
    assert [type(v) for v in c.tsdb_cfg.values()] == [str, int, str, str, str, bool]
    assert (c.collection_interval, c.batch_size) == (interval, batch)
    assert type(c.collection_interval) is float and type(c.batch_size) is int


@pytest.mark.parametrize(
    "setup, message",
    [
        (lambda d: None, "Configuration file not found: {path}"),
        (lambda d: (d / "config.ini").mkdir(), "Configuration file not found: {path}"),
        (
            lambda d: (d / "config.ini").symlink_to(d / "elsewhere.ini"),
            "Configuration file not found: {path}",
        ),
        (
            lambda d: (d / "config.ini").write_text("[DataCollector]\nbatch_size = 3\n"),
            "Missing [TSDBConnection] section in config file",
        ),
        (
            lambda d: (d / "config.ini").write_text("[tsdbconnection]\nhost = x\n"),
            "Missing [TSDBConnection] section in config file",
        ),
        (lambda d: (d / "config.ini").write_text(""), "Missing [TSDBConnection] section in config file"),
    ],
)
def test_missing_file_or_section(tmp_path, logs, setup, message):
    setup(tmp_path)
    c = sc.TSDBclient(tmp_path)
    assert c.load_config() is False
    assert lines(logs) == [("ERROR", message.format(path=tmp_path / "config.ini"))]
    assert not hasattr(c, "tsdb_cfg") and not hasattr(c, "batch_size")


def link_to_unreadable_file(path):
    # A regular file that no user, root included, can read: the reading process's own memory
    # at address 0 (reading it fails with an I/O error).
    path.unlink()
    path.symlink_to("/proc/self/mem")


@pytest.mark.parametrize(
    "make_unreadable",
    [
        pytest.param(lambda p: p.chmod(0), id="no-permission",
                     marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")),
        pytest.param(link_to_unreadable_file, id="read-fails",
                     marks=pytest.mark.skipif(not os.path.exists("/proc/self/mem"),
                                              reason="no /proc")),
    ],
)
def test_unreadable_file_counts_as_missing_section(tmp_path, logs, make_unreadable):
    c = client_with(tmp_path, GOOD_INI)
    make_unreadable(tmp_path / "config.ini")
    assert (tmp_path / "config.ini").is_file()
    assert c.load_config() is False
    assert lines(logs) == [("ERROR", "Missing [TSDBConnection] section in config file")]


# Failures while reading values: message, then which attributes this call assigned.
@pytest.mark.parametrize(
    "text, detail, assigned",
    [
        # A value that does not convert: the conversion's own text.
        ("[TSDBConnection]\nport = 5432.0\n", "invalid literal for int() with base 10: '5432.0'", set()),
        ("[TSDBConnection]\nAutocommit = maybe\n", "Not a boolean: maybe", set()),
        (
            "[TSDBConnection]\n[DataCollector]\ncollection_interval = fast\n",
            "could not convert string to float: 'fast'",
            {"tsdb_cfg"},
        ),
        (
            "[TSDBConnection]\n[DataCollector]\nbatch_size = 1.5\n",
            "invalid literal for int() with base 10: '1.5'",
            {"tsdb_cfg", "collection_interval"},
        ),
        # Interpolation makes the password the value that fails to convert: it is masked.
        (
            f"[TSDBConnection]\npassword = {PASSWORD}\nport = %(password)s\n",
            "invalid literal for int() with base 10: '******'",
            set(),
        ),
        # The parser's own errors: only their kind, never the line or the value.
        (f"[TSDBConnection]\npassword = %{PASSWORD}\n", "InterpolationSyntaxError", set()),
        (f"[TSDBConnection]\npassword = %(nokey)s{PASSWORD}\n", "InterpolationMissingOptionError", set()),
        ("[TSDBConnection]\n[TSDBConnection]\n", "DuplicateSectionError", set()),
        (f"[TSDBConnection]\npassword = {PASSWORD}\nPASSWORD = x\n", "DuplicateOptionError", set()),
        (f"password = {PASSWORD}\n[TSDBConnection]\n", "MissingSectionHeaderError", set()),
        (f"[TSDBConnection]\n{PASSWORD}\n", "ParsingError", set()),
    ],
)
def test_read_failures(tmp_path, logs, text, detail, assigned):
    c = configured(tmp_path, GOOD_INI)  # a first good read, to see what a failing one replaces
    (tmp_path / "config.ini").write_text(text, encoding="utf-8")
    assert c.load_config() is False
    assert lines(logs) == [("ERROR", "Error loading config: " + detail)]
    assert (c.tsdb_cfg == GOOD_CFG) == ("tsdb_cfg" not in assigned)
    assert (c.collection_interval == 2.5) == ("collection_interval" not in assigned)
    assert c.batch_size == 50


# A value that does not convert, read before or after the password's line, on an instance that
# has read no config yet and on one that read another password before: the conversion's own
# text, with the password (and user name) this config holds masked wherever it stands in the
# value, interpolation having put it there or not.
INT_TEXT = "invalid literal for int() with base 10: "


@pytest.mark.parametrize(
    "text, detail",
    [
        ("[TSDBConnection]\nport = 54.3\n", INT_TEXT + "'54.3'"),
        (f"[TSDBConnection]\nport = %(password)s\npassword = {PASSWORD}\n", INT_TEXT + "'******'"),
        (f"[TSDBConnection]\npassword = {PASSWORD}\nport = %(password)s\n", INT_TEXT + "'******'"),
        # Values built from it, the password's line after and before.
        (f"[TSDBConnection]\nport = 54%(password)s.3\npassword = {PASSWORD}\n", INT_TEXT + "'54******.3'"),
        (
            f"[TSDBConnection]\npassword = {PASSWORD}\nPort = %(password)s%(PASSWORD)s\n",
            INT_TEXT + "'************'",
        ),
        # Through another key, and from the default section into the collector's values.
        (
            f"[TSDBConnection]\nport = 6%(secret)s\nsecret = {PASSWORD}\npassword = %(secret)s\n",
            INT_TEXT + "'6******'",
        ),
        (
            f"[DEFAULT]\npassword = {PASSWORD}\n[TSDBConnection]\n[DataCollector]\n"
            "collection_interval = 2.5e%(password)s\n",
            "could not convert string to float: '2.5e******'",
        ),
        (f"[TSDBConnection]\nautocommit = on%(password)s\npassword = {PASSWORD}\n", "Not a boolean: on******"),
        # Written into the value as it stands, joined to other text.
        (f"[TSDBConnection]\nport = 5{PASSWORD}\npassword = {PASSWORD}\n", INT_TEXT + "'5******'"),
        # The user name is no more quoted than the password, beside it or alone.
        ("[TSDBConnection]\nport = %(user)s\nuser = plant_ops\n", INT_TEXT + "'******'"),
        (
            f"[TSDBConnection]\nuser = plant_ops\npassword = {PASSWORD}\nport = %(user)s:%(password)s\n",
            INT_TEXT + "'******:******'",
        ),
    ],
)
@pytest.mark.parametrize("before", [None, "Other-pw-2"], ids=["fresh", "read-before"])
def test_conversion_error_text_masks_the_config_password(tmp_path, logs, text, detail, before):
    if before is None:
        c = client_with(tmp_path, text)
    else:
        c = client_with_password(tmp_path, before)
        (tmp_path / "config.ini").write_text(text, encoding="utf-8")
    assert c.load_config() is False
    assert lines(logs)[-1] == ("ERROR", "Error loading config: " + detail)


def test_conversion_error_text_masks_an_escaped_password(tmp_path, logs, password_forms):
    # The conversion quotes the value with repr(): the escaped password is masked as well.
    ini = f"[TSDBConnection]\nport = %(password)s\npassword = {ODD_PASSWORD}\n"
    c = client_with(tmp_path, ini)
    assert c.load_config() is False
    assert lines(logs) == [("ERROR", "Error loading config: " + INT_TEXT + "'******'")]
    for form in password_forms(ODD_PASSWORD):
        assert form not in logs.records[0].getMessage()


def test_failure_on_fresh_instance_leaves_no_settings(tmp_path, logs):
    c = client_with(tmp_path, "[TSDBConnection]\nport = 1.5\n")
    assert c.load_config() is False
    assert not hasattr(c, "tsdb_cfg")


def test_not_utf8(tmp_path, logs):
    raw = b"[TSDBConnection]\nhost = caf\xe9\n"
    with pytest.raises(UnicodeDecodeError) as e:
        raw.decode("utf-8")
    c = client_with(tmp_path, raw=raw)
    assert c.load_config() is False
    assert lines(logs) == [("ERROR", f"Error loading config: {e.value}")]


def test_reload_replaces_settings(tmp_path, logs):
    c = configured(tmp_path)
    (tmp_path / "config.ini").write_text("[TSDBConnection]\nhost = other\n")
    assert c.load_config() is True
    assert c.tsdb_cfg == dict(FALLBACK_CFG, host="other")
    assert (c.collection_interval, c.batch_size) == (1.0, 200)


def test_base_dir_read_at_call_time(tmp_path, logs):
    c = sc.TSDBclient(tmp_path)
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "config.ini").write_text(GOOD_INI)
    c.base_dir = tmp_path / "other"
    assert c.load_config() is True and c.tsdb_cfg == GOOD_CFG


# --------------------------------------------------------------------------------------------
# connect_tsdb and close


def test_connect_and_close(tmp_path, logs, servers):
    servers.serve("db.plant.local", 6543, databases={"history"}, accounts={"collector": PASSWORD})
    c = configured(tmp_path)
    assert c.connect_tsdb() is True
    conn = c.tsdb_conn
    assert isinstance(conn, cc.Connection) and conn and conn.autocommit is True
    assert servers.calls == [GOOD_CFG] and list(servers.calls[0]) == list(GOOD_CFG)
    assert c.close() is None
    assert c.tsdb_conn is None and conn.closed and conn.close_calls == 1
    assert c.close() is None and conn.close_calls == 1  # a second close does nothing
    assert lines(logs) == [
        ("INFO", "Test Connect to TSDB database: db.plant.local:6543/history Successful."),
        ("INFO", "TSDB connection closed."),
    ]
    # After close it connects again with the settings already read.
    assert c.connect_tsdb() is True and c.tsdb_conn is not conn


def test_connect_with_fallback_settings_names_no_user(tmp_path, logs, servers):
    servers.serve("localhost", 5432, accounts={"postgres": ""})
    c = configured(tmp_path, "[TSDBConnection]\n")
    assert c.connect_tsdb() is True
    assert lines(logs) == [("INFO", "Test Connect to TSDB database: localhost:5432/tsdb_default Successful.")]
    assert "postgres" not in logs.text


def test_unusable_connection(tmp_path, logs, servers):
    servers.serve("db.plant.local", 6543, databases={"other"}, accounts={"collector": PASSWORD})
    c = configured(tmp_path)
    assert c.connect_tsdb() is False
    assert isinstance(c.tsdb_conn, cc.Connection) and not c.tsdb_conn  # the false result is kept
    assert lines(logs) == [("ERROR", "Failed to connect to TSDB")]
    assert c.close() is None and c.tsdb_conn.close_calls == 0  # a false connection is not closed
    assert lines(logs) == [("ERROR", "Failed to connect to TSDB")]


@pytest.mark.parametrize(
    "serve, message",
    [
        # The library quotes its whole connection string: the password is masked.
        (
            None,
            "Failed to connect to TSDB: could not connect to server: host=db.plant.local "
            "port=6543 user=collector password=****** dbname=history",
        ),
        (
            {"collector": "other"},
            'Failed to connect to TSDB: password authentication failed for user "collector"',
        ),
    ],
)
def test_connect_failures(tmp_path, logs, servers, serve, message):
    if serve is not None:
        servers.serve("db.plant.local", 6543, databases={"history"}, accounts=serve)
    c = configured(tmp_path)
    c.tsdb_conn = "held before"
    assert c.connect_tsdb() is False
    assert c.tsdb_conn is None
    assert lines(logs) == [("ERROR", message)]


def test_connect_before_load_config(tmp_path, logs, servers):
    c = sc.TSDBclient(tmp_path)
    assert c.connect_tsdb() is False and c.tsdb_conn is None
    assert lines(logs) == [("ERROR", "Failed to connect to TSDB: 'TSDBclient' object has no attribute 'tsdb_cfg'")]
    assert servers.calls == []


def test_connect_replaces_without_closing(tmp_path, logs, servers):
    servers.serve("db.plant.local", 6543, databases={"history"}, accounts={"collector": PASSWORD})
    c = configured(tmp_path)
    c.connect_tsdb()
    first = c.tsdb_conn
    assert c.connect_tsdb() is True and c.tsdb_conn is not first
    assert first.close_calls == 0 and first


def test_names_looked_up_at_call_time(tmp_path, logs, monkeypatch):
    seen = []

    def fake_get_conn(*args, **kwargs):
        seen.append((args, kwargs))
        return "connection"

    other = logging.getLogger(LOGGER + ".replaced")
    monkeypatch.setattr(sc, "get_conn", fake_get_conn)
    monkeypatch.setattr(sc, "logger", other)
    c = configured(tmp_path)
    assert c.connect_tsdb() is True and c.tsdb_conn == "connection"
    assert seen == [((), GOOD_CFG)]
    assert [r.name for r in logs.records] == [LOGGER + ".replaced"]


@pytest.mark.parametrize("method", ["connect", "close"])
def test_interrupts_pass_through(tmp_path, logs, monkeypatch, method):
    c = configured(tmp_path)

    class Conn:
        def close(self):
            raise KeyboardInterrupt

    def interrupted(**kwargs):
        raise KeyboardInterrupt

    if method == "connect":
        monkeypatch.setattr(sc, "get_conn", interrupted)
        with pytest.raises(KeyboardInterrupt):
            c.connect_tsdb()
    else:
        c.tsdb_conn = Conn()
        with pytest.raises(KeyboardInterrupt):
            c.close()
        assert c.tsdb_conn is None
    assert lines(logs) == []


def test_close_error_is_logged_and_connection_dropped(tmp_path, logs, servers):
    servers.serve("db.plant.local", 6543, databases={"history"}, accounts={"collector": PASSWORD},
                  fail_close=True)
    c = configured(tmp_path)
    c.connect_tsdb()
    logs.clear()
    assert c.close() is None and c.tsdb_conn is None
    assert lines(logs) == [("ERROR", "Error closing connection: connection reset by peer while closing")]


def test_close_error_text_masks_the_password(tmp_path, logs):
    c = configured(tmp_path)

    class Conn:
        def close(self):
            raise RuntimeError(f"abort: password={PASSWORD}")

    c.tsdb_conn = Conn()
    c.close()
    assert lines(logs) == [("ERROR", "Error closing connection: abort: password=******")]


# --------------------------------------------------------------------------------------------
# The password in a library's error texts

# A password with a blank, a slash, a backslash, a quote and a non-ASCII letter: each of its
# encoded and escaped forms differs from the others.
ODD_PASSWORD = "Grün 7/q\\'"


def client_with_password(tmp_path, password):
    ini = GOOD_INI.replace(f"password = {PASSWORD}", f"password = {password.replace('%', '%%')}")
    c = configured(tmp_path, ini)
    assert c.tsdb_cfg["password"] == password
    return c


def failing_get_conn(text):
    def get_conn(**kwargs):
        raise ConnectionError(text)

    return get_conn


@pytest.mark.parametrize(
    "password, text, logged",
    [
        # Only whole tokens: a short password does not rewrite unrelated text.
        ("5", "connection to server at port 5432 failed", "connection to server at port 5432 failed"),
        ("5", "port 5, 15 s: password=5", "port ******, 15 s: password=******"),
        ("ab", "xab ab abx ab_1 (ab)", "xab ****** abx ******_1 (******)"),
        ("aXa", "aXaXa", "aXaXa"),
        # An edge that is not a letter or digit is a boundary of its own.
        ("-k9", "user=x-k9 -k9z", "user=x****** -k9z"),
        # Overlapping occurrences are masked as one.
        ("a-a", "a-a-a", "******"),
    ],
)
def test_password_masked_as_a_token(tmp_path, logs, monkeypatch, password, text, logged):
    c = client_with_password(tmp_path, password)
    monkeypatch.setattr(sc, "get_conn", failing_get_conn(text))
    assert c.connect_tsdb() is False
    assert lines(logs) == [("ERROR", "Failed to connect to TSDB: " + logged)]


@pytest.mark.parametrize(
    "encode",
    [
        lambda p: p,
        lambda p: quote(p, safe=""),
        quote,
        quote_plus,
        lambda p: quote_plus(p, safe="/"),
        lambda p: repr(p)[1:-1],
        lambda p: ascii(p)[1:-1],
        lambda p: repr(p.encode())[2:-1],
    ],
    ids=["plain", "quote", "quote-slash", "quote_plus", "quote_plus-slash", "repr", "ascii", "bytes"],
)
def test_encoded_and_escaped_password_masked(tmp_path, logs, monkeypatch, encode):
    form = encode(ODD_PASSWORD)
    c = client_with_password(tmp_path, ODD_PASSWORD)
    monkeypatch.setattr(sc, "get_conn", failing_get_conn(f"bad dsn postgresql://u:{form}@h/db"))
    assert c.connect_tsdb() is False
    assert lines(logs) == [("ERROR", "Failed to connect to TSDB: bad dsn postgresql://u:******@h/db")]


def test_close_error_masks_the_password_connected_with(tmp_path, logs, monkeypatch):
    # config.ini is re-read with another password between connecting and closing: both the
    # password the connection was opened with and the one read now are masked.
    class Conn:
        def close(self):
            raise OSError(f"lost dsn=postgresql://collector:{PASSWORD}@db (next: 'Newer-9')")

    monkeypatch.setattr(sc, "get_conn", lambda **kwargs: Conn())
    c = configured(tmp_path)
    assert c.connect_tsdb() is True
    (tmp_path / "config.ini").write_text(GOOD_INI.replace(PASSWORD, "Newer-9"), encoding="utf-8")
    assert c.load_config() is True and c.tsdb_cfg["password"] == "Newer-9"
    logs.clear()
    c.close()
    assert lines(logs) == [
        ("ERROR", "Error closing connection: lost dsn=postgresql://collector:******@db (next: '******')")
    ]


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize("method", ["connect", "close"])
def test_error_without_text(tmp_path, logs, monkeypatch, method):
    # An exception whose str() fails is still logged (by its kind) and answered as usual.
    c = configured(tmp_path)

    class Conn:
        def close(self):
            raise Unprintable

    if method == "connect":
        def get_conn(**kwargs):
            raise Unprintable

        monkeypatch.setattr(sc, "get_conn", get_conn)
        assert c.connect_tsdb() is False
        message = "Failed to connect to TSDB: Unprintable: <exception str() failed>"
    else:
        c.tsdb_conn = Conn()
        assert c.close() is None
        message = "Error closing connection: Unprintable: <exception str() failed>"
    assert c.tsdb_conn is None
    assert lines(logs) == [("ERROR", message)]
