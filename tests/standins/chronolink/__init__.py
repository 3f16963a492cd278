"""Test stand-in for the chronolink time-series database client.

Servers live in memory and are registered by the tests (``conn.serve``); nothing touches the
network. Only what the store client relies on is modelled: ``conn.get_conn`` with keyword
settings, a connection object that is true while usable, and its ``close``.
"""
