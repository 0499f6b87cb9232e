"""HTTP servers for the host tests, on 127.0.0.1 only: a real nginx started with a
configuration of our own in the test's scratch directory, and a small server of ours
that records every request's bytes and answers in the ways a stream test needs (no
Content-Length, 206, a header in pieces, an endless header, a stall mid-body, a
connection kept open after the body, a header dripped byte by byte, an endless stream, a
chunked body), and a listener that never answers."""

import itertools
import os
import select
import socket
import socketserver
import subprocess
import threading
import time
import urllib.parse

NGINX_CONFIG = """\
daemon off;
master_process off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log {work}/access.log;
    client_body_temp_path {work}/client_body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    types {{ audio/aac aac; }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location = /redirect.aac {{ return 302 /tone44_4s.aac; }}
        location = /error.aac {{ return 500; }}
    }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Nginx:
    """nginx serving the files of root on a free port of 127.0.0.1, in the foreground,
    as one process, with every file it writes in work."""

    def __init__(self, root, work):
        self.root = os.path.abspath(root)
        self.work = os.path.abspath(work)
        self.proc = None
        self.port = None

    def start(self):
        os.makedirs(self.work, exist_ok=True)
        for attempt in range(5):
            port = free_port()
            conf = os.path.join(self.work, "nginx.conf")
            with open(conf, "w") as f:
                f.write(NGINX_CONFIG.format(work=self.work, root=self.root, port=port))
            log = open(os.path.join(self.work, "stderr.log"), "ab")
            self.proc = subprocess.Popen(
                ["nginx", "-p", self.work, "-e", os.path.join(self.work, "error.log"),
                 "-c", conf], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            log.close()
            if wait_listening(port) and self.proc.poll() is None:
                self.port = port
                return self
            self.stop()
        raise RuntimeError(f"nginx did not start; see {self.work}/error.log")

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


# How long a stalled response holds its connection at most before giving up.
STALL_HOLD_SECONDS = 60
# Bytes of header lines the endless-header response sends.
LONG_HEADER_BYTES = 1 << 20
# Largest request the server reads.
REQUEST_LIMIT = 64 * 1024
# Seconds between two bytes of a dripped header.
DRIP_SECONDS = 0.02
# Chunk sizes of a chunked body, taken in turn: one byte up to more than a receive.
CHUNK_SIZES = [1, 2, 3, 7, 16, 100, 255, 1000, 1500, 4096, 10000, 70000, 5, 333]


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server.owner
        sock = self.request
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request = b""
        sock.settimeout(10)
        try:
            while b"\r\n\r\n" not in request and len(request) < REQUEST_LIMIT:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                request += chunk
        except OSError:
            pass
        server.record(request)
        line = request.split(b"\r\n", 1)[0].split(b" ")
        path = line[1] if len(line) > 1 else b""
        try:
            server.respond(sock, urllib.parse.unquote_to_bytes(path))
        except OSError:
            pass  # the client went away


class StreamServer:
    """A threaded server on a free port of 127.0.0.1 serving the files of root under
    these paths (NAME a file of root):

      /plain/NAME      200 with Content-Length
      /nolength/NAME   200 without Content-Length; the connection closes after the body
      /partial/NAME    206 Partial Content with Content-Length and Content-Range
      /split/NAME      200, the status line, the header lines and the blank line sent
                       as separate pieces a moment apart
      /longheader/NAME 200 followed by header lines that never end
      /stall/NAME      200 with the whole Content-Length, then the first stall_fraction
                       of the body, then nothing while the connection stays open
      /keepopen/NAME   200 with Content-Length and the whole body, then the connection
                       stays open without a byte more
      /drip/NAME       a header sent one byte every DRIP_SECONDS that never ends
      /endless/NAME    200 without Content-Length, then the file over and over, until
                       the client goes away
      /chunked/NAME    200 with "Transfer-Encoding: chunked", the body in chunks of the
                       sizes CHUNK_SIZES in turn (some with an extension), each sent in
                       pieces a moment apart, a last chunk and a trailer
      anything else    404

    Every request's bytes are kept in `requests`, in arrival order."""

    def __init__(self, root, stall_fraction=0.4):
        self.root = os.path.abspath(root)
        self.stall_fraction = stall_fraction
        self.requests = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.server = None
        self.thread = None

    def start(self):
        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.owner = self
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def record(self, request):
        with self.lock:
            self.requests.append(request)

    def requests_for(self, path):
        """Requests whose request line names path (as sent, escaped)."""
        prefix = b"GET " + path + b" "
        with self.lock:
            return [r for r in self.requests if r.startswith(prefix)]

    def clear(self):
        with self.lock:
            self.requests.clear()

    def respond(self, sock, path):
        kind, _, name = path.lstrip(b"/").partition(b"/")
        file_path = os.path.join(self.root, os.fsdecode(name))
        if kind not in (b"plain", b"nolength", b"partial", b"split", b"longheader", b"stall",
                        b"keepopen", b"drip", b"endless", b"chunked") \
                or not name or "/" in os.fsdecode(name) or not os.path.isfile(file_path):
            sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n")
            return
        with open(file_path, "rb") as f:
            body = f.read()
        n = len(body)
        if kind == b"partial":
            status = b"HTTP/1.1 206 Partial Content\r\n"
            lines = b"Content-Range: bytes 0-%d/%d\r\nContent-Length: %d\r\n" % (n - 1, n, n)
        else:
            status = b"HTTP/1.1 200 OK\r\n"
            lines = b"" if kind == b"nolength" else b"Content-Length: %d\r\n" % n
        if kind in (b"endless", b"chunked"):
            lines = b""
        if kind == b"chunked":
            lines = b"Transfer-Encoding: chunked\r\n"
        lines = b"Content-Type: audio/aac\r\n" + lines + b"Connection: close\r\n"
        if kind == b"drip":
            for byte in status + b"X-Drip: " + b"d" * LONG_HEADER_BYTES:
                if self.stopping.is_set():
                    return
                sock.sendall(bytes([byte]))
                time.sleep(DRIP_SECONDS)
            return
        if kind == b"endless":
            sock.sendall(status + lines + b"\r\n")
            while not self.stopping.is_set():
                sock.sendall(body)
            return
        if kind == b"chunked":
            sock.sendall(status + lines + b"\r\n")
            pos = 0
            for i in itertools.count():
                if pos >= n:
                    break
                size = min(CHUNK_SIZES[i % len(CHUNK_SIZES)], n - pos)
                extension = b";piece=%d" % i if i % 3 == 0 else b""
                chunk = b"%x%s\r\n" % (size, extension) + body[pos:pos + size] + b"\r\n"
                pos += size
                # Split the chunk, its size line included, across sends a moment apart.
                cut = (i * 7) % len(chunk)
                for piece in (chunk[:cut], chunk[cut:]):
                    if piece:
                        sock.sendall(piece)
                if i % 5 == 0:
                    time.sleep(0.002)
            sock.sendall(b"0\r\nX-Trailer: end\r\n\r\n")
            return
        if kind == b"longheader":
            sock.sendall(status)
            sent = 0
            pad = b"X-Padding: " + b"p" * 100 + b"\r\n"
            while sent < LONG_HEADER_BYTES and not self.stopping.is_set():
                sock.sendall(pad)
                sent += len(pad)
            return
        if kind == b"split":
            for piece in (status, lines, b"\r\n"):
                sock.sendall(piece)
                time.sleep(0.05)
            sock.sendall(body)
            return
        if kind in (b"stall", b"keepopen"):
            if kind == b"keepopen":
                sock.sendall(status + lines + b"\r\n" + body)
                self._hold(sock)
                return
            sock.sendall(status + lines + b"\r\n" + body[:int(n * self.stall_fraction)])
            self._hold(sock)
            return
        sock.sendall(status + lines + b"\r\n" + body)

    def _hold(self, sock):
        """Holds the connection, sending nothing, until the client closes it."""
        deadline = time.monotonic() + STALL_HOLD_SECONDS
        while time.monotonic() < deadline and not self.stopping.is_set():
            readable, _, _ = select.select([sock], [], [], 0.1)
            if readable and not sock.recv(4096):
                return


class SilentListener:
    """A port of 127.0.0.1 where a connection never gets an answer: a listening socket
    that never accepts, its backlog filled by connections of its own, so that the
    kernel leaves a client's handshake unanswered and its connect waits."""

    # Connections made to fill the backlog; more than any backlog of 0 or 1 keeps.
    FILLERS = 8

    def __init__(self):
        self.listener = None
        self.fillers = []

    def start(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        for _ in range(self.FILLERS):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(s)
        time.sleep(0.1)  # let the handshakes that can complete do so
        return self

    def connects(self):
        """Whether a new connection gets through within a second (it must not)."""
        with socket.socket() as s:
            s.settimeout(1.0)
            try:
                s.connect(("127.0.0.1", self.port))
                return True
            except OSError:
                return False

    def stop(self):
        for s in self.fillers:
            s.close()
        self.fillers = []
        if self.listener is not None:
            self.listener.close()
            self.listener = None

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"
