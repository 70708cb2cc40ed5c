#!/usr/bin/python3
"""The service's main job, shown step by step in the sandbox (run through scripts/demo)."""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import world as wl  # noqa: E402

GATEWAY = f"{wl.TUNNEL_NET}.1"


def step(text):
    print(f"\n== {text}", flush=True)


def show(label, text):
    text = text.strip() if isinstance(text, str) else text
    print(f"  {label}:")
    for line in (text or "(none)").splitlines():
        print(f"    {line}")


def snapshot(w):
    s = w.state()
    rules = wl.run("ip", "-4", "rule", "show").stdout
    link = wl.run("ip", "-br", "addr", "show", "dev", wl.IFNAME, check=False)
    return {
        "nftables table inet norvane": "present" if s["table"] else "absent",
        f"interface {wl.IFNAME}": link.stdout.strip() if s["interface"] and link.returncode == 0
        else "absent",
        "policy rules": rules,
        f"routes of table {wl.TABLE}": s["routes"] or "(empty)",
        "/etc/resolv.conf": (s["resolv.conf"] or b"").decode(),
    }


def main():
    try:
        w = wl.World(servers=1)
    except wl.Precondition as e:
        print(f"demo: precondition failed: {e}", file=sys.stderr)
        return 1
    code = 1
    try:
        server = w.servers[0]
        step("The machine before (a namespace of its own: the machine's own network is not touched)")
        before = snapshot(w)
        for k, v in before.items():
            show(k, v)
        print(f"  server peer: wireguard-go in namespace {server.ns}, endpoint {server.endpoint}:{wl.PORT}")
        print(f"  server public key: {server.pub}")
        print(f"  client public key: {w.pub}  (a fresh key pair from wg genkey)")

        step("Start norvane-daemon")
        w.service.start()
        print(f"  pid {w.service.pid()}, listening on {wl.SOCKET_PATH}")

        step("Activate as the desktop user norvanetest (polkit allows it)")
        client = w.client(wl.TEST_UID)
        t0 = time.monotonic()
        event = w.activate(client)
        ms = (time.monotonic() - t0) * 1000
        print(f"  <- {event}  after {ms:.0f} ms")
        if event.get("type") != "connected":
            raise RuntimeError("the service did not connect")

        step("Status")
        print(f"  <- {client.request({'type': 'status'}, 'status')}")

        step(f"Ping the server's tunnel address {GATEWAY} through {wl.IFNAME}")
        p = wl.run("ping", "-n", "-c", "3", "-i", "0.3", "-W", "1", GATEWAY, check=False)
        print("    " + "\n    ".join(p.stdout.strip().splitlines()[-2:]))
        leak = w.ping(wl.OUTSIDE_HOST, device=server.veth_cli)
        print(f"  a packet to {wl.OUTSIDE_HOST} forced out of {server.veth_cli}, around the tunnel: "
              f"{'DELIVERED (leak!)' if leak else 'blocked by the kill switch'}")

        step("The machine while connected")
        for k, v in snapshot(w).items():
            show(k, v)

        step("Deactivate")
        client.send({"type": "deactivate"})
        print(f"  <- {client.wait_for('disconnected', 20)}")
        # "disconnected" leaves before the take-down; the reply to the next command comes after it
        print(f"  <- {client.request({'type': 'status'}, 'status')}  (the take-down is over)")

        step("The machine after: compared with before")
        after = snapshot(w)
        same = True
        for k in before:
            equal = before[k] == after[k]
            same &= equal
            print(f"  {k}: {'as before' if equal else 'DIFFERENT'}")
            if not equal:
                show("now", after[k])
        resolv_identical = wl.read_bytes("/etc/resolv.conf") == w.resolv_orig
        print(f"  /etc/resolv.conf byte-identical to the original: {'yes' if resolv_identical else 'NO'}")

        step("Stop the service (SIGTERM)")
        w.close_clients()
        w.service.signal(signal.SIGTERM)
        rc = w.service.wait_exit(30)
        print(f"  exit code {rc}; last log line: {w.service.text().splitlines()[-1]}")
        code = 0 if same and resolv_identical and rc == 0 and not leak else 1
        print("\nDemo " + ("succeeded." if code == 0 else "FAILED."))
    except Exception as e:
        print(f"\ndemo failed: {e}\n--- service output ---\n{w.service.text()}", file=sys.stderr)
    finally:
        w.close()
    return code


if __name__ == "__main__":
    sys.exit(main())
