"""The source tree itself: the tools that its comments and documents name."""

import os
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[1]
HERE = pathlib.Path(__file__).resolve()

# Where comments and documents stand: everything of the tree but what the
# build and the environments leave in it.
SKIPPED = {".git", "build", "dist", ".hypothesis", ".pytest_cache", ".mypy_cache", "__pycache__"}
# tools/NAME, and the tools folder as a script names it, "$tools/NAME"; a
# name ends before the full stop of a sentence.
TOOL_MENTION = re.compile(r"(?<![\w.-])\$?tools/([A-Za-z0-9][\w.+-]*[\w+])")


def tree_texts():
    for directory, folders, files in os.walk(ROOT):
        folders[:] = sorted(f for f in folders if f not in SKIPPED and not f.startswith(".venv"))
        for name in sorted(files):
            path = pathlib.Path(directory, name)
            if path == HERE or path.suffix in {".png", ".whl", ".gz", ".so", ".o"}:
                continue
            try:
                yield path, path.read_text(encoding="utf-8")
            except UnicodeDecodeError:
                continue


def named_tools(text):
    return TOOL_MENTION.findall(text)


def test_every_tool_named_in_the_tree_exists():
    sample = 'see tools/root-venv, "$tools/apt-install" and tools/musl-c++. Not mytools/x nor a.tools/y'
    assert named_tools(sample) == ["root-venv", "apt-install", "musl-c++"]
    missing = {
        f"{path.relative_to(ROOT)}: tools/{name}"
        for path, text in tree_texts()
        for name in named_tools(text)
        if not (ROOT / "tools" / name).is_file()
    }
    assert missing == set()
