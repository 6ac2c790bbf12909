#!/usr/bin/python3
"""The shipped deploy/haproxy/quillmere-wsbridge.cfg run by Debian's HAProxy
for a test: rendered into a temporary directory with only the log target,
maxconn, the bind address, the certificate path and the server addresses
replaced, checked with haproxy -c, and started in the foreground on a
loopback port chosen at run time.

haproxy-test imports it. Run as a program, it serves the tests written in
other languages (the browser ones):

    haproxy_run.py DIR BRIDGE_PORT BRIDGE_PORT

makes a test CA and a server certificate for 127.0.0.1 in DIR, starts HAProxy
in front of the two bridges on 127.0.0.1, prints one JSON line
{"url", "ca", "cert", "log"} once it listens, and keeps it running until its
standard input closes or it gets SIGTERM; its parent's death ends both. A
failure is one line on standard error and status 1.
"""

import json
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
from listening import StartFailed, unused_tcp_port
from wss_e2e import Processes, TestFailure, check, die_with_parent, make_certificates, run


def log(msg):
    # Standard error: run as a program, standard output carries only the JSON line.
    print(f"haproxy_run: {msg}", file=sys.stderr, flush=True)


ROOT = Path(__file__).resolve().parents[2]
TEMPLATE = ROOT / "deploy" / "haproxy" / "quillmere-wsbridge.cfg"


def haproxy_binary():
    return shutil.which("haproxy") or "/usr/sbin/haproxy"


def render_cfg(tmp, listen_port, pem, upstream_ports):
    """The shipped configuration with the machine-specific values replaced.
    Each replacement must match exactly as often as expected, so a change of
    the shipped file that the tests would silently stop covering fails here."""
    text = TEMPLATE.read_text()
    replacements = [
        # /dev/log needs a syslog daemon: HAProxy's log goes to its stdout.
        (r"^(\s*)log /dev/log local0$", r"\1log stdout format raw local0 info", 1),
        (r"^(\s*)maxconn \d+$", r"\1maxconn 256", 1),
        (r"^(\s*bind) :::443 v4v6 ssl crt \S+ ", rf"\1 127.0.0.1:{listen_port} ssl crt {pem} ", 1),
        (r"^(\s*server bridge1) 127\.0\.0\.1:8081 ", rf"\1 127.0.0.1:{upstream_ports[0]} ", 1),
        (r"^(\s*server bridge2) 127\.0\.0\.1:8082 ", rf"\1 127.0.0.1:{upstream_ports[1]} ", 1),
    ]
    for pattern, repl, expected in replacements:
        text, n = re.subn(pattern, repl, text, flags=re.MULTILINE)
        check(n == expected, f"{TEMPLATE.name}: '{pattern}' matched {n} times, expected {expected}")
    for needle in ("balance leastconn", "mode http", "alpn http/1.1", "timeout tunnel"):
        check(needle in text, f"{TEMPLATE.name} lost '{needle}'")
    servers = re.findall(r"^\s*server .*$", text, flags=re.MULTILINE)
    check(len(servers) == 2 and all(" send-proxy-v2 " in s and " check " in s for s in servers),
          f"{TEMPLATE.name}: expected two server lines with send-proxy-v2 and check: {servers}")
    cfg = tmp / "haproxy.cfg"
    cfg.write_text(text)
    return cfg


def listening_on(port):
    """Whether a socket listens on 127.0.0.1:port (from /proc, without
    connecting to it)."""
    needle = f"0100007F:{port:04X} 00000000:0000 0A"
    return needle in Path("/proc/net/tcp").read_text()


def start_haproxy(procs, tmp, pem, upstream_ports, log=print):
    """HAProxy in the foreground on a port that was free a moment ago: when
    another process took it meanwhile, HAProxy cannot bind it and exits, and
    another port is tried. Its log goes to tmp/haproxy.out. Returns
    (process, port)."""
    out = tmp / "haproxy.out"
    attempts = 3
    for attempt in range(1, attempts + 1):
        port = unused_tcp_port()
        cfg = render_cfg(tmp, port, pem, upstream_ports)
        result = run([haproxy_binary(), "-c", "-f", str(cfg)])
        check(result.returncode == 0,
              f"haproxy -c rejects the configuration: {(result.stdout + result.stderr).strip()}")
        with open(out, "wb") as sink:
            proc = subprocess.Popen(
                [haproxy_binary(), "-db", "-f", str(cfg)], stdin=subprocess.DEVNULL,
                stdout=sink, stderr=sink, preexec_fn=die_with_parent)
        procs.procs.append(proc)
        deadline = time.monotonic() + 10
        while not listening_on(port) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if listening_on(port) and proc.poll() is None:
            return proc, port
        text = out.read_text(errors="replace")
        Processes.stop(proc)
        failed = StartFailed("haproxy exited before it listened" if proc.returncode is not None
                             else "haproxy did not listen within 10 s", text)
        if not failed.address_in_use or attempt == attempts:
            raise failed
        log(f"port {port} was taken meanwhile, trying another (attempt {attempt})")


def make_certificate_pem(tmp):
    """A test CA and a server certificate for 127.0.0.1 in tmp, the
    certificate and its key in one PEM file as HAProxy takes them. Returns
    (ca, cert, pem)."""
    ca, cert, key = make_certificates(tmp)
    pem = tmp / "server.pem"
    pem.write_text(cert.read_text() + key.read_text())
    pem.chmod(0o600)
    return ca, cert, pem


def serve(tmp, upstream_ports):
    """Certificates and HAProxy in tmp for the bridges on upstream_ports;
    returns when HAProxy should stop."""
    ca, cert, pem = make_certificate_pem(tmp)
    procs = Processes()
    try:
        haproxy, port = start_haproxy(procs, tmp, pem, upstream_ports,
                                      log=lambda msg: print(f"haproxy_run: {msg}", file=sys.stderr))
        print(json.dumps({"url": f"wss://127.0.0.1:{port}/", "ca": str(ca), "cert": str(cert),
                          "log": str(tmp / "haproxy.out")}), flush=True)
        sys.stdin.read()  # until the parent closes it, or a signal
        if haproxy.poll() is not None:
            raise TestFailure(f"haproxy exited with {haproxy.returncode} while serving")
    finally:
        procs.stop_all()


def main(argv):
    if len(argv) != 4 or not all(a.isdigit() for a in argv[2:]):
        print("usage: haproxy_run.py DIR BRIDGE_PORT BRIDGE_PORT", file=sys.stderr)
        return 2
    die_with_parent()

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, on_signal)
    try:
        serve(Path(argv[1]), [int(argv[2]), int(argv[3])])
    except KeyboardInterrupt:
        pass
    except (TestFailure, StartFailed, OSError) as exc:
        print(f"haproxy_run: {type(exc).__name__}: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
