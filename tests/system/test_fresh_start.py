#!/usr/bin/python3
"""A hop sent again with other addresses or gateways starts afresh: with two hops up, the other hop
of the chain comes back as it was, and the chain holds; a single hop sent while the chain is up
replaces it, and nothing of the chain stays on the device. The service's stop with the chain up tells
each client "disconnected" once. The world is that of the two-hop tests: the exit server sits behind
the entry servers and runs the resolver the system is pointed at."""
import os
import signal
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import world as wl  # noqa: E402

RESOLVER, NAME, ANSWER = e2e.CHAIN_RESOLVER, e2e.CHAIN_NAME, e2e.CHAIN_ANSWER
UAPI = f"/run/norvane/amneziawg/{wl.IFNAME}.sock"


def device_peers():
    """The public keys (hex) of the peers the tunnel child holds, read over its UAPI socket."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(UAPI)
        s.sendall(b"get=1\n\n")
        reply = b""
        while not reply.endswith(b"\n\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return sorted(l.split("=", 1)[1] for l in reply.decode().splitlines() if l.startswith("public_key="))


def chain_rules():
    out = wl.run("ip", "-4", "rule", "show").stdout
    return [l for l in out.splitlines() if l.split(":")[0] == wl.CHAIN_PRIORITY]


class FreshStart(e2e.ChainCase):
    def entry_hop(self, **changes):
        # carries the traffic for the exit server's address; no resolver of its own
        return self.w.config(self.entry, hopType="MultiHopEntry", primaryDnsServer="",
                             allowedIPAddressRanges=[{"address": self.exit.endpoint, "range": 32,
                                                      "isIpv6": False}], **changes)

    def exit_hop(self, **changes):
        return self.w.config(self.exit, hopType="MultiHopExit", **changes)

    def bring_up_the_chain(self, user):
        self.connect(user, self.entry_hop(), pubkey=self.entry.pub)
        self.connect(user, self.exit_hop(), pubkey=self.exit.pub)

    def assertChained(self, when):
        """Both hops on the device, the exit's traffic answered through the entry, and nothing reaches
        the exit server straight from the client."""
        self.assertEqual(device_peers(), sorted(wl.b64_to_hex(s.pub) for s in (self.entry, self.exit)), when)
        self.assertTrue(chain_rules(), f"no chain rule {when}")
        bypassed = self.bypass.packets()
        carried = self.entry.received_bytes()
        asked = len(self.dns.queries())
        self.assertTrue(self.w.ping(RESOLVER, count=2), f"no ping through the exit {when}")
        self.assertGreater(self.entry.received_bytes(), carried, f"the entry carried nothing {when}")
        self.assertEqual(wl.resolve(NAME), [ANSWER], f"no answer {when}")
        wl.wait_until(lambda: len(self.dns.queries()) > asked, 5, f"the exit's resolver was not asked {when}")
        self.assertEqual(self.bypass.packets(), bypassed,
                         f"the exit server got packets from the client's own address {when}")

    def test_1_a_hop_of_the_chain_sent_again(self):
        """Another in-tunnel gateway is a fresh start: every hop goes under the firewall and both come
        back, the one sent with its new settings, the other as it was; no client hears
        "disconnected", and each hop's connection is announced again."""
        cases = {
            "entry hop": lambda: self.entry_hop(serverIpv4Gateway=f"{wl.TUNNEL_NET}.254"),
            "exit hop": lambda: self.exit_hop(serverIpv4Gateway=f"{wl.EXIT_TUNNEL_NET}.254"),
        }
        for name, config in cases.items():
            with self.subTest(name):
                user = self.w.client(wl.TEST_UID)
                watcher = self.w.client()
                self.bring_up_the_chain(user)
                watcher.wait_for(lambda o: o.get("pubkey") == self.exit.pub, 10)
                self.assertChained("before")
                mark = self.w.service.mark()

                user.send(config())
                self.assertEqual(self.wait_connected(user, 2), {self.entry.pub, self.exit.pub}, name)
                self.w.service.wait_log("Server switching not supported", after=mark)
                self.assertChained(f"after the {name} was sent again")
                for c in (user, watcher):
                    self.assertEqual(c.take("disconnected"), [], c.received)
                self.deactivate(user)
                self.assertClean()
                self.w.close_clients()

    def test_2_single_hop_replaces_the_chain(self):
        user = self.w.client(wl.TEST_UID)
        self.bring_up_the_chain(user)
        self.assertChained("before")

        single = self.w.config(self.other_entry)
        self.connect(user, single, pubkey=self.other_entry.pub)
        self.assertEqual(device_peers(), [wl.b64_to_hex(self.other_entry.pub)])
        self.assertEqual(chain_rules(), [])
        self.assertEqual(self.w.state()["rules"]["-4"], list(wl.PRIORITIES))
        resolv = wl.read_bytes("/etc/resolv.conf").decode()
        self.assertIn(f"nameserver {wl.TUNNEL_NET}.1", resolv)
        self.assertNotIn(RESOLVER, resolv)
        received = self.other_entry.received_bytes()
        self.assertTrue(self.w.ping(f"{wl.TUNNEL_NET}.1", count=2), "no ping through the single hop")
        self.assertGreater(self.other_entry.received_bytes(), received)
        status = user.request({"type": "status"}, "status")
        self.assertEqual(status["serverIpv4Gateway"], f"{wl.TUNNEL_NET}.1", status)

        self.deactivate(user)
        self.assertClean()

    def test_3_stop_with_the_chain_up_tells_once(self):
        user = self.w.client(wl.TEST_UID)
        watcher = self.w.client()
        self.bring_up_the_chain(user)
        watcher.wait_for(lambda o: o.get("pubkey") == self.exit.pub, 10)

        self.w.service.signal(signal.SIGTERM)
        self.assertEqual(self.w.service.wait_exit(30), 0)
        for c in (user, watcher):
            c.wait_closed(10)
            c.take("connected")
            self.assertEqual(len(c.take("disconnected")), 1, c.received)
            self.assertEqual(c.pending, [])
        self.assertClean(timeout=0)
        self.w.service.start()


if __name__ == "__main__":
    e2e.main()
