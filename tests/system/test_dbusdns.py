#!/usr/bin/python3
"""The DNS hand-over through the real systemd-resolved (sandbox --resolved) or NetworkManager
(sandbox --nm) and the give-back, at a deactivation and at the start after a crash. Run one class:
test_dbusdns.py ResolvedDns | NetworkManagerDns."""
import contextlib
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import world as wl  # noqa: E402

RESOLVED = "org.freedesktop.resolve1"
BUSCTL = ["busctl", "--system"]
STUB = b"# resolved's stub, as on a machine where systemd-resolved owns the DNS\nnameserver 127.0.0.53\n"


def service_pid(name):
    """The pid of the sandbox's systemd-resolved ("resolved") or NetworkManager ("nm")."""
    with open(os.path.join(os.environ["NORVANE_SANDBOX_DIR"], f"{name}.pid")) as f:
        return int(f.read())


class HungBackEnd:
    """A back end stopped as a stuck one is: the service answers every status within 1 s and a
    deactivate within 3 s, and gives the DNS back once the back end runs again."""
    back_end = None  # the sandbox's name of the service

    def round_trip(self, client, request, reply):
        start = time.monotonic()
        client.request(request, reply, 20)
        return time.monotonic() - start

    def connected(self):
        self.w.service.start()
        user = self.w.client(wl.TEST_UID)
        self.connect(user)
        self.assertTakenOver()
        return user

    @contextlib.contextmanager
    def back_end_stopped(self):
        pid = service_pid(self.back_end)
        os.kill(pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(pid, signal.SIGCONT)

    @staticmethod
    def event(client, kind):
        try:
            client.wait_for(kind, 0.01)
            return True
        except wl.ClientError:
            return False

    def test_5_hung_back_end_stalls_nothing(self):
        user = self.connected()
        watcher = self.w.client(wl.TEST_UID)
        with self.back_end_stopped():
            # Longer than two turns of the take-over and than one call's time-out.
            until = time.monotonic() + 11
            worst = 0.0
            while time.monotonic() < until:
                worst = max(worst, self.round_trip(watcher, {"type": "status"}, "status"))
            self.assertLess(worst, 1.0, "a status waited for the hung back end")
            connected_worst = worst
            # The statuses go on past the deactivate, over the give-back's own calls.
            start = time.monotonic()
            user.send({"type": "deactivate"})
            deactivated = None
            worst = 0.0
            while time.monotonic() < start + 5 or deactivated is None:
                worst = max(worst, self.round_trip(watcher, {"type": "status"}, "status"))
                if deactivated is None and self.event(user, "disconnected"):
                    deactivated = time.monotonic() - start
                self.assertLess(time.monotonic() - start, 30, "no disconnected")
            print(f"{self.back_end} stopped: worst status {connected_worst:.3f} s while connected, "
                  f"{worst:.3f} s over the give-back; deactivate {deactivated:.3f} s", file=sys.stderr)
            self.assertLess(worst, 1.0, "a status waited behind the give-back")
            self.assertLess(deactivated, 3.0, "the deactivate waited for the hung back end")
        self.assertGivenBackLater()

    def test_9_kill_switch_stays_until_a_deactivations_dns_is_back(self):
        """The table of a deactivation goes once the back end has taken the tunnel's resolvers
        back, not while the system may still ask them."""
        user = self.connected()
        with self.back_end_stopped():
            self.deactivate(user)
            # Answered behind the take-down, so the take-down is over.
            user.request({"type": "status"}, "status")
            self.assertTrue(self.w.leftovers().get("table"), "the table went before the DNS")
        self.assertGivenBackLater()

    def test_8_kill_switch_stays_until_a_crashed_runs_dns_is_back(self):
        """After a crash while connected, the start's clean-up keeps the table while the back end
        it must give the DNS back to is hung: without it, the system's queries to the tunnel's
        resolvers would go out on the uplink."""
        self.connected()
        self.w.service.signal(signal.SIGKILL)
        self.w.service.wait_exit(10)
        self.w.close_clients()
        with self.back_end_stopped():
            self.w.service.start()
            self.assertTrue(self.w.leftovers().get("table"), "the table went before the DNS")
            self.w.service.wait_log("The firewall stays until the DNS of the earlier run is given back",
                                    timeout=0)
        self.assertGivenBackLater()


def ifindex(name):
    return int(wl.run("ip", "-o", "link", "show", "dev", name).stdout.split(":")[0])


def manager(method, signature, *args):
    return wl.run(*BUSCTL, "call", RESOLVED, "/org/freedesktop/resolve1",
                  "org.freedesktop.resolve1.Manager", method, signature, *map(str, args))


def link_settings(name):
    """What resolved holds for the link: its DNS servers, domains and default-route flag."""
    path = manager("GetLink", "i", ifindex(name)).stdout.split()[1].strip('"')
    props = {}
    for prop in ("DNS", "Domains", "DefaultRoute"):
        props[prop] = wl.run(*BUSCTL, "get-property", RESOLVED, path, "org.freedesktop.resolve1.Link",
                             prop).stdout.strip()
    return props


class ResolvedDns(HungBackEnd, e2e.WorldCase):
    back_end = "resolved"

    @classmethod
    def setUpClass(cls):
        if not wl.ok(*BUSCTL, "status", RESOLVED):
            raise wl.Precondition("systemd-resolved is not on the sandbox's bus (sandbox.sh --resolved)")
        super().setUpClass()
        with open("/etc/resolv.conf", "wb") as f:
            f.write(STUB)
        cls.w.resolv_orig = STUB
        cls.uplink = cls.w.servers[0].veth_cli
        # the machine's own link holds the DNS as a DHCP client would leave it
        idx = ifindex(cls.uplink)
        manager("SetLinkDNS", "ia(iay)", idx, 1, 2, 4, 192, 0, 2, 53)
        manager("SetLinkDomains", "ia(sb)", idx, 2, "sandbox.test", "false", ".", "true")
        manager("SetLinkDefaultRoute", "ib", idx, "true")
        cls.uplink_before = link_settings(cls.uplink)
        if cls.uplink_before["DefaultRoute"] != "b true":
            raise wl.Precondition(f"resolved did not take the uplink's settings: {cls.uplink_before}")

    def tearDown(self):
        super().tearDown()
        if self.w.service.running():
            self.w.service.signal(signal.SIGTERM)
            self.w.service.wait_exit(30)

    def assertUplinkGivenBack(self):
        try:
            wl.wait_until(lambda: link_settings(self.uplink) == self.uplink_before, 10, "uplink")
        except TimeoutError:
            self.assertEqual(link_settings(self.uplink), self.uplink_before)

    def assertGivenBackLater(self):
        # The pass of the give-back waits for the replies that the stopped service still owes.
        self.assertClean(30)
        self.assertUplinkGivenBack()

    def assertTakenOver(self):
        tunnel = link_settings(wl.IFNAME)
        self.assertIn("2 4 10 77 0 1", tunnel["DNS"])
        self.assertEqual(tunnel["DefaultRoute"], "b true")
        self.assertIn('"." true', tunnel["Domains"])
        uplink = link_settings(self.uplink)
        self.assertEqual(uplink["DefaultRoute"], "b false", uplink)
        self.assertNotIn('"." true', uplink["Domains"])
        self.assertIn('"sandbox.test" false', uplink["Domains"])
        self.assertEqual(wl.read_bytes("/etc/resolv.conf"), STUB)

    def test_1_hand_over_and_give_back(self):
        self.w.service.start()
        user = self.w.client(wl.TEST_UID)
        self.connect(user)
        self.assertTakenOver()
        self.deactivate(user)
        self.assertUplinkGivenBack()
        self.assertClean()

    def test_6_hung_at_connect(self):
        """The activation's result waits for systemd-resolved, and the loop does not: "connected" comes
        once the DNS is in force, "disconnected" when systemd-resolved does not answer in time."""
        self.w.service.start()
        user = self.w.client(wl.TEST_UID)
        watcher = self.w.client(wl.TEST_UID)
        pid = service_pid(self.back_end)
        for resume_after, outcome in ((1.5, "connected"), (None, "disconnected")):
            with self.subTest(outcome=outcome):
                os.kill(pid, signal.SIGSTOP)
                try:
                    start = time.monotonic()
                    user.send(self.w.config())
                    result = None
                    worst = 0.0
                    while result is None:
                        if resume_after is not None and time.monotonic() - start > resume_after:
                            os.kill(pid, signal.SIGCONT)
                            break
                        worst = max(worst, self.round_trip(watcher, {"type": "status"}, "status"))
                        for kind in ("connected", "disconnected"):
                            if result is None and self.event(user, kind):
                                result = kind
                        self.assertLess(time.monotonic() - start, 30, "no result of the activation")
                    self.assertLess(worst, 1.0, "a status waited for the hung back end")
                    if resume_after is not None:
                        self.assertIsNone(result, "the activation ended while systemd-resolved hung")
                finally:
                    os.kill(pid, signal.SIGCONT)
                if result is None:
                    result = user.wait_for(lambda o: o.get("type") in ("connected", "disconnected"), 20)["type"]
                self.assertEqual(result, outcome)
                if outcome == "connected":
                    self.assertTakenOver()
                    self.deactivate(user)
                self.assertClean(30)
                self.assertUplinkGivenBack()

    def test_7_given_back_after_a_crash(self):
        self.w.service.start()
        self.connect(self.w.client(wl.TEST_UID))
        self.assertTakenOver()
        self.w.service.signal(signal.SIGKILL)
        self.w.service.wait_exit(10)
        self.w.close_clients()
        self.assertNotEqual(link_settings(self.uplink), self.uplink_before)
        self.w.service.start()
        self.assertUplinkGivenBack()
        self.assertClean()


NM = "org.freedesktop.NetworkManager"


def global_dns():
    return wl.run(*BUSCTL, "get-property", NM, "/org/freedesktop/NetworkManager", NM,
                  "GlobalDnsConfiguration").stdout.strip()


class NetworkManagerDns(HungBackEnd, e2e.WorldCase):
    back_end = "nm"

    @classmethod
    def setUpClass(cls):
        if not wl.ok(*BUSCTL, "get-property", NM, "/org/freedesktop/NetworkManager", NM, "Version"):
            raise wl.Precondition("NetworkManager is not on the sandbox's bus (sandbox.sh --nm)")
        super().setUpClass()
        cls.w.resolv_orig = None  # NetworkManager writes the file itself
        cls.before = global_dns()

    def tearDown(self):
        super().tearDown()
        if self.w.service.running():
            self.w.service.signal(signal.SIGTERM)
            self.w.service.wait_exit(30)

    def assertTakenOver(self):
        self.assertIn('"servers" as 1 "10.77.0.1"', global_dns())
        wl.wait_until(lambda: b"nameserver 10.77.0.1" in wl.read_bytes("/etc/resolv.conf"), 10,
                      "NetworkManager did not write the tunnel's resolver")

    def assertGivenBack(self):
        # The give-back goes on after "disconnected", through the service's event loop.
        try:
            wl.wait_until(lambda: global_dns() == self.before, 10, "global DNS")
        except TimeoutError:
            self.assertEqual(global_dns(), self.before)
        self.assertClean()
        wl.wait_until(lambda: b"10.77.0.1" not in wl.read_bytes("/etc/resolv.conf"), 10,
                      "resolv.conf still names the tunnel's resolver")

    def assertGivenBackLater(self):
        # The give-back's Get timed out while NetworkManager was stopped; its retry comes 5 s later.
        self.assertClean(30)
        self.assertGivenBack()

    def test_1_hand_over_and_give_back(self):
        self.w.service.start()
        user = self.w.client(wl.TEST_UID)
        self.connect(user)
        self.assertTakenOver()
        self.deactivate(user)
        self.assertGivenBack()

    def test_7_given_back_after_a_crash(self):
        self.w.service.start()
        self.connect(self.w.client(wl.TEST_UID))
        self.assertTakenOver()
        self.w.service.signal(signal.SIGKILL)
        self.w.service.wait_exit(10)
        self.w.close_clients()
        self.assertNotEqual(global_dns(), self.before)
        self.w.service.start()
        self.assertGivenBack()


if __name__ == "__main__":
    e2e.main()
