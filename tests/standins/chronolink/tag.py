"""Tag records of the chronolink stand-in, kept per server in memory."""

from dataclasses import dataclass


@dataclass
class TagInfo:
    name: str
    unit: str = ""
    description: str = ""


def get_tag(connection, name):
    return connection.server.tags.get(name)


def insert_new_tag(connection, tag):
    if tag.name in connection.server.tags:
        raise KeyError(f"tag exists: {tag.name}")
    connection.server.tags[tag.name] = tag


def update_tag_fields(connection, name, **fields):
    tag = connection.server.tags[name]
    for key, value in fields.items():
        setattr(tag, key, value)
    return tag
