"""What the end-to-end tests of the proxy configurations in this directory
share: processes that die with the test, waits with deadlines, a throw-away
CA and server certificate, a UDP echo server and wss:// clients that speak
the bridge's handshake and datagram frames."""

import asyncio
import ctypes
import json
import os
import signal
import struct
import subprocess
import sys
import time

import websockets

STEP_TIMEOUT_S = 15.0  # any single network wait, on a loaded machine too
# The clients connect from this address, which the proxy passes on.
CLIENT_ADDRESS = "127.0.0.2"


class TestFailure(Exception):
    pass


def check(cond, msg):
    if not cond:
        raise TestFailure(msg)


# --- processes ---------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def die_with_parent():
    # A child outlives neither this test nor a kill -9 of it.
    _libc.prctl(PR_SET_PDEATHSIG, int(signal.SIGTERM))


class Processes:
    def __init__(self):
        self.procs = []  # everything started, stopped by stop_all()

    @staticmethod
    def stop(proc, sig=signal.SIGTERM, timeout=5.0):
        if proc.poll() is not None:
            return
        proc.send_signal(sig)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=timeout)

    def stop_all(self):
        for proc in reversed(self.procs):
            try:
                self.stop(proc)
            except Exception as exc:  # keep cleaning up
                print(f"cleanup: {exc}", file=sys.stderr)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TestFailure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(0.05)


async def within(awaitable, what, timeout=STEP_TIMEOUT_S):
    try:
        return await asyncio.wait_for(awaitable, timeout)
    except asyncio.TimeoutError:
        raise TestFailure(f"timed out after {timeout:.0f} s waiting for {what}") from None


def run(argv, **kw):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=30, **kw)


# --- certificates ------------------------------------------------------------

def make_certificates(tmp):
    """A throw-away CA and a server certificate for 127.0.0.1 signed by it."""
    ca_key, ca_crt = tmp / "ca.key", tmp / "ca.crt"
    key, csr, crt = tmp / "server.key", tmp / "server.csr", tmp / "server.crt"
    ext = tmp / "server.ext"
    ext.write_text("basicConstraints=critical,CA:FALSE\n"
                   "keyUsage=critical,digitalSignature\n"
                   "extendedKeyUsage=serverAuth\n"
                   "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    steps = [
        ["openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", ca_key, "-out", ca_crt, "-days", "1", "-subj", "/CN=quillmere test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"],
        ["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
         "-CAcreateserial", "-out", crt, "-days", "1", "-extfile", ext],
    ]
    for argv in steps:
        result = run([str(a) for a in argv])
        check(result.returncode == 0, f"openssl failed: {result.stderr.strip()}")
    os.chmod(key, 0o600)
    os.chmod(ca_key, 0o600)
    return ca_crt, crt, key


# --- the UDP echo server ----------------------------------------------------

class Echo(asyncio.DatagramProtocol):
    """Answers every datagram from the port it arrived on, tagged with that port."""

    def __init__(self):
        self.transport = None
        self.port = None

    def connection_made(self, transport):
        self.transport = transport
        self.port = transport.get_extra_info("sockname")[1]

    def datagram_received(self, data, addr):
        self.transport.sendto(b"echo@%d:" % self.port + data, addr)


# --- clients -----------------------------------------------------------------

class Client:
    def __init__(self, name, ws):
        self.name, self.ws = name, ws


async def open_client(name, url, ctx, login_port, world_port):
    ws = await within(
        websockets.connect(url, ssl=ctx, open_timeout=STEP_TIMEOUT_S, close_timeout=1,
                           ping_interval=None, max_size=8192, local_addr=(CLIENT_ADDRESS, 0)),
        f"{name} to connect", STEP_TIMEOUT_S + 1)
    hello = {"v": 1, "host": "127.0.0.1", "login_port": login_port, "world_port": world_port}
    await ws.send(json.dumps(hello))
    reply = await within(ws.recv(), f"{name}'s handshake reply")
    check(isinstance(reply, str), f"{name}: handshake reply is not a text message: {reply!r}")
    expected = {"v": 1, "ok": True, "ip": "127.0.0.1", "login_port": login_port,
                "world_port": world_port}
    check(json.loads(reply) == expected, f"{name}: handshake reply {reply}, expected {expected}")
    return Client(name, ws)


async def relay_round(client, login_port, world_port, tag):
    """One datagram to each announced port; both must come back echoed."""
    expected = set()
    for port in (login_port, world_port):
        payload = f"{client.name}/{tag}/{port}".encode()
        await client.ws.send(struct.pack(">H", port) + payload)
        expected.add(struct.pack(">H", port) + b"echo@%d:" % port + payload)
    got = set()
    for _ in expected:
        msg = await within(client.ws.recv(), f"{client.name}'s echo ({tag})")
        check(isinstance(msg, bytes), f"{client.name}: relay sent a text message {msg!r}")
        got.add(msg)
    check(got == expected, f"{client.name}: echoed {sorted(got)}, expected {sorted(expected)}")


async def until(predicate):
    while not predicate():
        await asyncio.sleep(0.02)
