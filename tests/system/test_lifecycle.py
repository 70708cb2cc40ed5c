#!/usr/bin/python3
"""The service's own life: a crash while connected and the next start with its crash report, a stop
by SIGTERM, a start without its socket directory and a second instance beside a running one."""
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

        # whatever has become of the files beside the socket: the guard is no file
        stray = os.path.join(os.path.dirname(wl.SOCKET_PATH), "daemon.lock")

        def remove_stray():
            if os.path.lexists(stray) and not os.path.isdir(stray):
                os.remove(stray)

        def plant_directory():
            remove_stray()
            os.mkdir(stray)
        cases = {
            "as it is": lambda: None,
            "no file beside the socket": remove_stray,
            "a directory planted beside the socket": plant_directory,
        }
        for name, tamper in cases.items():
            with self.subTest(name):
                tamper()
                second = wl.Service(self.w.service.binary).start(wait_ready=False)
                self.assertEqual(second.wait_exit(30), 1, second.text())
                self.assertIn("Another instance is running", second.text())
                self.assertEqual(self.w.state(), before)
                self.assertEqual(os.stat(wl.SOCKET_PATH).st_ino, socket_file)
                self.assertTrue(wl.read_bytes(wl.LOG_FILE).startswith(log), "the service log was cut")
                if os.path.isdir(stray):
                    os.rmdir(stray)
        # the running instance still serves its clients, old and new
        self.assertIs(user.request({"type": "status"}, "status")["connected"], True)
        self.assertIs(self.w.client().request({"type": "status"}, "status")["connected"], True)


if __name__ == "__main__":
    e2e.main()
