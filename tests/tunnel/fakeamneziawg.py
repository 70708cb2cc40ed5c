# Recording stand-in for amneziawg-go, for the cases wireguard-go cannot play. The test prepends a
# "#!/usr/bin/python3" line and the settings below, then installs the result as amneziawg-go:
#   RECORD        file that receives one JSON object per line: the start, then every request
#   REPLIES       replies to the requests in order (the last one repeats); "SILENT" never answers,
#                 "CLOSE" hangs up without a reply, "HOLD:" before a text sends the text and then
#                 keeps the connection open without a word more
#   GET_REPLY     the reply to "get=1"; "@PRIVATE_KEY@" in it stands for the private key last set,
#                 so that a test need not hold that text itself
#   IGNORE_TERM   ignore SIGTERM
#   EXIT_AT_ONCE  print a line and exit before listening
#   CHATTY        print log lines with timestamps at start
#   NEVER_LISTENS run without ever opening the socket
# A request holding the line "quit=1" is answered and then the program exits with code 3.
import json, os, signal, socket, sys, time

def record(obj):
    with open(RECORD, "a") as f:
        f.write(json.dumps(obj) + "\n")

# As execve passed it: Python itself may add to os.environ (locale coercion).
with open("/proc/self/environ", "rb") as f:
    env = dict(item.decode().split("=", 1) for item in f.read().split(b"\0") if item)
record({"argv": sys.argv, "env": env, "pid": os.getpid()})
def terminated(signum, frame):
    record({"signal": "TERM"})
    sys.exit(0)

signal.signal(signal.SIGTERM, signal.SIG_IGN if IGNORE_TERM else terminated)
if EXIT_AT_ONCE:
    print("cannot create the device: operation not permitted", flush=True)
    sys.exit(1)
if CHATTY:
    print("DEBUG: (norvane0) 2026/12/15 08:23:48 Routine: event worker - started", flush=True)
    print("DEBUG: (norvane0) 2026/12/15 08:23:49.123 Routine: event worker - started", flush=True)
    print("DEBUG: (norvane0) 2026/12/15 08:23:50 Interface state was Down, requested Up", flush=True)
    print("DEBUG: (norvane0) 2026/12/15 08:23:51 Interface state was Down, requested Up", flush=True)

while NEVER_LISTENS:
    time.sleep(1)

ifname = sys.argv[-1]
path = "/run/norvane/amneziawg/%s.sock" % ifname
os.makedirs(os.path.dirname(path), exist_ok=True)
try:
    os.unlink(path)
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(16)
held = []
index = 0
private_key = ""
while True:
    conn, _ = server.accept()
    data = b""
    while b"\n\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    if not data:          # the service's socket probe
        conn.close()
        continue
    text = data.decode()
    record({"request": text})
    for line in text.split("\n"):
        if line.startswith("private_key="):
            private_key = line[len("private_key="):]
    if text.startswith("get=1\n"):
        reply = GET_REPLY.replace("@PRIVATE_KEY@", private_key)
    else:
        reply = REPLIES[min(index, len(REPLIES) - 1)]
        index += 1
    if reply == "SILENT":
        held.append(conn)
        continue
    if reply.startswith("HOLD:"):
        conn.sendall(reply[len("HOLD:"):].encode())
        held.append(conn)
        continue
    if reply != "CLOSE":
        conn.sendall(reply.encode())
    conn.close()
    if "\nquit=1\n" in text:
        sys.exit(3)
