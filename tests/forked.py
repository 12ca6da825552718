"""Fresh processes by the thousand, forked from interpreters that have made
their imports: a case starts as a fresh interpreter would once it had run
the same imports, in milliseconds, where starting one and importing the
traceback printer takes a tenth of a second of a processor.

A case's code runs as `python -c` runs it, in a module of its own named
__main__, with its standard output and error in files of its own; it ends
as that process would, through the interpreter's exit, or killed by a
signal. What the case's process is given back is what subprocess.run gives.
"""

import concurrent.futures
import contextlib
import json
import queue
import subprocess
import sys
import textwrap

from conftest import WORKERS, python_env

# The forking interpreter. It reads a request a line (JSON: the code and the
# seconds it may take), forks, and answers a line once the child has ended;
# it writes nothing else, and nothing of its own is buffered when it forks.
# The child leaves the loop only through an exception or the interpreter's
# exit, as a fresh interpreter would leave the code.
SERVER = r"""
import json, os, select, signal, sys, tempfile

exec(compile(sys.argv[1], "<preamble>", "exec"), {"__name__": "__preamble__"})
requests = open(0, "rb", closefd=False)
answers = os.dup(1)
for line in requests:
    request = json.loads(line)
    files = [tempfile.TemporaryFile(), tempfile.TemporaryFile()]
    pid = os.fork()
    if pid == 0:
        os.dup2(files[0].fileno(), 1)
        os.dup2(files[1].fileno(), 2)
        exec(compile(request["code"], "<string>", "exec"), {"__name__": "__main__"})
        sys.exit(0)
    child = os.pidfd_open(pid)
    ended, _, _ = select.select([child], [], [], request["timeout"])
    if not ended:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    os.close(child)
    written = []
    for file in files:
        file.seek(0)
        written.append(file.read().decode("utf-8", "replace"))
        file.close()
    answer = {"returncode": os.waitstatus_to_exitcode(status) if ended else None,
              "stdout": written[0], "stderr": written[1]}
    answer = json.dumps(answer).encode() + b"\n"
    while answer:
        answer = answer[os.write(answers, answer):]
"""


class Forker:
    """One forking interpreter, for one thread at a time."""

    def __init__(self, preamble):
        self.process = subprocess.Popen(
            [sys.executable, "-X", "utf8", "-c", SERVER, textwrap.dedent(preamble)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=python_env(), text=True)

    def run(self, code, timeout):
        """The completed case; a returncode of None where it ran past its
        timeout and was killed."""
        self.process.stdin.write(json.dumps({"code": textwrap.dedent(code), "timeout": timeout}) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"the forking interpreter ended, with exit {self.process.wait()}")
        answer = json.loads(line)
        return subprocess.CompletedProcess("forked case", answer["returncode"], answer["stdout"], answer["stderr"])

    def close(self):
        self.process.stdin.close()
        self.process.wait()


@contextlib.contextmanager
def forked_cases(preamble):
    """map(run, codes, timeouts): each case in a child of one of WORKERS
    forking interpreters that ran preamble, side by side."""
    forkers = [Forker(preamble) for _ in range(WORKERS)]
    free = queue.Queue()
    for forker in forkers:
        free.put(forker)

    def run(code, timeout):
        forker = free.get()
        try:
            return forker.run(code, timeout)
        finally:
            free.put(forker)

    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=WORKERS) as pool:
            yield lambda codes, timeout: pool.map(lambda code: run(code, timeout), codes)
    finally:
        for forker in forkers:
            forker.close()
