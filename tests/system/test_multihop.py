#!/usr/bin/python3
"""Two hops on one tunnel, chained: the exit server sits behind the entry servers, which forward to
it, and answers the client's own addresses as well, as a server on the internet does; each server
knows the client by its own hop's device address in the tunnel, and the exit server pings the
client's exit address once a second throughout. What reaches the exit server from the client's own
addresses is counted: once the chain is up, nothing does, and nothing as it goes. The exit hop's server
runs the resolver the system is pointed at, the entry hop has none. Both activation orders connect
(the exit hop, first, reaches its server straight until the chain is up), the entry hop is switched
to another entry server under a running exit hop, and a service killed with the chain up leaves
nothing after its next start. The chain also holds through switches between nested ranges and as
the entry server moves into and out of its range, is one rule for the exit server however many
ranges the entry hop has and leaves none behind, also after a start that finds thousands, keeps a range that both hops list (or one of the entry hop inside one of the exit hop) with the
exit hop in either order, and carries the exit server's own address when both hops take
everything."""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import world as wl  # noqa: E402

RESOLVER, NAME, ANSWER = e2e.CHAIN_RESOLVER, e2e.CHAIN_NAME, e2e.CHAIN_ANSWER
# an exit hop that takes none of the entry hop's ranges: only the exit server's tunnel
EXIT_TUNNEL_ONLY = [f"{wl.EXIT_TUNNEL_NET}.0/24"]


def ranges_of(texts):
    out = []
    for text in texts:
        address, length = text.split("/")
        out.append({"address": address, "range": int(length), "isIpv6": ":" in address})
    return out


def chain_rules():
    """The destinations of the IPv4 rules at the chain priority, as `ip` shows them."""
    out = wl.run("ip", "-4", "rule", "show").stdout
    return sorted(l.split()[4] for l in out.splitlines() if l.split(":")[0] == wl.CHAIN_PRIORITY)


def all_rules():
    return wl.run("ip", "-4", "rule", "show").stdout + wl.run("ip", "-6", "rule", "show", check=False).stdout


class MultiHop(e2e.ChainCase):
    def exit_hop(self):
        return self.w.config(self.exit, hopType="MultiHopExit")

    def exit_hop_with(self, ranges):
        return self.w.config(self.exit, hopType="MultiHopExit", allowedIPAddressRanges=ranges_of(ranges))

    def entry_hop(self, server, ranges=None):
        # carries the traffic for the exit server's address; no resolver of its own
        return self.w.config(server, hopType="MultiHopEntry", primaryDnsServer="",
                             allowedIPAddressRanges=ranges_of(ranges or [f"{self.exit.endpoint}/32"]))

    def assertResolves(self, when):
        asked = len(self.dns.queries())
        self.assertEqual(wl.resolve(NAME), [ANSWER], f"no answer {when}: {self.dns.queries()}")
        # the responder's lines come in through a reader thread, after getent has its answer
        try:
            wl.wait_until(lambda: len(self.dns.queries()) > asked, 5, "no query")
        except TimeoutError:
            self.fail(f"the exit's resolver was not asked {when}")

    def assertChained(self, entry, when):
        """Traffic through the exit is answered and goes through `entry`; from now on the exit
        server gets nothing straight from the client."""
        bypassed = self.bypass.packets()
        carried = entry.received_bytes()
        self.assertTrue(self.w.ping(RESOLVER, count=2), f"no ping through the exit {when}")
        self.assertGreater(entry.received_bytes(), carried, f"the entry carried nothing {when}")
        self.assertResolves(when)
        self.assertIn(wl.CHAIN_PRIORITY, self.w.state()["rules"]["-4"])
        self.assertEqual(self.bypass.packets(), bypassed,
                         f"the exit server got packets from the client's own address {when}")

    def test_1_entry_then_exit_and_entry_switched(self):
        user = self.w.client(wl.TEST_UID)
        self.connect(user, self.entry_hop(self.entry), pubkey=self.entry.pub)
        self.connect(user, self.exit_hop(), pubkey=self.exit.pub)
        self.assertIn(f"nameserver {RESOLVER}", wl.read_bytes("/etc/resolv.conf").decode())
        self.assertChained(self.entry, "with the entry hop up first")

        index = self.w.ifindex()
        self.connect(user, self.entry_hop(self.other_entry), pubkey=self.other_entry.pub)
        self.assertEqual(self.w.ifindex(), index, "the entry hop was not switched")
        self.assertEqual(user.take("disconnected"), [])
        self.assertChained(self.other_entry, "after the entry hop was switched")

        self.deactivate(user)
        self.assertClean()
        self.assertEqual(self.bypass.packets(), 0, "the exit server learnt the client's address")

    def test_2_exit_then_entry_and_the_next_start(self):
        """Until the entry hop is up, the exit hop reaches its server straight; once the chain is
        there, the exit hop's packets take it, although the tunnel child had its server's answers
        from the uplink."""
        user = self.w.client(wl.TEST_UID)
        bypassed = self.bypass.packets()
        self.connect(user, self.exit_hop(), pubkey=self.exit.pub)
        self.assertGreater(self.bypass.packets(), bypassed, "the exit hop did not reach its server straight")
        resolv = wl.read_bytes("/etc/resolv.conf").decode()
        self.assertIn(f"nameserver {RESOLVER}", resolv)

        self.connect(user, self.entry_hop(self.entry), pubkey=self.entry.pub)
        self.assertEqual(wl.read_bytes("/etc/resolv.conf").decode(), resolv)
        self.assertChained(self.entry, "with the exit hop up first")

        self.w.service.signal(signal.SIGKILL)
        self.w.service.wait_exit(10)
        self.w.close_clients()
        self.assertIn(wl.CHAIN_PRIORITY, self.w.leftovers().get("rules", {}).get("-4", []),
                      "the killed service left no chain rule to clean up")
        self.w.service.start()
        self.assertClean()

    def switch_entry(self, user, server, ranges, rules):
        """Sends the entry hop again (a switch) and waits until its server is connected."""
        self.connect(user, self.entry_hop(server, ranges), pubkey=server.pub)
        self.assertEqual(user.take("disconnected"), [])
        self.assertEqual(chain_rules(), rules, f"chain rules after the switch to {ranges}")

    def test_3_switches_between_nested_ranges(self):
        user = self.w.client(wl.TEST_UID)
        exit32, exit24, exit16 = f"{self.exit.endpoint}/32", "10.201.0.0/24", "10.201.0.0/16"
        self.connect(user, self.entry_hop(self.entry), pubkey=self.entry.pub)
        # inside an exit range of its own, an entry range would be the exit hop's
        self.connect(user, self.exit_hop_with(EXIT_TUNNEL_ONLY), pubkey=self.exit.pub)
        self.assertChained(self.entry, "before the switches")

        for ranges in ([exit24], [exit32], [exit32, exit16], [exit16]):
            self.switch_entry(user, self.entry, ranges, [self.exit.endpoint])
            self.assertChained(self.entry, f"after the switch to {ranges}")

        self.deactivate(user)
        self.assertClean()

    def test_4_entry_switched_to_a_server_inside_its_range(self):
        """The range holds the exit server and, after the switch, the entry server too: then it is
        routed but not chained, and the entry hop carries the exit server's own address alone;
        chained again once the entry server lies outside it."""
        user = self.w.client(wl.TEST_UID)
        both = "10.200.0.0/15"
        self.connect(user, self.entry_hop(self.other_entry, [both]), pubkey=self.other_entry.pub)
        self.connect(user, self.exit_hop_with(EXIT_TUNNEL_ONLY), pubkey=self.exit.pub)
        self.assertChained(self.other_entry, "with the entry server outside the range")

        mark = self.w.service.mark()
        self.switch_entry(user, self.entry, [both], [self.exit.endpoint])
        self.w.service.wait_log(f"The entry hop's range {both} holds its own server", after=mark)
        self.assertChained(self.entry, "with the entry server inside the range")

        self.switch_entry(user, self.other_entry, [both], [self.exit.endpoint])
        self.assertChained(self.other_entry, "with the entry server outside the range again")
        self.deactivate(user)
        self.assertClean()

    def test_5_many_chained_ranges(self):
        """More chained ranges than any fixed count are one rule, for the exit server: a deactivation
        and the start after a kill both leave the rules as they were before the connection, also
        when an earlier run left thousands of them."""
        user = self.w.client(wl.TEST_UID)
        before = all_rules()
        ranges = [f"{self.exit.endpoint}/32"] + [f"172.16.{n}.0/24" for n in range(11)]
        for end in ("deactivate", "kill"):
            self.connect(user, self.entry_hop(self.entry, ranges), pubkey=self.entry.pub)
            self.connect(user, self.exit_hop_with(EXIT_TUNNEL_ONLY), pubkey=self.exit.pub)
            self.assertEqual(chain_rules(), [self.exit.endpoint])
            self.assertChained(self.entry, f"with {len(ranges)} chained ranges")
            if end == "deactivate":
                self.deactivate(user)
            else:
                self.w.service.signal(signal.SIGKILL)
                self.w.service.wait_exit(10)
                self.w.close_clients()
                # as a run of the rule per range left them
                wl.run("ip", "-4", "-batch", "-", input="".join(
                    f"rule add priority {wl.CHAIN_PRIORITY} to 172.{16 + n // 256}.{n % 256}.0/24 "
                    f"fwmark 37799 table {wl.TABLE}\n" for n in range(3000)))
                self.w.service.start()
            self.assertClean()
            self.assertEqual(all_rules(), before, f"rules after the {end}")
            user = self.w.client(wl.TEST_UID)

    def test_6_ranges_listed_by_both_hops(self):
        """A range both hops list, or one of the entry hop inside one of the exit hop, is the exit
        hop's, so the user's traffic goes through the chain, whichever hop comes first; the exit
        server's own address stays with the entry hop, also where the entry hop's range that holds
        it holds the entry server too (everything through both hops). With the entry hop first,
        the exit server never hears from the client's own addresses."""
        exit32 = f"{self.exit.endpoint}/32"
        for entry_ranges, exit_ranges in (([exit32, "0.0.0.0/0"], ["0.0.0.0/0"]),
                                          ([exit32], [exit32, "0.0.0.0/0"]),
                                          (["0.0.0.0/0"], ["0.0.0.0/0"]),
                                          (["0.0.0.0/1", "128.0.0.0/1"], ["0.0.0.0/1", "128.0.0.0/1"]),
                                          (["10.200.0.0/15"], ["0.0.0.0/0"]),
                                          (["0.0.0.0/1", "128.0.0.0/1"], ["0.0.0.0/0"]),
                                          (["10.201.0.0/24"], ["10.201.0.0/16", RESOLVER + "/32"])):
            for exit_first in (True, False):
                when = f"entry {entry_ranges}, exit {exit_ranges}, " + \
                    ("exit first" if exit_first else "entry first")
                user = self.w.client(wl.TEST_UID)
                bypassed = self.bypass.packets()
                hops = [self.entry_hop(self.entry, entry_ranges), self.exit_hop_with(exit_ranges)]
                for hop in reversed(hops) if exit_first else hops:
                    user.send(hop)
                self.assertEqual(self.wait_connected(user, 2), {self.entry.pub, self.exit.pub}, when)
                self.assertChained(self.entry, when)
                if not exit_first:
                    self.assertEqual(self.bypass.packets(), bypassed,
                                     f"the exit server got packets from the client's own address, {when}")
                self.deactivate(user)
                self.assertClean()
                self.w.close_clients()

    def test_7_entry_switch_that_makes_the_chain(self):
        """The entry hop's ranges leave out the exit server: the exit hop reaches it straight. A
        switch of the entry hop to the exit server's address makes the chain, and from then on the
        exit hop's packets take it, although the tunnel child had its server's answers from the
        uplink. A switch back takes the chain away: the exit hop answers straight again at once, not
        after its handshake times out; then the chain is made again."""
        user = self.w.client(wl.TEST_UID)
        unchained = ["172.16.0.0/24"]
        self.connect(user, self.entry_hop(self.entry, unchained), pubkey=self.entry.pub)
        bypassed = self.bypass.packets()
        self.connect(user, self.exit_hop(), pubkey=self.exit.pub)
        self.assertGreater(self.bypass.packets(), bypassed, "the exit hop did not reach its server straight")
        chained = [f"{self.exit.endpoint}/32"]
        self.switch_entry(user, self.entry, chained, [self.exit.endpoint])
        self.assertChained(self.entry, "after the entry switch that made the chain")

        self.switch_entry(user, self.entry, unchained, [])
        bypassed = self.bypass.packets()
        try:
            wl.wait_until(lambda: self.w.ping(RESOLVER), 5, "ping through the exit")
        except TimeoutError:
            self.fail("the exit hop did not answer within seconds of the chain going")
        self.assertGreater(self.bypass.packets(), bypassed, "the exit hop does not reach its server straight")

        self.switch_entry(user, self.entry, chained, [self.exit.endpoint])
        self.assertChained(self.entry, "after the chain was made again")
        self.deactivate(user)
        self.assertClean()


if __name__ == "__main__":
    e2e.main()
