#!/usr/bin/python3
"""A tunnel through the real service to real wireguard-go servers: up and down, server switch, the
kill switch with its watchdog, and the tunnel child dying under it."""
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import world as wl  # noqa: E402

GATEWAY = f"{wl.TUNNEL_NET}.1"


class Tunnel(e2e.WorldCase):
    servers = 2

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.w.service.start()

    def tearDown(self):
        self.take_down_leftovers()
        super().tearDown()

    def test_1_activate_then_deactivate(self):
        user = self.w.client(wl.TEST_UID)
        watcher = self.w.client()
        self.assertClean()

        self.connect(user)
        self.assertEqual(watcher.wait_for("connected", 10)["pubkey"], self.w.servers[0].pub)

        status = user.request({"type": "status"}, "status")
        self.assertIs(status["connected"], True, status)
        self.assertTrue(status["date"], status)
        self.assertEqual(status["serverIpv4Gateway"], GATEWAY)
        self.assertEqual(status["deviceIpv4Address"], f"{wl.TUNNEL_NET}.2/32")

        self.assertTrue(self.w.ping(GATEWAY, count=2), "no ping through the tunnel")
        resolv = wl.read_bytes("/etc/resolv.conf").decode()
        self.assertIn(f"nameserver {GATEWAY}", resolv)
        self.assertNotIn("192.0.2.53", resolv)
        state = self.w.state()
        self.assertTrue(state["table"] and state["interface"], state)
        self.assertEqual(state["rules"]["-4"], list(wl.PRIORITIES))

        self.deactivate(user)
        # "disconnected" leaves before the take-down; the next command's reply comes after it
        self.assertEqual(user.request({"type": "status"}, "status"),
                         {"type": "status", "connected": False})
        self.assertEqual(self.w.leftovers(), {}, "the status came before the teardown was done")
        watcher.wait_for("disconnected", 10)
        self.assertClean()

    def test_2_server_switch_keeps_the_interface(self):
        first, second = self.w.servers
        user = self.w.client(wl.TEST_UID)
        self.connect(user)
        index = self.w.ifindex()
        received = second.received_bytes()

        self.connect(user, self.w.config(second), pubkey=second.pub)
        self.assertEqual(self.w.ifindex(), index, "the switch tore the interface down")
        self.assertEqual(user.take("disconnected"), [])
        self.assertTrue(self.w.ping(GATEWAY, count=3), "no ping through the second server")
        self.assertGreater(second.latest_handshake(), 0)
        self.assertGreater(second.received_bytes(), received)
        self.assertTrue(self.w.state()["table"])

        self.deactivate(user)
        self.assertClean()

    def test_3_no_leak_while_the_hop_is_replaced(self):
        first, second = self.w.servers
        user = self.w.client(wl.TEST_UID)
        self.connect(user)
        probe = subprocess.Popen(
            ["ping", "-n", "-i", "0.005", "-W", "1", "-I", first.veth_cli, wl.OUTSIDE_HOST],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            # other gateways: no switch, the hop is taken down and brought up again
            self.connect(user, self.w.config(serverIpv4Gateway=f"{wl.TUNNEL_NET}.254"))
            self.connect(user, self.w.config(second, serverIpv4Gateway=f"{wl.TUNNEL_NET}.254"),
                         pubkey=second.pub)
            self.assertEqual(user.take("disconnected"), [])
        finally:
            probe.send_signal(signal.SIGINT)
            out = probe.communicate(timeout=10)[0]
        sent, received = map(int, re.search(r"(\d+) packets transmitted, (\d+) received", out).groups())
        self.assertGreater(sent, 20, out)
        self.assertEqual(received, 0, f"packets got around the tunnel: {out}")
        self.deactivate(user)
        self.assertClean()

    def test_5_kill_switch_and_watchdog(self):
        outside = wl.OUTSIDE_HOST
        leak = self.w.servers[0].veth_cli
        self.assertTrue(self.w.ping(outside, device=leak), "the world is broken: no way out at all")
        user = self.w.client(wl.TEST_UID)
        self.connect(user)
        self.assertFalse(self.w.ping(outside, device=leak), "a packet left outside the tunnel")
        self.assertTrue(self.w.ping(GATEWAY))

        mark = self.w.service.mark()
        wl.run("nft", "delete", "table", "inet", "norvane")
        self.w.service.wait_log("The firewall table was removed while connected; putting it back",
                                timeout=15, after=mark)
        wl.wait_until(lambda: self.w.state()["table"], 5, "the table did not come back")
        self.assertFalse(self.w.ping(outside, device=leak), "leak after the table came back")

        self.deactivate(user)
        self.assertClean()
        self.assertTrue(self.w.ping(outside, device=leak), "blocked after deactivation")

    def test_6_tunnel_child_killed(self):
        user = self.w.client(wl.TEST_UID)
        watcher = self.w.client()
        self.connect(user)
        watcher.wait_for("connected", 10)
        children = wl.tunnel_child_pids()
        self.assertEqual(len(children), 1, children)

        os.kill(children[0], signal.SIGKILL)
        for c in (user, watcher):
            c.wait_for("backendFailure", 10)
            c.settle()
            # the process object reports a killed child twice (an error, then a crash exit)
            failures = [o for o in c.received if o.get("type") == "backendFailure"]
            self.assertIn(len(failures), (1, 2), c.received)
            for f in failures:
                self.assertEqual(f, {"type": "backendFailure", "errorCode": 1})
            self.assertEqual(c.take("disconnected"), [])
        state = self.w.state()
        self.assertTrue(state["table"], "the firewall went with the tunnel")
        self.assertEqual(state["rules"]["-4"], list(wl.PRIORITIES))
        self.assertFalse(self.w.ping(wl.OUTSIDE_HOST, device=self.w.servers[0].veth_cli))
        self.assertFalse(self.w.ping(wl.OUTSIDE_HOST))

        self.deactivate(user)
        watcher.wait_for("disconnected", 10)
        self.assertClean()

    def probe_through(self, server, step):
        """Runs step() under a fast ping to the outside host that takes the default route whenever
        the tunnel's routes and the table are gone, then waits until the probe goes through
        `server` again, or around the tunnel. Returns step()'s result and the packets that reached
        the uplink in the clear."""
        counter = self.w.leak_counter()
        probe = subprocess.Popen(["ping", "-n", "-i", "0.005", "-W", "1", wl.OUTSIDE_HOST],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            wl.wait_until(lambda: self.w.servers[0].received_bytes() > 0, 10, "no probe traffic")
            result = step()
            received = server.received_bytes()
            wl.wait_until(lambda: server.received_bytes() > received or counter.packets(),
                          10, "the probe went nowhere")
        finally:
            probe.send_signal(signal.SIGINT)
            out = probe.communicate(timeout=10)[0]
            leaked = counter.packets()
            counter.close()
        self.assertGreater(int(re.search(r"(\d+) packets transmitted", out).group(1)), 20, out)
        return result, leaked

    def signal_the_child(self, sig=signal.SIGKILL):
        children = wl.tunnel_child_pids()
        self.assertEqual(len(children), 1, children)
        os.kill(children[0], sig)

    def test_7_same_activate_after_the_child_died(self):
        """The same "activate" again after the tunnel process was killed: a new start under a firewall
        that never goes, ending connected, with not one packet in the clear on the uplink."""
        user = self.w.client(wl.TEST_UID)
        self.connect(user)

        def step():
            self.signal_the_child()
            user.wait_for("backendFailure", 10)
            ev = self.w.activate(user)
            return ev, self.w.state()["table"]

        (ev, table), leaked = self.probe_through(self.w.servers[0], step)
        self.assertEqual(leaked, 0, "packets left in the clear")
        self.assertEqual(ev.get("type"), "connected", ev)
        self.assertTrue(table, "the firewall went")
        self.assertEqual(user.take("disconnected"), [])
        self.assertEqual(len(wl.tunnel_child_pids()), 1)
        self.assertTrue(self.w.ping(GATEWAY, count=2), "no ping through the tunnel")

        self.deactivate(user)
        self.assertClean()

    def switch_under_a_broken_child(self, sig):
        """A server switch sent the moment the tunnel process is killed or stopped: the switch fails
        on the broken device, and the request becomes a new start under a firewall that never
        goes, with not one packet in the clear; no client is told "disconnected"."""
        second = self.w.servers[1]
        user = self.w.client(wl.TEST_UID)
        watcher = self.w.client()
        self.connect(user)
        watcher.wait_for("connected", 10)

        def step():
            self.signal_the_child(sig)
            # a stopped child costs the time-outs of the switch and of the take-down first
            ev = self.w.activate(user, self.w.config(second), timeout=60)
            return ev, self.w.state()["table"]

        (ev, table), leaked = self.probe_through(second, step)
        self.assertEqual(leaked, 0, "packets left in the clear")
        self.assertEqual(ev, {"type": "connected", "pubkey": second.pub})
        self.assertTrue(table, "the firewall went")
        watcher.wait_for(lambda o: o.get("type") == "connected" and o.get("pubkey") == second.pub, 10)
        for c in (user, watcher):
            c.settle()
            self.assertEqual(c.take("disconnected"), [], c.received)
        self.assertEqual(len(wl.tunnel_child_pids()), 1)
        return user, watcher

    def test_8_switch_meets_a_dying_child(self):
        """The killed child's end is reported to both clients."""
        user, watcher = self.switch_under_a_broken_child(signal.SIGKILL)
        for c in (user, watcher):
            self.assertIn({"type": "backendFailure", "errorCode": 1}, c.received)
        self.deactivate(user)
        self.assertClean()

    def test_10_switch_meets_a_hung_child(self):
        user, _ = self.switch_under_a_broken_child(signal.SIGSTOP)
        self.deactivate(user)
        self.assertClean()

    def test_9_failed_activation_tells_every_client(self):
        """A refused "activate" while connected takes the tunnel down: every client is told, the
        requester once."""
        user = self.w.client(wl.TEST_UID)
        watcher = self.w.client()
        self.connect(user)
        watcher.wait_for("connected", 10)

        user.send(self.w.config(privateKey=None))
        user.wait_for("disconnected", 20)
        watcher.wait_for("disconnected", 10)
        user.settle()
        self.assertEqual(user.take("disconnected"), [], user.received)
        self.assertClean()

    def test_11_late_failure_while_connected(self):
        """An "activate" that fails late while connected, in the switch or in the new start after
        it: every client is told "disconnected" once and hears nothing after it, and the failure
        leaves nothing behind, its firewall table included."""
        cases = {
            "keepalive the tunnel process refuses": self.w.config(PersistentKeepalive="70000"),
            "MTU the kernel refuses": self.w.config(deviceIpv4Address=f"{wl.TUNNEL_NET}.3/32",
                                                     deviceMTU="99999"),
        }
        for name, cfg in cases.items():
            with self.subTest(name):
                user = self.w.client(wl.TEST_UID)
                watcher = self.w.client()
                self.connect(user)
                watcher.wait_for("connected", 10)
                watcher.received.clear()

                user.send(cfg)
                user.wait_for("disconnected", 30)
                watcher.wait_for("disconnected", 10)
                self.assertClean()
                for c in (user, watcher):
                    c.settle()
                    self.assertEqual(c.received[-1], {"type": "disconnected"}, c.received)
                    self.assertEqual(c.take("disconnected"), [], c.received)
                user.close()
                watcher.close()


if __name__ == "__main__":
    e2e.main()
