"""Starting a server and waiting until it says it listens, for the tests in
this directory: one way to do it, with a deadline, instead of sleeps."""

import re
import socket
import subprocess
import time
from pathlib import Path

# The bridge's line once its listener is open (QUILLMERE_LOG_STYLE=never).
BRIDGE_LISTENING_RE = re.compile(
    r"listening on ws://127\.0\.0\.1:(?P<port>\d+)  \(per-connection routing; "
    r"default world-port offset = (?P<offset>[+-]\d+)\)")


class StartFailed(Exception):
    """The server exited, or did not say it listens, in time. `reason` says
    which, `log` holds what it wrote, and `address_in_use` whether the port it
    was given was taken."""

    def __init__(self, reason, log):
        super().__init__(f"{reason}; its log:\n{log[-3000:]}")
        self.reason, self.log = reason, log

    @property
    def address_in_use(self):
        return "Address already in use" in self.log


def start_listening(argv, log_path, pattern, timeout, keep, what=None, watch=None, **popen):
    """Starts argv with stdout and stderr to log_path and returns (process,
    match) once the file `watch` (default log_path) matches the compiled
    regular expression `pattern`. The process goes into the list `keep` at
    once, so that the caller stops it whatever happens here. Raises StartFailed
    when it exits first or has not matched after `timeout` s."""
    what = what or Path(argv[0]).name
    watch = Path(watch or log_path)
    with open(log_path, "wb") as out:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, **popen)
    keep.append(proc)
    deadline = time.monotonic() + timeout
    while True:
        text = watch.read_text(errors="replace") if watch.exists() else ""
        match = pattern.search(text)
        if match:
            return proc, match
        if proc.poll() is not None:
            raise StartFailed(f"{what} exited with {proc.returncode} before it listened", text)
        if time.monotonic() > deadline:
            raise StartFailed(f"{what} did not say it listens within {timeout:.0f} s", text)
        time.sleep(0.05)


def unused_tcp_port():
    """A port on 127.0.0.1 that was free a moment ago. Another process can
    take it before the server it is given binds it: retry that start when it
    fails with address_in_use."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
