#!/usr/bin/python3
"""A host unlike the lab's: the server is not on the local link but behind a router, reached by the
default route, with strict reverse-path filtering (so the server's replies pass only when the
tunnel's mark counts in the check) and IPv6 disabled, while the configuration still carries an IPv6
device address as clients send it, and an IPv6 range as well."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import world as wl  # noqa: E402

GATEWAY = f"{wl.TUNNEL_NET}.1"


def sysctl(name, value=None):
    path = "/proc/sys/" + name.replace(".", "/")
    if value is not None:
        with open(path, "w") as f:
            f.write(f"{value}\n")
    with open(path) as f:
        return f.read().strip()


class StrictHost(e2e.WorldCase):
    routed = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # the sandbox's own network namespace: these settings end with it
        for conf in ("all", "default", cls.w.uplink):
            sysctl(f"net.ipv4.conf.{conf}.rp_filter", 1)
        sysctl("net.ipv4.conf.all.src_valid_mark", 0)  # the service has to turn it on itself
        for conf in ("all", "default"):
            sysctl(f"net.ipv6.conf.{conf}.disable_ipv6", 1)
        cls.w.service.start()

    def test_1_connects_and_carries_traffic(self):
        server = self.w.servers[0]
        self.assertTrue(self.w.ping(wl.OUTSIDE_HOST), "the world is broken: no way to the server")
        user = self.w.client(wl.TEST_UID)
        self.connect(user, self.w.config(deviceIpv6Address="fd77::2/128"))

        received = server.received_bytes()
        self.assertTrue(self.w.ping(GATEWAY, count=3), "no ping through the tunnel")
        self.assertTrue(self.w.ping(wl.OUTSIDE_HOST, count=3), "no ping to the server's host")
        self.assertGreater(server.received_bytes(), received)
        self.assertFalse(self.w.ping(wl.OUTSIDE_HOST, device=self.w.uplink), "a packet left outside")
        status = user.request({"type": "status"}, "status")
        self.assertIs(status["connected"], True, status)
        self.assertTrue(status["date"], status)

        self.deactivate(user)
        self.assertClean()
        self.assertTrue(self.w.ping(wl.OUTSIDE_HOST), "blocked after deactivation")

    def test_2_ipv6_range_on_a_host_without_ipv6(self):
        """The IPv6 range is skipped with a warning and the tunnel carries IPv4; outside the tunnel
        the firewall still lets no IPv6 through."""
        user = self.w.client(wl.TEST_UID)
        mark = self.w.service.mark()
        self.connect(user, self.w.config(deviceIpv6Address="fd77::2/128", allowedIPAddressRanges=[
            {"address": "0.0.0.0", "range": 0, "isIpv6": False},
            {"address": "::", "range": 0, "isIpv6": True}]))
        self.w.service.wait_log(r"Skipping the route for ::/0 as IPv6 is off on norvane0", after=mark)

        self.assertTrue(self.w.ping(GATEWAY, count=2), "no ping through the tunnel")
        self.assertFalse(self.w.ping(wl.OUTSIDE_HOST, device=self.w.uplink), "a packet left outside")
        output = wl.run("nft", "list", "chain", "inet", "norvane", "output").stdout
        rules = [l.strip() for l in output.splitlines() if l.startswith("\t\t")]
        accepted = [r for r in rules if "ipv6" in r and r.endswith("accept")]
        self.assertEqual(accepted, ['oifname "norvane0" meta nfproto ipv6 accept'], output)
        self.assertIn("reject with icmpx admin-prohibited", rules[-1], output)

        self.deactivate(user)
        self.assertClean()


if __name__ == "__main__":
    e2e.main()
