"""The test world of the end-to-end tests, the demo and the benchmark.

It runs inside tests/support/sandbox.sh (its network namespace is the client machine, where the
service runs) and adds: server namespaces with a wireguard-go server peer each, a veth pair to each
with a default route in the client namespace through the first one, the service binary copied next
to the amneziawg-go launcher (root's, 0755, as the service demands), and the service itself with its
output captured line by line. Everything started here ends with the sandbox's PID namespace; the
server namespaces are deleted by World.close() and would vanish with the sandbox's /run anyway.
"""
import base64
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("NORVANE_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("NORVANE_BINARY_DIR") or os.path.join(SRC, "build")
sys.path.insert(0, os.path.join(SRC, "tests", "support"))

from norvaneclient import Client, ClientError, SOCKET_PATH  # noqa: E402

IFNAME = "norvane0"
TABLE = "37799"
# ahead of the main table's rule at 32766, or a machine's default route would take every packet
PRIORITIES = ("32757", "32758")
CHAIN_PRIORITY = "32756"  # the chain's: the tunnel's own packets for the exit server go through the entry
CHAIN_GUARD = "norvane_chain"  # the chain's nftables table: nothing of the exit server past the tunnel
LOG_FILE = "/var/log/norvane/Norvane-service.log"
DNS_STATE = "/var/lib/norvane/dns-state.json"
TUNNEL_NET = "10.77.0"
EXIT_TUNNEL_NET = "10.78.0"  # the exit server's tunnel in a chained world
OUTSIDE_HOST = "198.51.100.7"  # lives on the first server's loopback, reached without the tunnel
PORT = 51820
TEST_UID = 61001  # norvanetest: polkit allows it (tests/system/norvane-test.rules)
OTHER_UID = 61002  # norvaneother: polkit refuses it


class Precondition(Exception):
    pass


def run(*args, check=True, timeout=15, input=None):
    p = subprocess.run(args, input=input, capture_output=True, text=True, timeout=timeout)
    if check and p.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({p.returncode}): {p.stdout}{p.stderr}")
    return p


def ok(*args, timeout=15):
    return run(*args, check=False, timeout=timeout).returncode == 0


def wait_until(pred, timeout, what, interval=0.05):
    """Polls pred until it holds; a bounded wait, never an assertion on the time it took."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= deadline:
            raise TimeoutError(f"{what} (waited {timeout} s)")
        time.sleep(interval)


def check_preconditions():
    """Fails with one line instead of hanging or failing obscurely later."""
    if os.geteuid() != 0:
        raise Precondition("must run as root")
    if not os.environ.get("NORVANE_SANDBOX_DIR"):
        raise Precondition("must run inside tests/support/sandbox.sh run --polkit")
    if not os.environ.get("DBUS_SYSTEM_BUS_ADDRESS"):
        raise Precondition("the sandbox was started without its private bus (--polkit)")
    for tool in ("ip", "nft", "wg", "wireguard-go", "ping"):
        if not shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin"):
            raise Precondition(f"{tool} is not installed (./scripts/install-deps)")
    if not os.access(os.path.join(BUILD, "norvane-daemon"), os.X_OK):
        raise Precondition(f"{BUILD}/norvane-daemon is not built")
    if not os.path.isdir("/run/norvane"):
        raise Precondition("/run/norvane is missing in the sandbox")


def genkey():
    priv = run("wg", "genkey").stdout.strip()
    pub = run("wg", "pubkey", input=priv + "\n").stdout.strip()
    return priv, pub


def launcher_path():
    return os.path.join(SRC, "tests", "support", "amneziawg-go")


ROUTER_NS = "nvrtr"
ROUTER_NET = "10.190.0"  # the client's uplink when the servers sit behind the router


class ServerPeer:
    """A wireguard-go server in a namespace of its own, reached over veth index `n`: from the
    client's namespace, or with `router` from the router's, the server then routing back through it.
    With `behind` it is an exit server: linked only to those entry servers, which forward to it and
    hide their tunnel's clients behind their own address; like a server on the internet it answers
    the client's own addresses too, through the entry servers' links."""

    def __init__(self, n, client_pub, tunnel_net=TUNNEL_NET):
        self.n = n
        self.tunnel_net = tunnel_net
        self.ns = f"nvsrv{n}"
        self.ifname = f"wgs{n}"
        self.veth_srv = f"vs{n}"
        self.veth_cli = f"vc{n}"
        self.underlay = f"10.20{n - 1}.0"
        self.endpoint = f"{self.underlay}.1"
        self.priv, self.pub = genkey()
        self.client_pub = client_pub
        self.proc = None
        self.linked = False  # to the client's namespace (or the router's)

    def start(self, router=None, behind=()):
        N = ["ip", "-n", self.ns]
        H = ["ip", "-n", router] if router else ["ip"]
        run("ip", "netns", "add", self.ns)
        run(*N, "link", "set", "lo", "up")
        if behind:
            run(*N, "addr", "add", f"{self.endpoint}/32", "dev", "lo")
            for entry in behind:
                entry.forward_to(self)
        else:
            run(*H, "link", "add", self.veth_cli, "type", "veth", "peer", "name", self.veth_srv,
                "netns", self.ns)
            run(*N, "addr", "add", f"{self.endpoint}/24", "dev", self.veth_srv)
            run(*N, "link", "set", self.veth_srv, "up")
            run(*H, "addr", "add", f"{self.underlay}.2/24", "dev", self.veth_cli)
            run(*H, "link", "set", self.veth_cli, "up")
            self.linked = True
        if router:
            run(*N, "route", "add", "default", "via", f"{self.underlay}.2")
        run(*N, "addr", "add", f"{OUTSIDE_HOST}/32", "dev", "lo")
        os.makedirs("/run/wireguard", exist_ok=True)
        sock = f"/run/wireguard/{self.ifname}.sock"
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
             "WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=error", "wireguard-go", "-f", self.ifname],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(sock), 10, f"wireguard-go of {self.ns} opened no socket")
        keyfile = os.path.join(os.environ["NORVANE_SANDBOX_DIR"], f"{self.ns}.key")
        with open(os.open(keyfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(self.priv + "\n")
        run("ip", "netns", "exec", self.ns, "wg", "set", self.ifname, "private-key", keyfile,
            "listen-port", str(PORT), "peer", self.client_pub, "allowed-ips", f"{self.tunnel_net}.2/32")
        run(*N, "addr", "add", f"{self.tunnel_net}.1/24", "dev", self.ifname)
        run(*N, "link", "set", self.ifname, "up")
        return self

    def forward_to(self, exit_server):
        """Links this (started) entry server to the exit server's namespace and forwards its tunnel's
        traffic there under its own address; whatever else it forwards keeps its source."""
        link = f"10.21{self.n}.0"
        near, far = f"vx{self.n}", f"vy{self.n}"
        run("ip", "-n", self.ns, "link", "add", near, "type", "veth", "peer", "name", far,
            "netns", exit_server.ns)
        run("ip", "-n", self.ns, "addr", "add", f"{link}.2/24", "dev", near)
        run("ip", "-n", self.ns, "link", "set", near, "up")
        run("ip", "-n", exit_server.ns, "addr", "add", f"{link}.1/24", "dev", far)
        run("ip", "-n", exit_server.ns, "link", "set", far, "up")
        run("ip", "-n", self.ns, "route", "add", f"{exit_server.endpoint}/32", "via", f"{link}.1")
        # the way back to the client's own address on this server's link
        run("ip", "-n", exit_server.ns, "route", "add", f"{self.underlay}.0/24", "via", f"{link}.2")
        run("ip", "netns", "exec", self.ns, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        run("ip", "netns", "exec", self.ns, "nft", "-f", "-", input=(
            "table ip nventry {\n"
            "  chain post {\n"
            "    type nat hook postrouting priority srcnat; policy accept;\n"
            f'    ip saddr {self.tunnel_net}.0/24 oifname "{near}" masquerade\n'
            "  }\n"
            "}\n"))

    def latest_handshake(self):
        out = run("ip", "netns", "exec", self.ns, "wg", "show", self.ifname,
                  "latest-handshakes").stdout.split()
        return int(out[1]) if len(out) >= 2 else 0

    def received_bytes(self):
        out = run("ip", "netns", "exec", self.ns, "wg", "show", self.ifname, "transfer").stdout.split()
        return int(out[1]) if len(out) >= 3 else 0

    def stop(self):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
            self.proc = None
        run("ip", "netns", "del", self.ns, check=False)


class Service:
    """The real norvane-daemon, started from the world's bin folder, its output kept with times."""

    def __init__(self, binary):
        self.binary = binary
        self.proc = None
        self.lines = []  # (monotonic time of arrival, text)
        self.cond = threading.Condition()

    def start(self, wait_ready=True, timeout=15):
        self.lines = []
        self.t_start = time.monotonic()
        self.proc = subprocess.Popen([self.binary], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, args=(self.proc,), daemon=True)
        self.reader.start()
        if wait_ready:
            def ready():
                if self.proc.poll() is not None:
                    raise RuntimeError(f"the service exited with {self.proc.returncode}:\n"
                                       + self.text())
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(1)
                    try:
                        s.connect(SOCKET_PATH)
                        return True
                    except OSError:
                        return False
            wait_until(ready, timeout, "the service did not open its control socket")
        return self

    def _read(self, proc):
        with proc.stdout:
            for raw in proc.stdout:
                t = time.monotonic()
                with self.cond:
                    self.lines.append((t, raw.decode("utf-8", "replace").rstrip("\n")))
                    self.cond.notify_all()

    def text(self):
        with self.cond:
            return "\n".join(l for _, l in self.lines)

    def wait_log(self, pattern, timeout=10, after=0):
        """Waits for a line matching the regex; returns (time, text). Lines before index `after`
        are not looked at."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, l in self.lines[after:]:
                    if rx.search(l):
                        return t, l
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no log line /{pattern}/ within {timeout} s")
                self.cond.wait(left)

    def mark(self):
        with self.cond:
            return len(self.lines)

    def pid(self):
        return self.proc.pid

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=30):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            raise TimeoutError(f"the service did not exit within {timeout} s")
        self.reader.join(5)
        return rc

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


def tunnel_child_pids():
    """wireguard-go processes serving norvane0 that still run (zombies do not count)."""
    pids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{d}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and any(a.endswith(b"wireguard-go") or a.endswith(b"amneziawg-go")
                                for a in argv[:2]) and IFNAME.encode() in argv:
            pids.append(int(d))
    return pids


class PacketCounter:
    """An nftables counter in a namespace, ahead of everything else on the way in."""

    def __init__(self, ns, table, rules):
        self.ns, self.table = ns, table
        run("ip", "netns", "exec", ns, "nft", "-f", "-", input=(
            f"table inet {table} {{\n"
            "  chain count {\n"
            "    type filter hook prerouting priority -310; policy accept;\n"
            + "".join(f"    {rule}\n" for rule in rules)
            + "  }\n"
            "}\n"))

    def packets(self):
        out = run("ip", "netns", "exec", self.ns, "nft", "list", "table", "inet", self.table).stdout
        return int(re.search(r"counter packets (\d+)", out).group(1))

    def close(self):
        run("ip", "netns", "exec", self.ns, "nft", "delete", "table", "inet", self.table, check=False)


class LeakCounter(PacketCounter):
    """Counts the IPv4 packets that arrive at the far end of the client's uplink other than the
    tunnel's own (UDP to the servers' port): whatever the client sent in the clear."""

    def __init__(self, ns, ifname):
        self.ifname = ifname
        super().__init__(ns, "nvleak", [f'iifname "{ifname}" udp dport {PORT} accept',
                                        f'iifname "{ifname}" meta nfproto ipv4 counter'])


class SourceCounter(PacketCounter):
    """Counts the packets that arrive in a namespace from any of the given source addresses."""

    def __init__(self, ns, sources):
        super().__init__(ns, "nvsources", [f"ip saddr {{ {', '.join(sources)} }} counter"])


class Pinger:
    """A ping once a second from a namespace, for as long as it runs: a server that keeps sending to
    the client, as a download or a keepalive does."""

    def __init__(self, ns, address):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, "ping", "-n", "-q", "-i", "1", address],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        self.proc.kill()
        self.proc.wait(10)


class DnsResponder:
    """A DNS server on an address inside a namespace that answers A queries for `name` with
    `address` and notes every query it got."""

    CODE = r"""
import socket, struct, sys
bind, name, address = sys.argv[1], sys.argv[2].lower(), socket.inet_aton(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((bind, 53))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(512)
    labels, i = [], 12
    while i < len(data) and data[i]:
        labels.append(data[i + 1:i + 1 + data[i]].decode("ascii", "replace"))
        i += 1 + data[i]
    qname, question = ".".join(labels).lower(), data[12:i + 5]
    qtype = struct.unpack("!H", data[i + 1:i + 3])[0] if i + 3 <= len(data) else 0
    print("query", qname, qtype, flush=True)
    found = qname == name and qtype == 1
    answer = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + address if found else b""
    flags = 0x8180 if qname == name else 0x8183
    s.sendto(data[:2] + struct.pack("!HHHHH", flags, 1, int(found), 0, 0) + question + answer, peer)
"""

    def __init__(self, ns, bind, name, address):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, "/usr/bin/python3", "-u", "-c", self.CODE, bind, name, address],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_line("ready", 10)

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.strip())
                self.cond.notify_all()

    def wait_line(self, text, timeout):
        with self.cond:
            if not self.cond.wait_for(lambda: text in self.lines or self.proc.poll() is not None, timeout) \
                    or text not in self.lines:
                raise TimeoutError(f"the DNS responder said no {text!r}: {self.lines}")

    def queries(self):
        with self.cond:
            return [l for l in self.lines if l.startswith("query ")]

    def close(self):
        self.proc.kill()
        self.proc.wait(10)


def resolve(name):
    """The IPv4 addresses the system's resolver gives for name (a fresh process: it reads the
    resolv.conf of this moment)."""
    p = run("getent", "ahostsv4", name, check=False, timeout=30)
    return sorted({l.split()[0] for l in p.stdout.splitlines() if l.strip()})


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class World:
    def __init__(self, servers=1, routed=False, chained=False):
        """With `chained` the second server is an exit server behind all the others."""
        check_preconditions()
        self.dir = os.environ["NORVANE_SANDBOX_DIR"]
        self.resolv_orig = read_bytes(os.path.join(self.dir, "resolv.conf.orig")) \
            or read_bytes("/etc/resolv.conf")
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin, exist_ok=True)
        os.chmod(self.dir, 0o755)
        os.chmod(self.bin, 0o755)
        binary = os.path.join(self.bin, "norvane-daemon")
        shutil.copy(os.path.join(BUILD, "norvane-daemon"), binary)
        os.chmod(binary, 0o755)
        launcher = os.path.join(self.bin, "amneziawg-go")
        shutil.copy(launcher_path(), launcher)
        os.chown(launcher, 0, 0)
        os.chmod(launcher, 0o755)
        self.priv, self.pub = genkey()
        self.servers = []
        self.router = ROUTER_NS if routed else None
        if routed:
            # the client's one link leads to a router, the servers sit behind it
            R = ["ip", "-n", ROUTER_NS]
            run("ip", "netns", "add", ROUTER_NS)
            run("ip", "link", "add", "vr0", "type", "veth", "peer", "name", "vr1", "netns", ROUTER_NS)
            run(*R, "link", "set", "lo", "up")
            run(*R, "addr", "add", f"{ROUTER_NET}.1/24", "dev", "vr1")
            run(*R, "link", "set", "vr1", "up")
            run("ip", "netns", "exec", ROUTER_NS, "sysctl", "-qw", "net.ipv4.ip_forward=1")
            run("ip", "addr", "add", f"{ROUTER_NET}.2/24", "dev", "vr0")
            run("ip", "link", "set", "vr0", "up")
        for n in range(1, servers + 1):
            if chained and n == 2:
                continue
            self.servers.append(ServerPeer(n, self.pub).start(router=self.router))
        if chained:
            exit_server = ServerPeer(2, self.pub, EXIT_TUNNEL_NET).start(behind=self.servers)
            self.servers.insert(1, exit_server)
        # as on a real machine: the way out is the first server's link, or the router
        if routed:
            self.uplink, self.uplink_far = "vr0", (ROUTER_NS, "vr1")
            run("ip", "-n", ROUTER_NS, "route", "add", OUTSIDE_HOST, "via", self.servers[0].endpoint)
            run("ip", "route", "add", "default", "via", f"{ROUTER_NET}.1")
        else:
            self.uplink, self.uplink_far = self.servers[0].veth_cli, (self.servers[0].ns,
                                                                      self.servers[0].veth_srv)
            run("ip", "route", "add", "default", "via", self.servers[0].endpoint)
        self.service = Service(binary)
        self.clients = []

    def config(self, server=None, **changes):
        s = server or self.servers[0]
        cfg = {
            "type": "activate",
            "privateKey": self.priv,
            "serverPublicKey": s.pub,
            "serverPort": PORT,
            "serverIpv4AddrIn": s.endpoint,
            "deviceIpv4Address": f"{s.tunnel_net}.2/32",
            "serverIpv4Gateway": f"{s.tunnel_net}.1",
            "primaryDnsServer": f"{s.tunnel_net}.1",
            "hopType": "SingleHop",
            "deviceMTU": "1420",
            "PersistentKeepalive": "25",
            "allowedIPAddressRanges": [{"address": "0.0.0.0", "range": 0, "isIpv6": False}],
        }
        for k, v in changes.items():
            if v is None:
                cfg.pop(k, None)
            else:
                cfg[k] = v
        return cfg

    def client(self, uid=None):
        c = Client() if uid is None else Client.as_user(uid)
        self.clients.append(c)
        return c

    def close_clients(self):
        for c in self.clients:
            c.close()
        self.clients = []

    def activate(self, client, cfg=None, timeout=20):
        cfg = cfg or self.config()
        client.send(cfg)
        return client.wait_for(lambda o: o.get("type") in ("connected", "disconnected"), timeout)

    # --- what the service may change, read back from the system

    def state(self):
        rules = {}
        for fam in ("-4", "-6"):
            out = run("ip", fam, "rule", "show", check=False).stdout
            rules[fam] = sorted(l.split(":")[0] for l in out.splitlines()
                                if l.split(":")[0] in PRIORITIES + (CHAIN_PRIORITY,))
        return {
            "table": ok("nft", "list", "table", "inet", "norvane"),
            "chain guard": ok("nft", "list", "table", "inet", CHAIN_GUARD),
            "interface": ok("ip", "link", "show", "dev", IFNAME),
            "rules": rules,
            "routes": run("ip", "-4", "route", "show", "table", TABLE, check=False).stdout.strip()
                      + run("ip", "-6", "route", "show", "table", TABLE, check=False).stdout.strip(),
            "resolv.conf": read_bytes("/etc/resolv.conf"),
            "dns-state": os.path.exists(DNS_STATE),
            "tunnel child": tunnel_child_pids(),
        }

    def clean_state(self):
        return {
            "table": False, "chain guard": False, "interface": False, "rules": {"-4": [], "-6": []}, "routes": "",
            "resolv.conf": self.resolv_orig, "dns-state": False, "tunnel child": [],
        }

    def leftovers(self):
        """What differs from the clean state; empty when nothing was left behind."""
        now, clean = self.state(), self.clean_state()
        if self.resolv_orig is None:  # a DNS service on the bus owns the file
            del clean["resolv.conf"]
        return {k: now[k] for k in clean if now[k] != clean[k]}

    def ifindex(self):
        # not /sys/class/net: the sandbox's sysfs still shows the machine's own namespace
        return int(run("ip", "-o", "link", "show", "dev", IFNAME).stdout.split(":")[0])

    def ping(self, address, device=None, count=1, wait=1):
        args = ["ping", "-n", "-q", "-c", str(count), "-W", str(wait)]
        if device:
            args += ["-I", device]
        return ok(*args, address, timeout=count * wait + 10)

    def close(self):
        self.close_clients()
        if self.service.running():
            self.service.signal(signal.SIGTERM)
            try:
                self.service.wait_exit(30)
            except TimeoutError:
                pass
        for s in self.servers:
            s.stop()
        if self.router:
            run("ip", "netns", "del", self.router, check=False)

    def leak_counter(self):
        return LeakCounter(*self.uplink_far)

    def link_addresses(self):
        """The client's own addresses on its links to the servers."""
        return [f"{s.underlay}.2" for s in self.servers if s.linked]


def b64_to_hex(key):
    return base64.b64decode(key).hex()
