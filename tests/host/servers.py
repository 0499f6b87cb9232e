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
# Bytes per second of a paced body: a 128 kbit/s stream's own rate.
PACE_BYTES_PER_SECOND = 16000
# Seconds between two bytes of a dripped header.
DRIP_SECONDS = 0.02
# Chunk sizes of a chunked body, taken in turn: one byte up to more than a receive.
CHUNK_SIZES = [1, 2, 3, 7, 16, 100, 255, 1000, 1500, 4096, 10000, 70000, 5, 333]


# Redirect statuses the redirect chain takes in turn.
REDIRECT_STATUSES = [b"301 Moved Permanently", b"302 Found", b"303 See Other",
                     b"307 Temporary Redirect", b"308 Permanent Redirect"]
# The largest metadata block: 255 units of 16 bytes.
ICY_BLOCK_LIMIT = 255 * 16
# The metadata interval of the /titles/ station, and the pause after each of its blocks.
TITLE_METAINT = 16000
TITLE_PAUSE_SECONDS = 0.3


# Response headers of /hdr/FORM/NAME, the body's length put in for {n} (and one more
# for {n+1}); the connection is held open after the body unless FORM is in HEADER_CLOSES.
HEADER_FORMS = {
    b"lower": b"HTTP/1.1 200 OK\r\ncontent-length: {n}\r\n\r\n",
    b"upper": b"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: {n}\r\n\r\n",
    b"nospace": b"HTTP/1.1 200 OK\r\nContent-Length:{n}\r\n\r\n",
    b"tab": b"HTTP/1.1 200 OK\r\nContent-Length:\t{n}\t\r\n\r\n",
    b"innote": b"HTTP/1.1 200 OK\r\nX-Note: see Content-Length: 3000\r\n"
               b"Content-Length: {n}\r\n\r\n",
    b"instatus": b"HTTP/1.1 200 Content-Length: 3000\r\nContent-Length: {n}\r\n\r\n",
    b"lf": b"HTTP/1.1 200 OK\nContent-Type: audio/aac\nContent-Length: {n}\n\n",
    b"samelist": b"HTTP/1.1 200 OK\r\nContent-Length: {n}, {n}\r\n\r\n",
    b"huge": b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n",
    b"conflict": b"HTTP/1.1 200 OK\r\nContent-Length: {n}\r\nContent-Length: {n+1}\r\n\r\n",
    b"notnumber": b"HTTP/1.1 200 OK\r\nContent-Length: {n}abc\r\n\r\n",
}
HEADER_CLOSES = {b"huge"}

# Redirects of /go/NAME/.../KIND: the Location sent ({port} and {name} put in), and
# whether its lines end in bare LF. Under /go/NAME/, a path whose last segment is
# real.aac, or whose query is x=1, is NAME itself (200 with Content-Length).
LOCATIONS = {
    b"relative": (b"real.aac", False),
    b"dotdot": (b"../real.aac", False),
    b"query": (b"?x=1", False),
    b"fragment": (b"real.aac#part", False),
    b"schemerel": (b"//127.0.0.1:{port}/plain/{name}", False),
    b"upper": (b"HTTP://127.0.0.1:{port}/plain/{name}", False),
    b"lf": (b"real.aac", True),
    b"empty": (b"", False),
    b"badport": (b"http://127.0.0.1:99999/plain/{name}", False),
    b"long": (b"/plain/" + b"x" * 3000, False),
}


def encode_icy_block(text):
    """A metadata block: its length byte (16-byte units) and text, NUL-padded."""
    units = (len(text) + 15) // 16
    assert units <= 255, len(text)
    return bytes([units]) + text + b"\0" * (units * 16 - len(text))


def icy_blocks(metaint):
    """The block texts of a /icy/ station by block number: empty blocks, titles and
    blocks of the largest size in turn (for metaint 1, mostly empty ones)."""
    largest = b"StreamTitle='" + b"L" * (ICY_BLOCK_LIMIT - 16) + b"';"
    largest = largest + b"x" * (ICY_BLOCK_LIMIT - len(largest))

    def block(b):
        if metaint < 8 and b % 997 != 0:
            return b""
        return [b"", b"StreamTitle='Song %d';StreamUrl='';" % b, largest, b""][b % 4]
    return block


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
      /pace/NAME       200 with Content-Length, the body sent at PACE_BYTES_PER_SECOND
      /keepopen/NAME   200 with Content-Length and the whole body, then the connection
                       stays open without a byte more
      /drip/NAME       a header sent one byte every DRIP_SECONDS that never ends
      /endless/NAME    200 without Content-Length, then the file over and over, until
                       the client goes away
      /chunked/NAME    200 with "Transfer-Encoding: chunked", the body in chunks of the
                       sizes CHUNK_SIZES in turn (some with an extension), each sent in
                       pieces a moment apart, a last chunk and a trailer
      /icy/METAINT/NAME
                       a SHOUTcast v1 station: "ICY 200 OK" with icy-metaint METAINT,
                       icy-name and icy-br, the file with a metadata block after every
                       METAINT bytes (see icy_blocks), every block cut across two sends
                       at an offset that moves on from block to block; then a close
      /titles/NAME     a station (metaint TITLE_METAINT) whose blocks carry the titles of
                       `titles` in turn (as UTF-8 unless the title is bytes), a pause of
                       TITLE_PAUSE_SECONDS after each; then a close
      /redirect/N/NAME N redirects (301, 302, 303, 307, 308 in turn, absolute and
                       relative Locations) before /plain/NAME
      /loop/NAME       a redirect to /loop2/NAME, which redirects back
      /tohttps/NAME    a redirect to an https:// URL of this server
      /icycut/NAME     a station sending half the file, the cut inside a frame; then a
                       close
      /icygarbage/NAME a station sending half the file and 4000 bytes that are no AAC;
                       then a close
      /hdr/FORM/NAME   NAME after the header HEADER_FORMS[FORM]
      /go/NAME/.../KIND
                       a 302 to the Location LOCATIONS[KIND]; see there
      anything else    404

    Every request's bytes are kept in `requests`, in arrival order."""

    def __init__(self, root, stall_fraction=0.4):
        self.root = os.path.abspath(root)
        self.titles = [b"One"]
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
        if kind == b"go":
            self._respond_go(sock, name)
            return
        if kind == b"hdr":
            form, _, name = name.partition(b"/")
            file_path = os.path.join(self.root, os.fsdecode(name))
            if form in HEADER_FORMS and name and os.path.isfile(file_path):
                with open(file_path, "rb") as f:
                    body = f.read()
                n = b"%d" % len(body)
                header = HEADER_FORMS[form].replace(b"{n+1}", b"%d" % (len(body) + 1))
                sock.sendall(header.replace(b"{n}", n) + body)
                if form not in HEADER_CLOSES:
                    self._hold(sock)
                return
        if kind in (b"icy", b"redirect"):
            number, _, name = name.partition(b"/")
            if not number.isdigit():
                name = b""
        if kind in (b"icy", b"titles", b"redirect", b"loop", b"loop2", b"tohttps", b"icycut",
                    b"icygarbage"):
            file_path = os.path.join(self.root, os.fsdecode(name))
            if name and "/" not in os.fsdecode(name) and os.path.isfile(file_path):
                self._respond_radio(sock, kind, int(number) if kind in (b"icy", b"redirect")
                                    else 0, name, file_path)
                return
        file_path = os.path.join(self.root, os.fsdecode(name))
        if kind not in (b"plain", b"nolength", b"partial", b"split", b"longheader", b"stall",
                        b"keepopen", b"drip", b"endless", b"chunked", b"pace") \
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
        if kind == b"pace":
            # The body at about the rate it plays at: PACE_BYTES_PER_SECOND, in pieces.
            sock.sendall(status + lines + b"\r\n")
            step = PACE_BYTES_PER_SECOND // 20
            for pos in range(0, n, step):
                if self.stopping.is_set():
                    return
                sock.sendall(body[pos:pos + step])
                time.sleep(0.05)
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

    def _respond_radio(self, sock, kind, number, name, file_path):
        if kind == b"redirect":
            if number <= 1:
                target = b"/plain/" + name
            else:
                target = b"/redirect/%d/%s" % (number - 1, name)
            if number % 2 == 0:
                target = b"http://127.0.0.1:%d%s" % (self.port, target)
            status = REDIRECT_STATUSES[number % len(REDIRECT_STATUSES)]
            sock.sendall(b"HTTP/1.1 %s\r\nLocation: %s\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n" % (status, target))
            return
        if kind in (b"loop", b"loop2", b"tohttps"):
            target = {b"loop": b"/loop2/", b"loop2": b"/loop/"}.get(kind)
            location = (b"http://127.0.0.1:%d%s%s" % (self.port, target, name) if target
                        else b"https://127.0.0.1:%d/plain/%s" % (self.port, name))
            sock.sendall(b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n" % location)
            return
        with open(file_path, "rb") as f:
            body = f.read()
        if kind in (b"icycut", b"icygarbage"):
            # A station without metadata that drops the connection halfway: inside a
            # frame, or after bytes that are no AAC at all.
            half = body[:len(body) // 2 + 100]
            if kind == b"icygarbage":
                half = body[:len(body) // 2] + b"\x55" * 4000
            sock.sendall(b"ICY 200 OK\r\nicy-name: Dropping Radio\r\n\r\n" + half)
            return
        metaint = number if kind == b"icy" else TITLE_METAINT
        sock.sendall(b"ICY 200 OK\r\nicy-name: Ossel Test Radio\r\nicy-genre: Test\r\n"
                     b"icy-br: 128\r\nicy-metaint: %d\r\nContent-Type: audio/aac\r\n\r\n"
                     % metaint)
        blocks = icy_blocks(metaint) if kind == b"icy" else None
        for b, pos in enumerate(range(0, len(body), metaint)):
            if self.stopping.is_set():
                return
            audio = body[pos:pos + metaint]
            if len(audio) < metaint:
                sock.sendall(audio)
                break
            if blocks is not None:
                block = encode_icy_block(blocks(b))
                cut = b % (len(block) + 1)
                sock.sendall(audio + block[:cut])
                sock.sendall(block[cut:])
                if metaint >= 1000 or b % 2000 == 0:
                    time.sleep(0.001)
            else:
                title = self.titles[b % len(self.titles)]
                if isinstance(title, str):
                    title = title.encode("utf-8")
                sock.sendall(audio + encode_icy_block(b"StreamTitle='" + title + b"';"))
                time.sleep(TITLE_PAUSE_SECONDS)

    def _respond_go(self, sock, rest):
        name, _, rest = rest.partition(b"/")
        rest, _, query = rest.partition(b"?")
        kind = rest.rpartition(b"/")[2]
        file_path = os.path.join(self.root, os.fsdecode(name))
        if not name or not os.path.isfile(file_path):
            kind = None
        if kind is not None and (kind == b"real.aac" or query == b"x=1"):
            with open(file_path, "rb") as f:
                body = f.read()
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n"
                         b"\r\n" % len(body) + body)
            return
        if kind not in LOCATIONS:
            sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return
        location, bare_lf = LOCATIONS[kind]
        location = location.replace(b"{port}", b"%d" % self.port).replace(b"{name}", name)
        header = (b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n"
                  b"Connection: close\r\n\r\n" % location)
        if bare_lf:
            header = header.replace(b"\r\n", b"\n")
        sock.sendall(header)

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


ICECAST_CONFIG = """\
<icecast>
  <location>127.0.0.1</location>
  <admin>test@127.0.0.1</admin>
  <limits>
    <clients>16</clients>
    <sources>2</sources>
    <queue-size>1048576</queue-size>
    <client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout>
    <burst-on-connect>0</burst-on-connect>
  </limits>
  <authentication>
    <source-password>{source_password}</source-password>
    <admin-user>admin</admin-user>
    <admin-password>{admin_password}</admin-password>
  </authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket>
    <port>{port}</port>
    <bind-address>127.0.0.1</bind-address>
  </listen-socket>
  <mount>
    <mount-name>/radio.aac</mount-name>
    <charset>UTF-8</charset>
  </mount>
  <fileserve>0</fileserve>
  <paths>
    <basedir>{work}</basedir>
    <logdir>{work}/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
    <pidfile>{work}/icecast.pid</pidfile>
  </paths>
  <logging>
    <accesslog>access.log</accesslog>
    <errorlog>error.log</errorlog>
    <loglevel>3</loglevel>
  </logging>
  <security>
    <chroot>0</chroot>
{changeowner}  </security>
</icecast>
"""


class Icecast:
    """Debian's icecast2 on a free port of 127.0.0.1, with a configuration written into
    work and passwords made for this run, fed by ffmpeg as a source."""

    MOUNT = "/radio.aac"

    def __init__(self, work):
        import secrets
        self.work = os.path.abspath(work)
        self.source_password = secrets.token_hex(12)
        self.admin_password = secrets.token_hex(12)
        self.proc = None
        self.feeder = None
        self.port = None

    def start(self):
        os.makedirs(os.path.join(self.work, "log"), exist_ok=True)
        # icecast2 refuses to run as root: it then changes to an unprivileged user, who
        # must be able to write its logs.
        changeowner = ""
        if os.geteuid() == 0:
            changeowner = ("    <changeowner><user>nobody</user><group>nogroup</group>"
                           "</changeowner>\n")
            os.chmod(self.work, 0o777)
            os.chmod(os.path.join(self.work, "log"), 0o777)
        for attempt in range(5):
            port = free_port()
            conf = os.path.join(self.work, "icecast.xml")
            with open(conf, "w") as f:
                f.write(ICECAST_CONFIG.format(
                    work=self.work, port=port, source_password=self.source_password,
                    admin_password=self.admin_password, changeowner=changeowner))
            log = open(os.path.join(self.work, "stderr.log"), "ab")
            self.proc = subprocess.Popen(["icecast2", "-c", conf], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=log)
            log.close()
            if wait_listening(port) and self.proc.poll() is None:
                self.port = port
                return self
            self.stop()
        raise RuntimeError(f"icecast2 did not start; see {self.work}/log/error.log")

    def feed(self, path, rate=1.0, input_options=()):
        """Starts ffmpeg sending the ADTS file (read with the input options) to the mount
        at rate times real time, and waits until the mount is there."""
        log = open(os.path.join(self.work, "ffmpeg.log"), "ab")
        target = (f"icecast://source:{self.source_password}@127.0.0.1:{self.port}"
                  f"{self.MOUNT}")
        self.feeder = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
             "-readrate", str(rate), *input_options, "-i", path, "-c", "copy", "-f", "adts",
             "-content_type", "audio/aac", "-ice_name", "Ossel Icecast Radio", target],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.feeder.poll() is not None:
                raise RuntimeError(f"ffmpeg ended early; see {self.work}/ffmpeg.log")
            if self.mount_ready():
                return
            time.sleep(0.05)
        raise RuntimeError("the Icecast mount did not appear")

    def mount_ready(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % self.MOUNT.encode())
                return s.recv(12).startswith(b"HTTP/1.0 200")
        except OSError:
            return False

    def set_title(self, title):
        """The admin's metadata update (mode=updinfo) of the mount's song title."""
        import base64
        query = urllib.parse.urlencode({"mount": self.MOUNT, "mode": "updinfo",
                                        "song": title, "charset": "UTF-8"})
        auth = base64.b64encode(f"admin:{self.admin_password}".encode()).decode()
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(f"GET /admin/metadata?{query} HTTP/1.0\r\n"
                      f"Authorization: Basic {auth}\r\n\r\n".encode())
            answer = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        if not answer.startswith(b"HTTP/1.0 200"):
            raise RuntimeError(f"metadata update refused: {answer[:200]!r}")

    def wait_feeder(self, timeout):
        return self.feeder.wait(timeout=timeout)

    def url(self):
        return f"http://127.0.0.1:{self.port}{self.MOUNT}"

    def stop(self):
        for proc in (self.feeder, self.proc):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.feeder = None
        self.proc = None
