"""Connections of the chronolink stand-in."""

from dataclasses import dataclass, field

# (host, port) -> Server; filled by serve(), emptied by shutdown_all().
_servers = {}
# The keyword settings of every get_conn call, in call order.
calls = []


@dataclass
class Server:
    databases: set
    accounts: dict  # user -> password
    fail_close: bool = False  # close() of its connections raises
    tags: dict = field(default_factory=dict)


def serve(host, port, *, databases=("tsdb_default",), accounts=None, fail_close=False):
    """Registers a reachable server and returns it."""
    server = Server(set(databases), dict(accounts or {}), fail_close)
    _servers[(host, port)] = server
    return server


def shutdown_all():
    _servers.clear()
    calls.clear()


class Connection:
    def __init__(self, server, dbname, autocommit, usable):
        self.server = server
        self.dbname = dbname
        self.autocommit = autocommit
        self.usable = usable
        self.closed = False
        self.close_calls = 0

    def __bool__(self):
        return self.usable and not self.closed

    def close(self):
        self.close_calls += 1
        if self.server.fail_close:
            raise OSError("connection reset by peer while closing")
        self.closed = True


def get_conn(*, host, port, user, password, dbname, autocommit=False):
    """Opens a connection; a database the server does not hold gives an unusable (false) one.

    Like some drivers, it words a failure to reach the server with the whole connection string.
    """
    calls.append(dict(host=host, port=port, user=user, password=password, dbname=dbname,
                      autocommit=autocommit))
    server = _servers.get((host, port))
    if server is None:
        raise ConnectionError(
            f"could not connect to server: host={host} port={port} user={user} "
            f"password={password} dbname={dbname}"
        )
    if server.accounts.get(user) != password:
        raise PermissionError(f'password authentication failed for user "{user}"')
    return Connection(server, dbname, autocommit, dbname in server.databases)


def list_tsdb_database(connection):
    return sorted(connection.server.databases)
