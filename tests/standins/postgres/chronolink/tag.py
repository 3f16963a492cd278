"""Tag records of the chronolink stand-in, in a table of the connected database."""

from dataclasses import astuple, dataclass

from psycopg import sql

TABLE = sql.Identifier("chronolink_tag")
# The fields of a tag that update_tag_fields may change (the name is the key).
FIELDS = ("unit", "description")


@dataclass
class TagInfo:
    name: str
    unit: str = ""
    description: str = ""


def _ensure_table(connection):
    connection.execute(
        sql.SQL(
            "CREATE TABLE IF NOT EXISTS {} (name text PRIMARY KEY, unit text NOT NULL, "
            "description text NOT NULL)"
        ).format(TABLE)
    )


def get_tag(connection, name):
    """The tag of that name, or None."""
    with connection.raw.transaction():
        _ensure_table(connection)
        row = connection.execute(
            sql.SQL("SELECT name, unit, description FROM {} WHERE name = %s").format(TABLE), (name,)
        ).fetchone()
    return TagInfo(*row) if row else None


def insert_new_tag(connection, tag):
    """Stores a new tag; the driver's unique-violation error when the name is taken."""
    with connection.raw.transaction():
        _ensure_table(connection)
        connection.execute(
            sql.SQL("INSERT INTO {} (name, unit, description) VALUES (%s, %s, %s)").format(TABLE),
            astuple(tag),
        )


def update_tag_fields(connection, name, **fields):
    """Changes the given fields of a stored tag and returns it; KeyError for an unknown tag."""
    unknown = sorted(set(fields) - set(FIELDS))
    if unknown:
        raise ValueError(f"unknown tag fields: {', '.join(unknown)}")
    if not fields:
        tag = get_tag(connection, name)
        if tag is None:
            raise KeyError(name)
        return tag
    assignments = sql.SQL(", ").join(sql.SQL("{} = %s").format(sql.Identifier(k)) for k in fields)
    with connection.raw.transaction():
        _ensure_table(connection)
        row = connection.execute(
            sql.SQL("UPDATE {} SET {} WHERE name = %s RETURNING name, unit, description").format(
                TABLE, assignments
            ),
            (*fields.values(), name),
        ).fetchone()
    if row is None:
        raise KeyError(name)
    return TagInfo(*row)
