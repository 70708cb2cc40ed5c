#!/usr/bin/python3
"""Who may drive the service, and what a configuration it refuses leaves behind: nothing."""
import os
import re
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import world as wl  # noqa: E402


class Access(e2e.WorldCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.w.service.start()

    def test_3_refused_peer_is_closed_without_a_byte(self):
        allowed = self.w.client(wl.TEST_UID)
        self.assertEqual(allowed.request({"type": "status"}, "status"),
                         {"type": "status", "connected": False})

        silent = self.w.client(wl.OTHER_UID)
        self.assertEqual(silent.wait_closed(15), b"")

        intruder = self.w.client(wl.OTHER_UID)
        intruder.send(self.w.config())
        intruder.send({"type": "status"})
        self.assertEqual(intruder.wait_closed(15), b"")
        self.assertClean(timeout=0)
        self.assertEqual(allowed.settle(), [], "an unauthorised activate reached other clients")
        self.assertEqual(allowed.request({"type": "status"}, "status")["connected"], False)

    def test_4_bad_configurations_change_nothing(self):
        w = self.w
        server_pub = w.servers[0].pub
        cases = {
            "no private key": w.config(privateKey=None),
            "no server key": w.config(serverPublicKey=None),
            "port as text": w.config(serverPort="51820"),
            "no endpoint": w.config(serverIpv4AddrIn=None),
            "no ranges": w.config(allowedIPAddressRanges=None),
            "ranges not an array": w.config(allowedIPAddressRanges={"address": "0.0.0.0"}),
            "range length as text": w.config(
                allowedIPAddressRanges=[{"address": "0.0.0.0", "range": "0", "isIpv6": False}]),
            "isIpv6 not a boolean": w.config(
                allowedIPAddressRanges=[{"address": "0.0.0.0", "range": 0, "isIpv6": "no"}]),
            "unknown hop type": w.config(hopType="singlehop"),
            "Jc as a range": w.config(Jc="1-2"),
            "H1 open range": w.config(H1="5-"),
            "DNS server not a string": w.config(primaryDnsServer=10),
            # read fine, refused by the tunnel set-up before anything runs
            "private key not a key": w.config(privateKey="bm90IGEga2V5"),
            # refused only once the device is up: the failure handler must take it all down
            "server key not a key": w.config(serverPublicKey=server_pub[:-4]),
            "keepalive not a number": w.config(PersistentKeepalive="often"),
        }
        requester = w.client(wl.TEST_UID)
        bystander = w.client()
        for name, cfg in cases.items():
            with self.subTest(name):
                requester.send(cfg)
                reply = requester.wait_for(lambda o: True, 20)
                self.assertEqual(reply, {"type": "disconnected"})
                self.assertEqual(requester.settle(), [])
                self.assertEqual(bystander.settle(quiet=0.05), [], "the refusal was broadcast")
                self.assertEqual(w.leftovers(), {})
        self.assertFalse(requester.closed)

    def test_5_a_kill_leaves_every_change_of_state_in_the_log(self):
        """Eleven activations within the minute in which the log folds what repeats, then SIGKILL
        with the tunnel up: the file on disk tells all eleven, and an activation last."""
        w = self.w

        def commands():
            with open(wl.LOG_FILE, encoding="utf-8", errors="replace") as f:
                return re.findall(r'"Command received: (\w+)"', f.read())
        earlier = len(commands())
        client = w.client()
        for i in range(11):
            self.connect(client)
            if i < 10:
                self.deactivate(client)
        w.service.signal(signal.SIGKILL)
        w.service.wait_exit(10)
        self.assertEqual(commands()[earlier:], ["activate", "deactivate"] * 10 + ["activate"])
        # the next start takes down what the killed one left
        w.service.start()
        self.assertClean()

    def test_6_a_backlog_of_one_peer_holds_no_one(self):
        """An allowed user writes a hundred deactivates at once: root's status, asked once the first of
        them is done, is answered while the rest still wait."""
        w = self.w
        flooding = w.client(wl.TEST_UID)
        root = w.client()
        for c in (flooding, root):
            c.request({"type": "status"}, "status")
            c.take("disconnected")
        commands = 100
        flooding.send(b'{"type":"deactivate"}\n' * commands)
        flooding.wait_for("disconnected", 30)
        root.send({"type": "status"})
        events_first = 0
        while root.wait_for(lambda o: o.get("type") in ("status", "disconnected"), 120)["type"] != "status":
            events_first += 1
        self.assertLess(events_first, commands, "root was answered only after the whole backlog")
        for _ in range(commands - 1):
            flooding.wait_for("disconnected", 120)

    def test_7_one_client_cannot_erase_the_log(self):
        """A refused user's attempt and root's activation stay in the log files while an allowed user
        sends 150,000 invalid commands that cycle over 300 types."""
        w = self.w
        def content(path):
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    return f.read()
            except FileNotFoundError:
                return ""
        # an earlier start of this world moved its run to the previous file: the flood must not turn it
        previous = content(wl.LOG_FILE + ".1")
        intruder = w.client(wl.OTHER_UID)
        intruder.wait_closed(15)
        client = w.client()
        self.connect(client)
        self.deactivate(client)
        flooding = w.client(wl.TEST_UID)
        chunk = b"".join(b'{"type":"t%03d"}\n' % (i % 300) for i in range(3000))
        for _ in range(50):
            self.assertTrue(flooding.send(chunk))
        flooding.request({"type": "status"}, "status", timeout=240)
        # the change of state writes what was folded
        self.deactivate(client)

        log = content(wl.LOG_FILE + ".1") + content(wl.LOG_FILE)
        self.assertIn("polkit refused uid 61002", log)
        self.assertIn('"Command received: activate"', log)
        self.assertEqual(content(wl.LOG_FILE + ".1"), previous, "the flood turned the log")
        self.assertRegex(log, r'Repeated \d+ more times of uid 61001 until [^:]+:\d\d:\d\d: '
                              r'Norvane "DaemonLocalServerConnection" "Invalid command: \u2026"')

if __name__ == "__main__":
    e2e.main()
