#!/usr/bin/python3
"""The service's own life: a crash while connected and the next start with its crash report, a stop
by SIGTERM, a start without its socket directory, a second instance beside a running one or in
another network namespace, the guard and the report transfer that the tunnel child must not keep,
a user's process on the guard's name, the order of the clean-up after a crash, a tunnel child
stopped when the service was killed, and a firewall table that one deletion failed to remove."""
import contextlib
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import world as wl  # noqa: E402


# Takes crash reports on the first server's loopback address: from the client's namespace it lies
# behind the uplink, where a firewall left by a crashed run refuses the connection.
CRASH_RECEIVER = r"""
import http.server, os, sys
host, port, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        name = os.path.join(folder, str(len(os.listdir(folder))))
        with open(name + ".part", "wb") as f:
            f.write(body)
        os.rename(name + ".part", name + ".envelope")
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    def log_message(self, *args):
        pass
server = http.server.HTTPServer((host, port), Handler)
open(folder + ".ready", "w").close()
server.serve_forever()
"""
CRASH_RECEIVER_PORT = 38571  # the port of the crash-report endpoint built into the test copy
# Takes each request and never answers, so that the report transfer stays under way.
SILENT_RECEIVER = r"""
import socket, sys
host, port, marker = sys.argv[1], int(sys.argv[2]), sys.argv[3]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((host, port))
server.listen(8)
open(marker + ".ready", "w").close()
held = []
while True:
    connection, _ = server.accept()
    held.append(connection)
    request = b""
    while b"\r\n\r\n" not in request:
        request += connection.recv(65536)
    open(marker + ".request", "w").close()
"""
LOCK_FILE = "/var/lib/norvane/daemon.lock"
UAPI_SOCKET = "/run/norvane/amneziawg/norvane0.sock"
# Holds the instance name with a listening socket until its input ends.
SQUATTER = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("\0norvane-daemon")
s.listen(8)
print("bound", flush=True)
sys.stdin.read()
"""

# Stands in for nft: notes, at each deletion of the service's table, whether the tunnel device was
# still there and whether /etc/resolv.conf was given back by then, refuses the first deletion
# while the flag file exists, and hands every run to the real nft.
NFT_WRAPPER = """#!/bin/sh
if [ "$*" = "delete table inet norvane" ]; then
  if ip link show dev norvane0 >/dev/null 2>&1; then device=device; else device=no-device; fi
  if cmp -s /etc/resolv.conf {orig}; then dns=dns-given-back; else dns=dns-tunnel; fi
  echo "$device $dns" >> {log}
  if rm {flag} 2>/dev/null; then echo "Error: refused by the test" >&2; exit 1; fi
fi
exec {real} "$@"
"""


class Lifecycle(e2e.WorldCase):
    def tearDown(self):
        super().tearDown()
        if self.w.service.running():
            self.w.service.signal(signal.SIGTERM)
            self.w.service.wait_exit(30)

    def crash_while_connected(self):
        """Leaves what a service killed while connected leaves behind."""
        self.w.service.start()
        self.connect(self.w.client(wl.TEST_UID))
        self.w.service.signal(signal.SIGKILL)
        self.w.service.wait_exit(10)
        self.w.close_clients()
        left = self.w.leftovers()
        self.assertTrue(left.get("table") and "resolv.conf" in left and "rules" in left, left)

    @contextlib.contextmanager
    def nft_watched(self):
        """Puts NFT_WRAPPER in the place of nft (in the sandbox's mount namespace) while it lasts;
        yields the path of its notes and the flag file that makes the next deletion fail."""
        folder = os.path.join(self.w.dir, "nft-watch")
        os.makedirs(folder, exist_ok=True)
        paths = {name: os.path.join(folder, name) for name in ("nft", "wrapper", "orig", "log", "flag")}
        shutil.copy2("/usr/sbin/nft", paths["nft"])
        with open(paths["orig"], "wb") as f:
            f.write(self.w.resolv_orig)
        with open(paths["wrapper"], "w") as f:
            f.write(NFT_WRAPPER.format(orig=paths["orig"], log=paths["log"], flag=paths["flag"],
                                       real=paths["nft"]))
        os.chmod(paths["wrapper"], 0o755)
        for name in ("log", "flag"):
            with contextlib.suppress(FileNotFoundError):
                os.remove(paths[name])
        wl.run("mount", "--bind", paths["wrapper"], "/usr/sbin/nft")
        try:
            yield paths["log"], paths["flag"]
        finally:
            wl.run("umount", "/usr/sbin/nft")

    def test_6_descriptor_limit_raised(self):
        """Started with the service manager's usual soft limit, the service may use the hard one."""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        self.assertGreater(hard, 1024, "the sandbox's hard limit leaves nothing to raise")
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        try:
            self.w.service.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        with open(f"/proc/{self.w.service.pid()}/limits") as f:
            row = next(l for l in f if l.startswith("Max open files")).split()
        self.assertEqual(row[3:5], [str(hard), str(hard)], row)

    def test_7_crash_recovery(self):
        self.crash_while_connected()
        self.w.service.start()
        # the clean-up runs before the socket opens: by now nothing may be left
        self.assertClean(timeout=0)
        self.assertEqual(wl.read_bytes("/etc/resolv.conf"), self.w.resolv_orig)
        self.connect(self.w.client(wl.TEST_UID))  # and the machine is usable again

    def test_8_sigterm_while_connected(self):
        self.w.service.start()
        user = self.w.client(wl.TEST_UID)
        watcher = self.w.client()
        self.connect(user)
        watcher.wait_for("connected", 10)

        self.w.service.signal(signal.SIGTERM)
        self.assertEqual(self.w.service.wait_exit(30), 0)
        for c in (user, watcher):
            c.wait_closed(10)
            # the stop takes down twice (when the loop ends, and as the service goes); clients hear it once
            self.assertEqual(len(c.take("disconnected")), 1, c.received)
            self.assertEqual(c.pending, [])
        self.assertClean(timeout=0)

        with open(wl.LOG_FILE) as f:
            log = f.read().splitlines()
        stops = [i for i, l in enumerate(log) if l.endswith("Local server stopped")]
        self.assertEqual(len(stops), 1, log[-20:])
        after = log[stops[0] + 1:]
        self.assertTrue(after, "nothing was logged after the local server stopped")
        self.assertTrue(any('"LinuxDaemon" "Daemon released"' in l for l in after), after)
        self.assertTrue(any('"Daemon" "Daemon released"' in l for l in after), after)
        for line in after:
            self.assertNotRegex(line, "Activating|Command received|New connection", line)

    def test_9_no_socket_directory(self):
        self.crash_while_connected()
        wl.wait_until(lambda: not wl.tunnel_child_pids(), 10, "the tunnel child outlived the service")
        if not wl.ok("ip", "link", "show", "dev", wl.IFNAME):
            wl.run("ip", "tuntap", "add", "mode", "tun", "name", wl.IFNAME)
        wl.run("umount", "/run/norvane")
        os.rmdir("/run/norvane")
        try:
            self.w.service.start(wait_ready=False)
            self.assertEqual(self.w.service.wait_exit(30), 1)
            self.w.service.wait_log("Failed to initialize the server", timeout=0)
            self.assertClean(timeout=0)
        finally:
            os.makedirs("/run/norvane", exist_ok=True)
            wl.run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run/norvane")

    @contextlib.contextmanager
    def reporting_to(self, receiver_script, marker):
        """A report receiver on the first server's loopback address, and the service as a copy
        whose reports go there, next to the tunnel launcher."""
        receiver = subprocess.Popen(
            ["ip", "netns", "exec", self.w.servers[0].ns, "/usr/bin/python3", "-c", receiver_script,
             wl.OUTSIDE_HOST, str(CRASH_RECEIVER_PORT), marker],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shipped = self.w.service.binary
        try:
            wl.wait_until(lambda: os.path.exists(marker + ".ready") or receiver.poll() is not None, 10,
                          "the report receiver did not start")
            self.assertIsNone(receiver.poll(), "the report receiver ended")
            self.w.service.binary = os.path.join(self.w.bin, "norvane-daemon-crashreports")
            shutil.copy(os.environ["NORVANE_CRASHTEST_REMOTE_DAEMON"], self.w.service.binary)
            os.chmod(self.w.service.binary, 0o755)
            yield
        finally:
            receiver.kill()
            receiver.wait(10)
            self.w.service.binary = shipped

    def test_10_crash_while_connected_is_reported_at_the_restart(self):
        folder = os.path.join(self.w.dir, "crash-reports")
        os.makedirs(folder)
        with self.reporting_to(CRASH_RECEIVER, folder):
            self.w.service.start()
            self.connect(self.w.client(wl.TEST_UID))
            self.w.service.signal(signal.SIGSEGV)
            self.assertEqual(self.w.service.wait_exit(10), -signal.SIGSEGV)
            self.w.close_clients()
            self.assertTrue(self.w.leftovers().get("table"), "the crashed run left no firewall")
            self.assertEqual(os.listdir(folder), [])

            started = time.monotonic()
            self.w.service.start()
            # the receiver writes "0.part" and renames it when the whole body is in
            envelope = os.path.join(folder, "0.envelope")
            wl.wait_until(lambda: os.path.exists(envelope), 60, "the crash report was not sent in this run")
            print(f"crash report delivered {time.monotonic() - started:.1f} s after the restart",
                  file=sys.stderr)
            with open(envelope, "rb") as f:
                event = json.loads(f.read().split(b"\n")[2])
            self.assertEqual(event["exception"]["values"][0]["type"], "SIGSEGV", event)
            self.assertEqual(event["tags"], {"process": "service", "channel": "linux_package"})
            wl.wait_until(lambda: not os.listdir("/var/lib/norvane/sentry/pending"), 10,
                          "the delivered report stayed in the store")

    def test_10b_tunnel_child_gets_nothing_of_a_report_transfer(self):
        """curl's descriptors are not close-on-exec: a child started while a report is being sent
        would hold the connection to the endpoint for as long as the tunnel is up."""
        marker = os.path.join(self.w.dir, "silent-receiver")
        with self.reporting_to(SILENT_RECEIVER, marker):
            os.environ["NORVANE_SENTRY_TEST"] = "message"
            try:
                self.w.service.start()
            finally:
                del os.environ["NORVANE_SENTRY_TEST"]
            wl.wait_until(lambda: os.path.exists(marker + ".request"), 20, "no report transfer began")
            self.connect(self.w.client(wl.TEST_UID))

            def connections():
                """The service's connections to the receiver, as ss shows them with their holders."""
                out = subprocess.run(["ss", "-Htnp", "state", "established", "dst",
                                      f"{wl.OUTSIDE_HOST}:{CRASH_RECEIVER_PORT}"],
                                     capture_output=True, text=True, check=True).stdout
                return [l for l in out.splitlines() if l.strip()]
            self.assertTrue(connections(), "the transfer ended before the tunnel child started")

            def descriptors(pid):
                targets = {}
                for fd in os.listdir(f"/proc/{pid}/fd"):
                    try:
                        targets[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
                    except OSError:
                        pass
                return targets
            service = set(descriptors(self.w.service.pid()).values())
            children = wl.tunnel_child_pids()
            self.assertTrue(children, "no tunnel child runs")
            for pid in children:
                # its standard channels are pipes whose other ends the service holds; all else is its own
                inherited = {fd: t for fd, t in descriptors(pid).items() if fd > 2 and t in service}
                self.assertEqual(inherited, {}, f"the tunnel child {pid} holds the service's descriptors")
                for line in connections():
                    self.assertNotIn(f"pid={pid},", line, f"the tunnel child {pid} holds the connection")

    def test_11_second_instance_changes_nothing(self):
        self.w.service.start()
        user = self.w.client(wl.TEST_UID)
        self.connect(user)

        # whatever has become of the lock file: the name beside it still tells
        def remove_lock():
            os.remove(LOCK_FILE)

        def plant_directory():
            remove_lock()
            os.mkdir(LOCK_FILE)

        def replace_lock():
            with open(LOCK_FILE + ".other", "w"):
                pass
            os.rename(LOCK_FILE + ".other", LOCK_FILE)
        cases = {
            "as it is": lambda: None,
            "the lock file removed": remove_lock,
            "a directory planted where it was": plant_directory,
            "another file put in its place": replace_lock,
        }
        for name, tamper in cases.items():
            with self.subTest(name):
                if os.path.isdir(LOCK_FILE):
                    os.rmdir(LOCK_FILE)
                tamper()
                self.assert_second_start_changes_nothing(user)
        if os.path.isdir(LOCK_FILE):
            os.rmdir(LOCK_FILE)
        # the running instance still serves its clients, old and new
        self.assertIs(self.w.client().request({"type": "status"}, "status")["connected"], True)

    def test_12_instance_in_another_network_namespace_changes_nothing(self):
        """A start in another network namespace on the same files (ip netns exec, a unit with
        NetworkNamespacePath=) would give the DNS back under the live tunnel, remove its UAPI socket,
        take the control socket over and turn the log."""
        self.w.service.start()
        user = self.w.client(wl.TEST_UID)
        self.connect(user)
        before = self.w.state()
        shared = {path: wl.read_bytes(path) for path in (wl.DNS_STATE, "/etc/resolv.conf")}
        uapi = os.stat(UAPI_SOCKET).st_ino
        socket_file = os.stat(wl.SOCKET_PATH).st_ino
        log = wl.read_bytes(wl.LOG_FILE)
        log_inode = os.stat(wl.LOG_FILE).st_ino

        second = subprocess.run(["unshare", "--net", "--", self.w.service.binary], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        output = second.stdout.decode("utf-8", "replace")
        self.assertEqual(second.returncode, 1, output)
        self.assertIn("Another instance is running", output)
        self.assertEqual(self.w.state(), before)
        self.assertEqual({path: wl.read_bytes(path) for path in shared}, shared)
        self.assertEqual(os.stat(UAPI_SOCKET).st_ino, uapi)
        self.assertEqual(os.stat(wl.SOCKET_PATH).st_ino, socket_file)
        self.assertEqual(os.stat(wl.LOG_FILE).st_ino, log_inode)
        self.assertTrue(wl.read_bytes(wl.LOG_FILE).startswith(log), "the service log was cut")
        self.assertIs(user.request({"type": "status"}, "status")["connected"], True)
        self.assertIs(self.w.client().request({"type": "status"}, "status")["connected"], True)

    def test_13_tunnel_child_keeps_no_guard(self):
        """A tunnel child that outlived the service would keep every later start from running."""
        self.w.service.start()
        self.connect(self.w.client(wl.TEST_UID))
        with open("/proc/net/unix") as f:
            name = {"socket:[%s]" % l.split()[6] for l in f if l.split()[-1] == "@norvane-daemon"}

        def descriptors(pid):
            targets = set()
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    targets.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
                except OSError:
                    pass
            return targets
        guards = name | {LOCK_FILE}
        self.assertEqual(descriptors(self.w.service.pid()) & guards, guards, "the service holds no guard")
        children = wl.tunnel_child_pids()
        self.assertTrue(children, "no tunnel child runs")
        for pid in children:
            self.assertEqual(descriptors(pid) & guards, set(), f"the tunnel child {pid} holds the guard")

    @contextlib.contextmanager
    def squatting(self):
        """A process of another user bound to the guard's abstract name, until the block ends."""
        squatter = subprocess.Popen(
            ["setpriv", f"--reuid={wl.OTHER_UID}", f"--regid={wl.OTHER_UID}", "--clear-groups",
             "/usr/bin/python3", "-c", SQUATTER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(squatter.stdout.readline(), b"bound\n")
            yield squatter
        finally:
            squatter.stdin.close()
            squatter.wait(10)
            squatter.stdout.close()

    def test_14_a_name_squatter_does_not_keep_the_clean_up_from_running(self):
        """A process of a user that polkit refuses holds the abstract name when the unit restarts
        the service after a crash while connected."""
        self.crash_while_connected()
        with self.squatting() as squatter:
            self.w.service.start()
            self.assertClean(timeout=0)
            self.w.service.wait_log(f"The name norvane-daemon is held by a process of uid {wl.OTHER_UID}",
                                    timeout=0)
            self.connect(self.w.client(wl.TEST_UID))
            self.assertIsNone(squatter.poll(), "the squatter was ended")

    def test_15_clean_up_after_a_crash_gives_the_dns_back_before_the_firewall_goes(self):
        """The kill switch keeps the system's queries to the tunnel's resolvers off the uplink until
        the DNS is given back and the tunnel is gone."""
        self.crash_while_connected()
        with self.nft_watched() as (log, _):
            self.w.service.start()
            self.assertClean(timeout=0)
            with open(log) as f:
                deletions = f.read().splitlines()
        self.assertTrue(deletions, "the start removed no table")
        self.assertEqual(deletions[0], "no-device dns-given-back", deletions)

    def test_16_a_table_left_by_a_failed_removal_goes_at_the_next_take_down(self):
        """One failed deletion of the table: logged, and tried again by the next "deactivate" and
        by the stop."""
        for how in ("deactivate again", "stop"):
            with self.subTest(how), self.nft_watched() as (_, flag):
                if not self.w.service.running():
                    self.w.service.start()
                user = self.w.client(wl.TEST_UID)
                self.connect(user)
                open(flag, "w").close()
                mark = self.w.service.mark()
                self.deactivate(user)
                self.w.service.wait_log("Cannot remove the firewall table: Error: refused by the test",
                                        timeout=10, after=mark)
                self.assertFalse(os.path.exists(flag))
                self.assertTrue(self.w.leftovers().get("table"), self.w.leftovers())
                if how == "stop":
                    self.w.service.signal(signal.SIGTERM)
                    self.assertEqual(self.w.service.wait_exit(30), 0)
                else:
                    self.deactivate(user)
                self.assertClean(timeout=0)

    def test_17_a_stopped_tunnel_child_is_ended_by_the_next_start(self):
        """A child stopped (SIGSTOP) when the service was killed takes no SIGTERM from the kernel;
        its socket would keep every new child out."""
        self.w.service.start()
        self.connect(self.w.client(wl.TEST_UID))
        children = wl.tunnel_child_pids()
        self.assertEqual(len(children), 1, children)
        child = children[0]
        # a child left behind would keep every later test from connecting
        self.addCleanup(lambda: child in wl.tunnel_child_pids() and os.kill(child, signal.SIGKILL))
        os.kill(child, signal.SIGSTOP)

        def stopped():
            with open(f"/proc/{child}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "T"
        wl.wait_until(stopped, 10, "the tunnel child did not stop")
        self.w.service.signal(signal.SIGKILL)
        self.w.service.wait_exit(10)
        self.w.close_clients()
        self.assertEqual(wl.tunnel_child_pids(), [child], "the stopped child did not outlive the service")

        self.w.service.start()
        self.w.service.wait_log(f"Ending the tunnel process {child} left from an earlier run", timeout=0)
        self.assertClean(timeout=0)
        self.connect(self.w.client(wl.TEST_UID))
        self.assertNotIn(child, wl.tunnel_child_pids())

    def assert_second_start_changes_nothing(self, user):
        """A second start exits 1 and changes neither the network, nor the socket, nor the log; the
        running instance still answers its client."""
        before = self.w.state()
        socket_file = os.stat(wl.SOCKET_PATH).st_ino
        log = wl.read_bytes(wl.LOG_FILE)
        second = wl.Service(self.w.service.binary).start(wait_ready=False)
        self.assertEqual(second.wait_exit(30), 1, second.text())
        self.assertIn("Another instance is running", second.text())
        self.assertEqual(self.w.state(), before)
        self.assertEqual(os.stat(wl.SOCKET_PATH).st_ino, socket_file)
        self.assertTrue(wl.read_bytes(wl.LOG_FILE).startswith(log), "the service log was cut")
        self.assertIs(user.request({"type": "status"}, "status")["connected"], True)

    def test_20_a_user_cannot_leave_the_lock_file_the_only_guard(self):
        """Whatever a user does to the name, a second start still finds the running one once root
        has removed the lock file (a clean-up of the state folder, a restore)."""
        with self.subTest("the name taken by a user in the restart after a crash"):
            self.crash_while_connected()
            with self.squatting():
                self.w.service.start()
                user = self.w.client(wl.TEST_UID)
                self.connect(user)
                os.remove(LOCK_FILE)
                self.assert_second_start_changes_nothing(user)
            self.w.service.signal(signal.SIGTERM)
            self.assertEqual(self.w.service.wait_exit(30), 0)
            self.w.close_clients()

        with self.subTest("the name's queue filled by a user"):
            self.w.service.start()
            user = self.w.client(wl.TEST_UID)
            self.connect(user)
            flood = ("import socket\n"
                     "for _ in range(5000):\n"
                     "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_NONBLOCK)\n"
                     "    try:\n"
                     "        s.connect('\\0norvane-daemon')\n"
                     "    except (BlockingIOError, ConnectionRefusedError):\n"
                     "        pass\n"
                     "    s.close()\n")
            wl.run("setpriv", f"--reuid={wl.OTHER_UID}", f"--regid={wl.OTHER_UID}", "--clear-groups",
                   "/usr/bin/python3", "-c", flood, timeout=60)
            os.remove(LOCK_FILE)
            self.assert_second_start_changes_nothing(user)

if __name__ == "__main__":
    e2e.main()
