"""Test stand-in for the chronolink time-series database client, over a real PostgreSQL driver
(psycopg).

The store-client tests select it instead of the in-memory stand-in (tests/standins/chronolink)
to meet a real server: its error texts, its timeouts, its dropped connections. Only what the
store client binds is provided: ``conn.get_conn``, ``conn.list_tsdb_database`` and the tag
functions of ``tag``, each a small real version.
"""
