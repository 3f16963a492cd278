"""Connections of the chronolink stand-in over psycopg."""

import psycopg

# Seconds a connection attempt may take: a server that accepts and never answers fails the
# attempt after this long instead of blocking the caller.
CONNECT_TIMEOUT = 3


class Connection:
    """A driver connection; true while the driver holds it open (it closes a connection that it
    finds broken, for example when a query meets a server that went away)."""

    def __init__(self, raw):
        self.raw = raw

    def __bool__(self):
        return not self.raw.closed

    def execute(self, query, params=None):
        return self.raw.execute(query, params)

    def close(self):
        self.raw.close()


def get_conn(*, host, port, user, password, dbname, autocommit=False):
    """Opens a connection; the driver's own error reaches the caller when it cannot."""
    raw = psycopg.connect(
        host=host,
        port=port,
        user=user,
        password=password,
        dbname=dbname,
        autocommit=autocommit,
        connect_timeout=CONNECT_TIMEOUT,
    )
    return Connection(raw)


def list_tsdb_database(connection):
    """The names of the server's databases that accept connections, sorted."""
    with connection.raw.transaction():
        rows = connection.execute(
            "SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate ORDER BY datname"
        ).fetchall()
    return [name for (name,) in rows]
