#!/usr/bin/python3
"""Two hops on one tunnel: an exit hop whose server runs the resolver the system is pointed at, and an
entry hop without a DNS server of its own, brought up after the exit hop and then switched to another
entry server. Names resolve through the exit's resolver all along."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import world as wl  # noqa: E402

RESOLVER = f"{wl.TUNNEL_NET}.1"  # the exit server's address inside its tunnel
NAME = "exit.norvane.test"
ANSWER = "203.0.113.77"


class MultiHop(e2e.WorldCase):
    servers = 3  # entry, exit, a second entry

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.entry, cls.exit, cls.other_entry = cls.w.servers
        cls.dns = wl.DnsResponder(cls.exit.ns, RESOLVER, NAME, ANSWER)
        cls.w.service.start()

    @classmethod
    def tearDownClass(cls):
        cls.dns.close()
        super().tearDownClass()

    def hop(self, server, hop_type, **changes):
        return self.w.config(server, hopType=hop_type, **changes)

    def entry_hop(self, server):
        # carries the traffic for the exit server's address; no resolver of its own
        return self.hop(server, "MultiHopEntry", primaryDnsServer="",
                        allowedIPAddressRanges=[{"address": self.exit.endpoint, "range": 32,
                                                 "isIpv6": False}])

    def assertResolves(self, when):
        asked = len(self.dns.queries())
        self.assertEqual(wl.resolve(NAME), [ANSWER], f"no answer {when}: {self.dns.queries()}")
        self.assertGreater(len(self.dns.queries()), asked, "the exit's resolver was not asked")

    def test_1_entry_hop_last_and_switched(self):
        user = self.w.client(wl.TEST_UID)
        self.connect(user, self.hop(self.exit, "MultiHopExit"), pubkey=self.exit.pub)
        resolv = wl.read_bytes("/etc/resolv.conf").decode()
        self.assertIn(f"nameserver {RESOLVER}", resolv)
        self.assertResolves("with the exit hop alone")

        self.connect(user, self.entry_hop(self.entry), pubkey=self.entry.pub)
        self.assertEqual(wl.read_bytes("/etc/resolv.conf").decode(), resolv)
        self.assertResolves("after the entry hop came up")

        index = self.w.ifindex()
        self.connect(user, self.entry_hop(self.other_entry), pubkey=self.other_entry.pub)
        self.assertEqual(self.w.ifindex(), index, "the entry hop was not switched")
        self.assertEqual(user.take("disconnected"), [])
        self.assertResolves("after the entry hop was switched")

        self.deactivate(user)
        self.assertClean()


if __name__ == "__main__":
    e2e.main()
