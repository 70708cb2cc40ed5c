#!/usr/bin/python3
"""A small client of the service's control socket: one compact JSON object per line each way.

As a library (tests/system/): Client(...) connects as root, Client.as_user(uid) connects from a
helper process that runs as that user and stays alive, so that the service's polkit check sees a
living process of that user. Every wait is bounded; a timeout raises with what was received.

As a program: norvaneclient.py [--socket PATH] [--user UID] [--timeout S] [--wait TYPE] [JSON...]
sends each JSON argument as one line, then prints every line received, until a line whose "type"
is TYPE arrived (exit 0), the service closed the socket (exit 3) or the time ran out (exit 2).
"""
import argparse
import json
import os
import select
import signal
import socket
import struct
import sys
import time

SOCKET_PATH = "/run/norvane/daemon.sock"


class ClientError(Exception):
    pass


class Client:
    def __init__(self, path=SOCKET_PATH, sock=None, keeper=None, connect_timeout=5.0):
        if sock is None:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(connect_timeout)
            sock.connect(path)
        sock.setblocking(False)
        self.sock = sock
        self.keeper = keeper  # pid of the process whose credentials the service saw
        self.buf = b""
        self.raw = b""  # every byte received, for "closed without a byte"
        self.pending = []  # parsed objects not yet taken by a wait
        self.received = []  # every parsed object, in order
        self.closed = False

    @classmethod
    def as_user(cls, uid, gid=None, path=SOCKET_PATH, wait_for_room=True):
        """Connects from a child that runs as uid and keeps living until close(). With wait_for_room
        false a full listen queue fails the connect at once (EAGAIN) instead of being waited out."""
        gid = uid if gid is None else gid
        parent, child = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                # keep none of the parent's sockets: they would outlive their close() there
                for fd in map(int, os.listdir("/proc/self/fd")):
                    if fd > 2 and fd != child.fileno():
                        try:
                            os.close(fd)
                        except OSError:
                            pass
                os.setgroups([])
                os.setgid(gid)
                os.setuid(uid)
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                if wait_for_room:
                    # a blocking connect waits for room in a full listen queue, at most this long
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", 5, 0))
                else:
                    s.settimeout(5.0)
                s.connect(path)
                socket.send_fds(child, [b"x"], [s.fileno()])
                s.close()
                child.recv(1)  # the parent closes its end when it is done with the client
            except BaseException as e:
                code = 1
                try:
                    child.send(repr(e).encode()[:200])  # the parent's error names the reason
                except OSError:
                    pass
            os._exit(code)
        child.close()
        parent.settimeout(10.0)
        try:
            msg, fds, _, _ = socket.recv_fds(parent, 256, 1)
        except (OSError, socket.timeout) as e:
            raise ClientError(f"the client of uid {uid} could not connect: {e}")
        if not fds:
            os.waitpid(pid, 0)
            raise ClientError(f"the client of uid {uid} could not connect: {msg.decode(errors='replace')}")
        sock = socket.socket(fileno=fds[0])
        c = cls(sock=sock, keeper=pid)
        c._keeper_sock = parent
        return c

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
        if self.keeper:
            self._keeper_sock.close()
            os.kill(self.keeper, signal.SIGKILL)
            os.waitpid(self.keeper, 0)
            self.keeper = None

    def send(self, obj):
        line = obj if isinstance(obj, (bytes, str)) else json.dumps(obj, separators=(",", ":"))
        if isinstance(line, str):
            line = line.encode()
        if not line.endswith(b"\n"):
            line += b"\n"
        self.sock.setblocking(True)
        try:
            self.sock.sendall(line)
            return True
        except (BrokenPipeError, ConnectionResetError):
            return False  # the service has closed the socket: wait_closed() tells the rest
        finally:
            self.sock.setblocking(False)

    def _pump(self, timeout):
        """Reads what arrives within timeout seconds (returns at the first data or at EOF)."""
        if self.closed:
            return
        r, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not r:
            return
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            return
        self.raw += data
        self.buf += data
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            if line.strip():
                obj = json.loads(line)
                self.pending.append(obj)
                self.received.append(obj)

    def wait_for(self, match, timeout=10.0):
        """Takes the first pending object for which match (a "type" text or a function) is true."""
        pred = (lambda o: o.get("type") == match) if isinstance(match, str) else match
        deadline = time.monotonic() + timeout
        while True:
            for i, obj in enumerate(self.pending):
                if pred(obj):
                    del self.pending[i]
                    return obj
            left = deadline - time.monotonic()
            if left <= 0 or self.closed:
                what = "closed" if self.closed else f"no match within {timeout} s"
                raise ClientError(f"{what}; received: {self.received}")
            self._pump(left)

    def request(self, obj, reply_type, timeout=10.0):
        self.send(obj)
        return self.wait_for(reply_type, timeout)

    def settle(self, quiet=0.3, timeout=5.0):
        """Collects until nothing arrived for `quiet` seconds; returns the pending objects."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not self.closed:
            before = len(self.raw)
            self._pump(min(quiet, deadline - time.monotonic()))
            if len(self.raw) == before:
                break
        return list(self.pending)

    def wait_closed(self, timeout=10.0):
        """Waits for the service to close the socket; returns every byte received before."""
        deadline = time.monotonic() + timeout
        while not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ClientError(f"still open after {timeout} s; received: {self.raw!r}")
            try:
                self._pump(left)
            except ValueError:
                pass  # a partial or foreign line still counts as bytes received
        return self.raw

    def take(self, type_):
        """Removes and returns every pending object of this type."""
        hits = [o for o in self.pending if o.get("type") == type_]
        self.pending = [o for o in self.pending if o.get("type") != type_]
        return hits


def main():
    ap = argparse.ArgumentParser(description="Talk to the service's control socket.")
    ap.add_argument("--socket", default=SOCKET_PATH)
    ap.add_argument("--user", type=int, help="connect as this uid")
    ap.add_argument("--timeout", type=float, default=10.0)
    ap.add_argument("--wait", help="stop once a line of this type arrived")
    ap.add_argument("lines", nargs="*", help="JSON objects to send, one line each")
    a = ap.parse_args()
    c = Client.as_user(a.user, path=a.socket) if a.user is not None else Client(a.socket)
    for line in a.lines:
        c.send(line)
    deadline = time.monotonic() + a.timeout
    shown = 0
    code = 2
    while time.monotonic() < deadline:
        c._pump(deadline - time.monotonic())
        for obj in c.received[shown:]:
            print(json.dumps(obj, separators=(",", ":"), sort_keys=True), flush=True)
            if a.wait and obj.get("type") == a.wait:
                code = 0
        shown = len(c.received)
        if code == 0:
            break
        if c.closed:
            code = 3
            break
    c.close()
    return code


if __name__ == "__main__":
    sys.exit(main())
