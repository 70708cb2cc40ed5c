"""What the end-to-end test scripts share: one world per script, its output shown when a test fails,
preconditions checked before anything starts."""
import glob
import os
import sys
import unittest

import world as wl

WORLD = None


def world():
    return WORLD


class WorldCase(unittest.TestCase):
    servers = 1
    routed = False  # the servers behind a router, reached by the default route
    chained = False  # the second server an exit server behind the others

    @classmethod
    def setUpClass(cls):
        global WORLD
        WORLD = wl.World(servers=cls.servers, routed=cls.routed, chained=cls.chained)
        cls.w = WORLD

    @classmethod
    def tearDownClass(cls):
        cls.w.close()

    def tearDown(self):
        self.w.close_clients()

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        super().run(result)
        if result and len(result.failures) + len(result.errors) > before and WORLD:
            lines = WORLD.service.text().splitlines()[-80:]
            print("\n--- service output (last 80 lines) ---\n" + "\n".join(lines), file=sys.stderr)
            # polkitd's own word, for a verdict that never came
            try:
                with open(os.path.join(os.environ["NORVANE_SANDBOX_DIR"], "polkitd.log"), errors="replace") as f:
                    print("--- polkitd output (last 40 lines) ---\n" + "".join(f.readlines()[-40:]), file=sys.stderr)
            except OSError:
                pass

    # --- helpers shared by the scripts

    def take_down_leftovers(self):
        """Deactivates what a test left up, so that the next one starts from a clean machine."""
        if self.w.leftovers() and self.w.service.running():
            c = wl.Client()
            c.send({"type": "deactivate"})
            try:
                c.wait_for("disconnected", 20)
            finally:
                c.close()

    def assertClean(self, timeout=10):
        """Nothing the service changed is left; waits (bounded) for a give-back still under way."""
        try:
            wl.wait_until(lambda: not self.w.leftovers(), timeout, "leftovers")
        except TimeoutError:
            self.fail(f"left behind: {self.w.leftovers()}")

    def connect(self, client, cfg=None, pubkey=None):
        ev = self.w.activate(client, cfg)
        self.assertEqual(ev.get("type"), "connected", ev)
        self.assertEqual(ev.get("pubkey"), pubkey or self.w.servers[0].pub)
        return ev

    def deactivate(self, client):
        client.send({"type": "deactivate"})
        return client.wait_for("disconnected", 20)


# The chained world's resolver: the exit server's address inside its tunnel, and what it answers.
CHAIN_RESOLVER = f"{wl.EXIT_TUNNEL_NET}.1"
CHAIN_NAME = "exit.norvane.test"
CHAIN_ANSWER = "203.0.113.77"


class ChainCase(WorldCase):
    """Two hops: the exit server behind an entry server and a second one, running the resolver the
    system is pointed at and pinging the client's exit address once a second all along (as a download
    or a keepalive would send while the chain forms and goes); what reaches the exit server from the
    client's own addresses is counted."""
    servers = 3  # entry, exit, a second entry
    chained = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.entry, cls.exit, cls.other_entry = cls.w.servers
        cls.dns = wl.DnsResponder(cls.exit.ns, CHAIN_RESOLVER, CHAIN_NAME, CHAIN_ANSWER)
        # what the exit server gets straight from the client's own addresses, bypassing the entry
        cls.bypass = wl.SourceCounter(cls.exit.ns, cls.w.link_addresses())
        cls.exit_pings = wl.Pinger(cls.exit.ns, f"{cls.exit.tunnel_net}.2")
        cls.w.service.start()

    @classmethod
    def tearDownClass(cls):
        cls.exit_pings.close()
        cls.dns.close()
        super().tearDownClass()

    def tearDown(self):
        self.take_down_leftovers()
        super().tearDown()

    def wait_connected(self, client, count):
        """The public keys of the next `count` events, each of which must be "connected"."""
        keys = set()
        for _ in range(count):
            ev = client.wait_for(lambda o: o.get("type") in ("connected", "disconnected"), 30)
            self.assertEqual(ev["type"], "connected", ev)
            keys.add(ev["pubkey"])
        return keys


def main():
    try:
        wl.check_preconditions()
        if not glob.glob("/usr/share/polkit-1/actions/*orvane*"):
            raise wl.Precondition("the polkit action of the service is not installed in the sandbox")
    except wl.Precondition as e:
        print(f"{os.path.basename(sys.argv[0])}: precondition failed: {e}", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
