#!/usr/bin/python3
"""Figures of the whole service, measured in the sandbox (run through scripts/bench); nothing here is
asserted. Prints: activate -> "connected", the service's own share of it, the same wireguard-go
brought up by wg-quick, their ratio, the status round trip with 64 clients connected, the service's
RSS idle and connected, a crash-recovery loop, how often the allowed user is served while a
user that polkit refuses floods the socket, the status round trips of root and of a second client
while an allowed user has a hundred commands queued, the RSS after one client sent commands whose
type is about a megabyte of a character that the log writes escaped, and the activation and
deactivation times of a hop with 1, 1,000 and 17,000 ranges (a split-tunnel list by country), and the
same for two chained hops: the entry hop with 1, 1,000 and 17,000 ranges, the exit hop with as many
of its own, their activation, the take-down, the start after a crash with the chain up, and the
number of chain rules."""
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import world as wl  # noqa: E402

ROUNDS = int(os.environ.get("NORVANE_BENCH_ROUNDS", "5"))
CRASH_ROUNDS = int(os.environ.get("NORVANE_BENCH_CRASH_ROUNDS", "20"))
CLIENTS = 64
STATUS_REQUESTS = 640
WGQ = "wgq0"
FLOOD_HOLDERS = 64
FLOOD_CHURNERS = 32
FLOOD_SECONDS = float(os.environ.get("NORVANE_BENCH_FLOOD_SECONDS", "20"))
FLOOD_REPLY_TIMEOUT = 2.0
BACKLOG_COMMANDS = 100
BACKLOG_ROUNDS = int(os.environ.get("NORVANE_BENCH_BACKLOG_ROUNDS", "5"))
LONG_TYPE_COMMANDS = 200
# U+0080 takes two bytes on the wire, so the line stays within the service's 1 MiB; the log writes
# each one as six characters
LONG_TYPE_CHARACTERS = 524000
RANGE_COUNTS = (1, 1000, 17000)
RANGE_ROUNDS = int(os.environ.get("NORVANE_BENCH_RANGE_ROUNDS", "3"))
MAX_LINE = 1048576  # the longest command line the service reads


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, max(0, round(p / 100 * len(v) + 0.5) - 1))]


def fmt(values):
    return (f"median {statistics.median(values):7.1f} ms   min {min(values):7.1f}   "
            f"max {max(values):7.1f}   (n={len(values)})")


def activation_rounds(w, client):
    total, own = [], []
    for _ in range(ROUNDS):
        mark = w.service.mark()
        t0 = time.monotonic()
        ev = w.activate(client)
        t1 = time.monotonic()
        if ev.get("type") != "connected":
            raise RuntimeError(f"no connection: {ev}")
        t_cmd, _ = w.service.wait_log("Command received: activate", 5, after=mark)
        t_done, _ = w.service.wait_log("Connection status: 1", 5, after=mark)
        total.append((t1 - t0) * 1000)
        own.append((t_done - t_cmd) * 1000)
        client.send({"type": "deactivate"})
        client.wait_for("disconnected", 20)
        wl.wait_until(lambda: not w.leftovers(), 10, "leftovers after deactivate")
    return total, own


def wg_quick_rounds(w):
    server = w.servers[0]
    conf = f"/etc/wireguard/{WGQ}.conf"
    os.makedirs("/etc/wireguard", exist_ok=True)
    with open(os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(f"[Interface]\nPrivateKey = {w.priv}\nAddress = {wl.TUNNEL_NET}.2/32\nMTU = 1420\n\n"
                f"[Peer]\nPublicKey = {server.pub}\nEndpoint = {server.endpoint}:{wl.PORT}\n"
                f"AllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n")
    # wg-quick lets wireguard-go daemonise; a WG_PROCESS_FOREGROUND other than 1 in its
    # environment would make it fork itself over and over
    env = {k: v for k, v in os.environ.items() if k != "WG_PROCESS_FOREGROUND"}
    env.update(WG_QUICK_USERSPACE_IMPLEMENTATION=os.path.join(w.bin, "amneziawg-go"), LOG_LEVEL="error")
    times = []
    for _ in range(ROUNDS):
        t0 = time.monotonic()
        # no pipes: the daemonised wireguard-go would hold them open
        subprocess.run(["wg-quick", "up", WGQ], env=env, check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def handshake():
            out = wl.run("wg", "show", WGQ, "latest-handshakes", check=False).stdout.split()
            return len(out) >= 2 and out[1] != "0"
        wl.wait_until(handshake, 20, "wg-quick: no handshake", interval=0.002)
        times.append((time.monotonic() - t0) * 1000)
        subprocess.run(["wg-quick", "down", WGQ], env=env, check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wl.wait_until(lambda: not wl.ok("ip", "link", "show", "dev", WGQ), 10, "wg-quick down")
    return times


def status_round_trips(w):
    clients = []
    try:
        for _ in range(CLIENTS):
            # one at a time: a burst of connects overruns the listen backlog (EAGAIN)
            clients.append(wl.Client())
            clients[-1].request({"type": "status"}, "status")
        times = []
        for i in range(STATUS_REQUESTS):
            c = clients[i % CLIENTS]
            t0 = time.perf_counter()
            c.request({"type": "status"}, "status", timeout=10)
            times.append((time.perf_counter() - t0) * 1000)
        return times
    finally:
        for c in clients:
            c.close()


def flooder(hold, deadline):
    """A process of the refused user that connects until the deadline: holding each socket until the
    service closes it, or closing it at once."""
    os.setgroups([])
    os.setgid(wl.OTHER_UID)
    os.setuid(wl.OTHER_UID)
    while time.monotonic() < deadline:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.settimeout(1.0)
            s.connect(wl.SOCKET_PATH)
            if hold:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                s.recv(1)
        except OSError:
            pass
        finally:
            s.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def refused_flood(w):
    """The allowed user connects every 100 ms and asks for the status while 64 holding and 32
    churning processes of a refused user connect in a loop; returns (served, attempts, service CPU
    share, log growth in bytes per second), the first two per kind of connect."""
    deadline = time.monotonic() + FLOOD_SECONDS + 2
    children = []
    for i in range(FLOOD_HOLDERS + FLOOD_CHURNERS):
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                flooder(i < FLOOD_HOLDERS, deadline)
            except BaseException:
                code = 1
            os._exit(code)
        children.append(pid)
    # attempts alternate between a connect that waits for room in the listen queue (a blocking client)
    # and one that fails at once when the queue is full
    served = {True: 0, False: 0}
    attempts = {True: 0, False: 0}
    try:
        time.sleep(1)  # let the flood build up before measuring
        cpu0, log0, t0 = cpu_seconds(w.service.pid()), os.path.getsize(wl.LOG_FILE), time.monotonic()
        tick = t0
        while time.monotonic() < t0 + FLOOD_SECONDS:
            waits = sum(attempts.values()) % 2 == 0
            attempts[waits] += 1
            c = None
            try:
                c = wl.Client.as_user(wl.TEST_UID, wait_for_room=waits)
                if c.request({"type": "status"}, "status", timeout=FLOOD_REPLY_TIMEOUT):
                    served[waits] += 1
            except (wl.ClientError, OSError):
                pass
            finally:
                if c:
                    c.close()
            tick += 0.1
            time.sleep(max(0.0, tick - time.monotonic()))
        elapsed = time.monotonic() - t0
        cpu = (cpu_seconds(w.service.pid()) - cpu0) / elapsed
        log_rate = (os.path.getsize(wl.LOG_FILE) - log0) / elapsed
    finally:
        for pid in children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in children:
            os.waitpid(pid, 0)
    return served, attempts, cpu, log_rate


def long_type_memory(w):
    """The service's RSS in kB before and after one client sent unknown commands with long types, all
different."""
    rss_before = w.service.rss_kb()
    c = wl.Client()
    try:
        # each type another, so that the log does not fold them into one
        for i in range(LONG_TYPE_COMMANDS):
            command = {"type": f"{i:03d}" + "\u0080" * LONG_TYPE_CHARACTERS}
            c.send(json.dumps(command, ensure_ascii=False).encode() + b"\n")
        c.request({"type": "status"}, "status", timeout=300)
    finally:
        c.close()
    return rss_before, w.service.rss_kb()


def print_long_type_memory(w):
    before, after = long_type_memory(w)
    print(f"\nRSS after {LONG_TYPE_COMMANDS} unknown commands, each with a type of {LONG_TYPE_CHARACTERS} x U+0080: "
          f"{after / 1024:.1f} MiB (before {before / 1024:.1f} MiB, target < 64 MiB)")


def one_deactivate_ms(client, rounds=20):
    """The time of one command that waits for polkit, as an allowed user sees it."""
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        client.send({"type": "deactivate"})
        client.wait_for("disconnected", 20)
        times.append((time.perf_counter() - t0) * 1000)
    return times


def backlog_round(w):
    """One allowed user writes BACKLOG_COMMANDS deactivates at once; 100 ms later root and a second
    client of that user ask for the status. Returns the two status
    round trips and the time the whole backlog took, in ms."""
    flooding = wl.Client.as_user(wl.TEST_UID)
    second = wl.Client.as_user(wl.TEST_UID)
    root = wl.Client()
    try:
        for c in (flooding, second, root):
            c.request({"type": "status"}, "status")
        t0 = time.perf_counter()
        flooding.send(b'{"type":"deactivate"}\n' * BACKLOG_COMMANDS)
        # the client sees no event of the backlog before the service writes, which the old way of
        # carrying out commands did only after all of them: give it time to be under way instead
        time.sleep(0.1)
        t_root = time.perf_counter()
        root.send({"type": "status"})
        t_second = time.perf_counter()
        second.send({"type": "status"})
        root.wait_for("status", 120)
        root_ms = (time.perf_counter() - t_root) * 1000
        second.wait_for("status", 120)
        second_ms = (time.perf_counter() - t_second) * 1000
        for _ in range(BACKLOG_COMMANDS):
            flooding.wait_for("disconnected", 120)
        return root_ms, second_ms, (time.perf_counter() - t0) * 1000
    finally:
        for c in (flooding, second, root):
            c.close()


def print_backlog(w):
    allowed = wl.Client.as_user(wl.TEST_UID)
    try:
        single = one_deactivate_ms(allowed)
    finally:
        allowed.close()
    rounds = [backlog_round(w) for _ in range(BACKLOG_ROUNDS)]
    print(f"\nstatus while an allowed user has {BACKLOG_COMMANDS} deactivates queued (one write):")
    print(f"  one deactivate of an allowed user (re-checked by polkit): {fmt(single)}")
    print(f"  root's status:                                            {fmt([r[0] for r in rounds])}")
    print(f"  status of a second client of that user:                   {fmt([r[1] for r in rounds])}")
    print(f"  the whole backlog:                                        {fmt([r[2] for r in rounds])}")
    print("  (target: root within the time of one command, the second client within one command per busy peer)")


def many_ranges(count, first=11):
    """`count` distinct /24 ranges from `first`.0.0.0 on, clear of the test world's own addresses."""
    return [{"address": f"{first + n // 65536}.{n // 256 % 256}.{n % 256}.0", "range": 24, "isIpv6": False}
            for n in range(count)]


def range_rounds(w, count):
    """Activation ("Command received: activate" -> "Connection status: 1", and the client's view up to
    "connected") and deactivation times (up to a clean system) of a single hop with `count` ranges,
    in ms; and the size of its command line in bytes."""
    cfg = w.config(allowedIPAddressRanges=many_ranges(count))
    line = len(json.dumps(cfg, separators=(",", ":")).encode()) + 1
    client = w.client()
    own, total, down = [], [], []
    try:
        for _ in range(RANGE_ROUNDS):
            mark = w.service.mark()
            t0 = time.monotonic()
            ev = w.activate(client, cfg, timeout=300)
            t1 = time.monotonic()
            if ev.get("type") != "connected":
                raise RuntimeError(f"no connection with {count} ranges: {ev}")
            t_cmd, _ = w.service.wait_log("Command received: activate", 5, after=mark)
            t_done, _ = w.service.wait_log("Connection status: 1", 5, after=mark)
            own.append((t_done - t_cmd) * 1000)
            total.append((t1 - t0) * 1000)
            # the reply comes before the take-down: until the routes are gone
            t0 = time.monotonic()
            client.send({"type": "deactivate"})
            client.wait_for("disconnected", 300)
            wl.wait_until(lambda: not w.leftovers(), 300, f"leftovers after {count} ranges")
            down.append((time.monotonic() - t0) * 1000)
    finally:
        w.close_clients()
    return own, total, down, line


def print_ranges(w):
    print(f"\nactivation with many ranges (single hop, {RANGE_ROUNDS} rounds each; the service's own share, "
          f"\"Command received: activate\" -> \"Connection status: 1\"):")
    medians = {}
    for count in RANGE_COUNTS:
        own, total, down, line = range_rounds(w, count)
        medians[count] = statistics.median(own)
        fits = "fits" if line <= MAX_LINE else "DOES NOT FIT"
        print(f"  {count:6d} ranges, command line {line / 1024:7.1f} KiB ({fits} in {MAX_LINE // 1024} KiB):")
        print(f"    activation (own share)    {fmt(own)}")
        print(f"    activate -> \"connected\"   {fmt(total)}")
        print(f"    deactivate -> all gone    {fmt(down)}")
    first, last = RANGE_COUNTS[0], RANGE_COUNTS[-1]
    print(f"  ratio {last} : {first} ranges (medians of the own share): "
          f"{medians[last] / medians[first]:.2f}   (target < 10)")


def own_share(w, mark):
    t_cmd, _ = w.service.wait_log("Command received: activate", 5, after=mark)
    t_done, _ = w.service.wait_log("Connection status: 1", 5, after=mark)
    return (t_done - t_cmd) * 1000


def chain_rule_count():
    out = wl.run("ip", "-4", "rule", "show").stdout
    return sum(1 for l in out.splitlines() if l.split(":")[0] == wl.CHAIN_PRIORITY)


def two_hop_rounds(w, count):
    """Two chained hops, the entry hop with `count` ranges (the exit server's address first) and the
    exit hop with `count` ranges of its own: each activation's own share, the take-down up to a clean
    system, and the start after a SIGKILL with the chain up, up to the open control socket, in ms;
    and the number of chain rules while both are up."""
    entry_server, exit_server = w.servers[0], w.servers[1]
    entry = w.config(entry_server, hopType="MultiHopEntry", primaryDnsServer="",
                     allowedIPAddressRanges=[{"address": exit_server.endpoint, "range": 32, "isIpv6": False}]
                     + many_ranges(count - 1))
    exit_hop = w.config(exit_server, hopType="MultiHopExit", allowedIPAddressRanges=many_ranges(count, 12))
    figures = {"entry": [], "exit": [], "down": [], "restart": []}
    rules = 0
    for n in range(RANGE_ROUNDS * 2):
        client = w.client()
        try:
            for name, cfg, server in (("entry", entry, entry_server), ("exit", exit_hop, exit_server)):
                mark = w.service.mark()
                ev = w.activate(client, cfg, timeout=300)
                if ev.get("type") != "connected" or ev.get("pubkey") != server.pub:
                    raise RuntimeError(f"no {name} hop with {count} ranges: {ev}")
                figures[name].append(own_share(w, mark))
            rules = chain_rule_count()
            t0 = time.monotonic()
            if n % 2 == 0:
                client.send({"type": "deactivate"})
                client.wait_for("disconnected", 300)
                wl.wait_until(lambda: not w.leftovers(), 300, f"leftovers after two hops with {count} ranges")
                figures["down"].append((time.monotonic() - t0) * 1000)
                continue
        finally:
            w.close_clients()
        w.service.signal(signal.SIGKILL)
        w.service.wait_exit(10)
        t0 = time.monotonic()
        w.service.start(timeout=300)
        figures["restart"].append((time.monotonic() - t0) * 1000)
        left = w.leftovers()
        if left:
            raise RuntimeError(f"the start after a crash with {count} ranges left {left}")
    return figures, rules


def print_two_hops():
    """In a chained world of its own: the exit server behind the entry server."""
    w = wl.World(servers=3, chained=True)
    try:
        w.service.start()
        t0 = time.monotonic()
        w.service.signal(signal.SIGTERM)
        w.service.wait_exit(30)
        w.service.start()
        plain_start = (time.monotonic() - t0) * 1000
        print(f"\ntwo chained hops ({RANGE_ROUNDS} rounds of each ending; own shares, \"Command received: "
              f"activate\" -> \"Connection status: 1\"):")
        print(f"  stop and start with nothing to clean up, to socket ready: {plain_start:.0f} ms")
        medians = {}
        for count in RANGE_COUNTS:
            figures, rules = two_hop_rounds(w, count)
            medians[count] = {k: statistics.median(v) for k, v in figures.items()}
            print(f"  {count:6d} entry ranges and {count} exit ranges, {rules} chain rule(s) while up:")
            print(f"    entry hop activation      {fmt(figures['entry'])}")
            print(f"    exit hop activation       {fmt(figures['exit'])}")
            print(f"    deactivate -> all gone    {fmt(figures['down'])}")
            print(f"    SIGKILL, start -> socket  {fmt(figures['restart'])}")
        # as a run that wrote one rule per chained range would have left them
        leftover = RANGE_COUNTS[-1]
        w.service.signal(signal.SIGKILL)
        w.service.wait_exit(10)
        wl.run("ip", "-4", "-batch", "-", timeout=120, input="".join(
            f"rule add priority {wl.CHAIN_PRIORITY} to {r['address']}/24 fwmark 37799 table {wl.TABLE}\n"
            for r in many_ranges(leftover)))
        t0 = time.monotonic()
        w.service.start(timeout=600)
        print(f"  start with {leftover} leftover chain rules, to socket ready: "
              f"{(time.monotonic() - t0) * 1000:.0f} ms, {chain_rule_count()} left")
        first, last = RANGE_COUNTS[0], RANGE_COUNTS[-1]
        for key, what in (("entry", "entry activation"), ("exit", "exit activation"), ("down", "take-down")):
            print(f"  ratio {last} : {first} ranges, {what} (medians): "
                  f"{medians[last][key] / medians[first][key]:.2f}   (target < 10)")
    finally:
        w.close()


def crash_loop(w):
    clean, details = 0, []
    for i in range(CRASH_ROUNDS):
        w.service.start()
        c = wl.Client()
        ev = w.activate(c)
        if ev.get("type") != "connected":
            details.append(f"round {i + 1}: no connection {ev}")
            c.close()
            w.service.signal(signal.SIGKILL)
            w.service.wait_exit(10)
            continue
        w.service.signal(signal.SIGKILL)
        w.service.wait_exit(10)
        c.close()
        dirty = bool(w.leftovers())
        t0 = time.monotonic()
        w.service.start()
        t_ready = (time.monotonic() - t0) * 1000
        left = w.leftovers()
        if dirty and not left:
            clean += 1
        else:
            details.append(f"round {i + 1}: left {left}" if left else f"round {i + 1}: crash left nothing")
        details.append(f"round {i + 1}: restart to socket ready {t_ready:.0f} ms")
        w.service.signal(signal.SIGTERM)
        w.service.wait_exit(30)
    return clean, details


def print_flood(w):
    served, attempts, cpu, log_rate = refused_flood(w)
    print(f"\nallowed user against {FLOOD_HOLDERS} holding and {FLOOD_CHURNERS} churning processes of a "
          f"refused user, {FLOOD_SECONDS:.0f} s, served = status reply within {FLOOD_REPLY_TIMEOUT:.0f} s:")
    for waits, what in ((True, "connect waiting for room in the queue"), (False, "connect failing on a full queue")):
        print(f"  {what}:  {100 * served[waits] / max(1, attempts[waits]):5.1f} %   "
              f"({served[waits]}/{attempts[waits]}, target >= 95 %)")
    print(f"  service CPU {100 * cpu:.0f} %   service log growth {log_rate / 1024:.0f} KiB/s")


def main():
    only = os.environ.get("NORVANE_BENCH_ONLY")
    if only in (None, "twohops"):
        try:
            print_two_hops()
        except wl.Precondition as e:
            print(f"bench: precondition failed: {e}", file=sys.stderr)
            return 1
        if only == "twohops":
            return 0
    try:
        w = wl.World(servers=1)
    except wl.Precondition as e:
        print(f"bench: precondition failed: {e}", file=sys.stderr)
        return 1
    try:
        print(f"norvane-daemon benchmark in the sandbox ({os.cpu_count()} CPUs), {time.strftime('%F %T')}")
        w.service.start()
        if only in (None, "backlog"):
            print_backlog(w)
        if only == "backlog":
            return 0
        if only in (None, "memory"):
            print_long_type_memory(w)
        if only == "memory":
            return 0
        if only != "ranges":
            print_flood(w)
        if only == "flood":
            return 0
        print_ranges(w)
        if only == "ranges":
            return 0
        time.sleep(1)  # settle, so that idle means idle
        rss_idle = w.service.rss_kb()
        client = w.client()
        total, own = activation_rounds(w, client)
        ev = w.activate(client)
        assert ev.get("type") == "connected", ev
        status = status_round_trips(w)
        rss_connected = w.service.rss_kb()
        client.send({"type": "deactivate"})
        client.wait_for("disconnected", 20)
        w.close_clients()
        w.service.signal(signal.SIGTERM)
        w.service.wait_exit(30)
        wl.wait_until(lambda: not w.leftovers(), 10, "leftovers after stop")

        quick = wg_quick_rounds(w)

        print(f"\nactivate -> \"connected\" event (client's view):   {fmt(total)}")
        print(f"  the service's own share (\"Command received: activate\" -> \"Connection status: 1\", "
              f"after the last route and the firewall):")
        print(f"                                                  {fmt(own)}")
        print(f"wg-quick up -> first handshake (same wireguard-go launcher, wg-tools):")
        print(f"                                                  {fmt(quick)}")
        print(f"ratio service / wg-quick (medians):               "
              f"{statistics.median(total) / statistics.median(quick):.2f}")
        print(f"status round trip, {CLIENTS} clients connected, {STATUS_REQUESTS} requests while connected:")
        print(f"                                                  median {statistics.median(status):.3f} ms"
              f"   p99 {pct(status, 99):.3f} ms   max {max(status):.3f} ms")
        print(f"RSS of the service: idle {rss_idle} kB, connected with {CLIENTS} clients {rss_connected} kB")

        clean, details = crash_loop(w)
        print(f"\ncrash recovery (SIGKILL while connected, then one start): {clean}/{CRASH_ROUNDS} rounds "
              f"left nothing behind (table, {wl.IFNAME}, rules {'/'.join(wl.PRIORITIES)}, table "
              f"{wl.TABLE} routes, resolv.conf byte-identical, DNS state file)")
        ready = [float(d.split()[-2]) for d in details if "socket ready" in d]
        if ready:
            print(f"  restart after a crash to socket ready:        {fmt(ready)}")
        for d in details:
            if "socket ready" not in d:
                print(f"  {d}")
        return 0 if clean == CRASH_ROUNDS else 1
    finally:
        w.close()


if __name__ == "__main__":
    sys.exit(main())
