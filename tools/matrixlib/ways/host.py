"""A row on the host: its interpreter on PATH or built from source, its own
pip and the host's g++."""

from .base import Way


class Host(Way):
    name = "host"
