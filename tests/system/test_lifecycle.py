#!/usr/bin/python3
"""The service's own life: a crash while connected and the next start with its crash report, a stop
by SIGTERM, a start without its socket directory, a second instance beside a running one or in
another network namespace, the guard that the tunnel child must not keep, and a user's process on
the guard's name."""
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

    def test_10_crash_while_connected_is_reported_at_the_restart(self):
        folder = os.path.join(self.w.dir, "crash-reports")
        os.makedirs(folder)
        receiver = subprocess.Popen(
            ["ip", "netns", "exec", self.w.servers[0].ns, "/usr/bin/python3", "-c", CRASH_RECEIVER,
             wl.OUTSIDE_HOST, str(CRASH_RECEIVER_PORT), folder],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shipped = self.w.service.binary
        try:
            wl.wait_until(lambda: os.path.exists(folder + ".ready") or receiver.poll() is not None, 10,
                          "the crash receiver did not start")
            self.assertIsNone(receiver.poll(), "the crash receiver ended")
            # a copy whose crash reports go to the receiver, next to the tunnel launcher
            self.w.service.binary = os.path.join(self.w.bin, "norvane-daemon-crashreports")
            shutil.copy(os.environ["NORVANE_CRASHTEST_REMOTE_DAEMON"], self.w.service.binary)
            os.chmod(self.w.service.binary, 0o755)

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
        finally:
            receiver.kill()
            receiver.wait(10)
            self.w.service.binary = shipped

    def test_11_second_instance_changes_nothing(self):
        self.w.service.start()
        user = self.w.client(wl.TEST_UID)
        self.connect(user)
        before = self.w.state()
        socket_file = os.stat(wl.SOCKET_PATH).st_ino
        log = wl.read_bytes(wl.LOG_FILE)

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
                second = wl.Service(self.w.service.binary).start(wait_ready=False)
                self.assertEqual(second.wait_exit(30), 1, second.text())
                self.assertIn("Another instance is running", second.text())
                self.assertEqual(self.w.state(), before)
                self.assertEqual(os.stat(wl.SOCKET_PATH).st_ino, socket_file)
                self.assertTrue(wl.read_bytes(wl.LOG_FILE).startswith(log), "the service log was cut")
        if os.path.isdir(LOCK_FILE):
            os.rmdir(LOCK_FILE)
        # the running instance still serves its clients, old and new
        self.assertIs(user.request({"type": "status"}, "status")["connected"], True)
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

    def test_14_a_name_squatter_does_not_keep_the_clean_up_from_running(self):
        """A process of a user that polkit refuses holds the abstract name when the unit restarts
        the service after a crash while connected."""
        self.crash_while_connected()
        squatter = subprocess.Popen(
            ["setpriv", f"--reuid={wl.OTHER_UID}", f"--regid={wl.OTHER_UID}", "--clear-groups",
             "/usr/bin/python3", "-c", SQUATTER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(squatter.stdout.readline(), b"bound\n")
            self.w.service.start()
            self.assertClean(timeout=0)
            self.w.service.wait_log(f"The name norvane-daemon is held by a process of uid {wl.OTHER_UID}",
                                    timeout=0)
            self.connect(self.w.client(wl.TEST_UID))
            self.assertIsNone(squatter.poll(), "the squatter was ended")
        finally:
            squatter.stdin.close()
            squatter.wait(10)
            squatter.stdout.close()

    def assert_second_start_changes_nothing(self, user):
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
            squatter = subprocess.Popen(
                ["setpriv", f"--reuid={wl.OTHER_UID}", f"--regid={wl.OTHER_UID}", "--clear-groups",
                 "/usr/bin/python3", "-c", SQUATTER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            try:
                self.assertEqual(squatter.stdout.readline(), b"bound\n")
                self.w.service.start()
                user = self.w.client(wl.TEST_UID)
                self.connect(user)
                os.remove(LOCK_FILE)
                self.assert_second_start_changes_nothing(user)
            finally:
                squatter.stdin.close()
                squatter.wait(10)
                squatter.stdout.close()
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
