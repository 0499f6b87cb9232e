#!/usr/bin/env python3
"""HTTP streams through the plug-in in ossel-host, against nginx and a server of ours on
127.0.0.1: a stream plays to the file's samples with and without Content-Length and from
a 206 answer, in chunks and from a server that keeps the connection open or never ends
the stream; failed answers are quiet, a dripped header among them; connection and lookup
failures and IPv6 addresses show their boxes; an ID3v2-tagged stream is fetched again
without its tag; a stalled server ends the playback within the time-out; and the
request's bytes are what the client must send; header fields are read as fields (any
case, any blanks, bare LF line ends, the right field only, conflicting or broken lengths
refused with a box, absurd ones ignored) and relative, scheme-relative and upper-case
Locations are followed while an empty one, a bad port or an over-long one end with a box."""

import os
import socket
import time

import expect
import hostlib
from hostlib import CONFIG, HostTestCase, fixture, reference, run_host
from servers import Nginx, SilentListener, StreamServer

# The plug-in's receive time-out for these tests (OSSEL_HTTP_TIMEOUT_MS), short so that a
# stalled server costs the test little; without the override it is 15 s.
TIMEOUT_MS = 1000
HTTP_ENV = {"OSSEL_HTTP_TIMEOUT_MS": str(TIMEOUT_MS)}

# A time-out no test may wait for: with it, a wait that only a time-out ends shows.
LONG_ENV = {"OSSEL_HTTP_TIMEOUT_MS": "20000"}
# A start that reads what it needs and no more takes well under this.
PROMPT_MS = 3000
# What a start and a stop may take in any server state.
START_LIMIT_MS = 1000
STOP_LIMIT_MS = 100

STREAM = "tone44_4s.aac"
NETWORK_CAPTION = "Ossel Plugin"
# A run whose reads all end at the body's length, not at a time-out of LONG_ENV, takes
# well under this many seconds (Wine's start included).
PROMPT_RUN_SECONDS = 12

TEXT_CONTENT_LENGTH = "The server's answer gives an invalid or conflicting Content-Length"
TEXT_REDIRECT_EMPTY = "The server redirects to an empty Location"
TEXT_REDIRECT_BAD_PORT = "The server redirects to a URL whose port is not a number from 1 to 65535"
TEXT_REDIRECT_TOO_LONG = "The server redirects to a URL that is too long"


def http_run(verb, url, *options, **kw):
    kw.setdefault("env", HTTP_ENV)
    return run_host(verb, url, *options, **kw)


class Http(HostTestCase):
    @classmethod
    def setUpClass(cls):
        cls.nginx = Nginx(CONFIG.fixtures, os.path.join(CONFIG.work, "nginx")).start()
        cls.ours = StreamServer(CONFIG.fixtures).start()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        cls.ours.stop()

    def check_plays_like_the_file(self, run, name, content_length):
        self.assertStarted(run)
        self.assertNoBoxes(run)
        self.assertEqual(run.first("seekable").args, ["0"], "HTTP streams are not seekable")
        with open(fixture(name), "rb") as f:
            info = expect.scan(f.read(), http_content_length=content_length)
        self.assertEqual(run.first("query_length").args, [str(info["length_ms"])])
        self.assertEqual(run.first("show_stream_info").args[0], str(info["bitrate"] // 1000))
        self.assertSamplesEqual(run.wav(), reference(name), run.args[-1])
        self.assertEndedOnce(run)

    def test_streams_play_to_the_files_samples(self):
        size = os.path.getsize(fixture(STREAM))
        cases = [
            ("nginx", self.nginx.url("/" + STREAM), size),
            ("no Content-Length", self.ours.url("/nolength/" + STREAM), 0),
            ("206 Partial Content", self.ours.url("/partial/" + STREAM), size),
            ("header in pieces", self.ours.url("/split/" + STREAM), size),
            # A redirect is followed (nginx's 302 to the file).
            ("302 from nginx", self.nginx.url("/redirect.aac"), size),
        ]
        for what, url, length in cases:
            for memmap in (0, 1):
                with self.subTest(case=what, memmap_file=memmap):
                    # The seek request is dropped: an HTTP stream is not seekable.
                    run = http_run("play", url, "--seek-at", "1000:3000",
                                   settings={"memmap_file": memmap}, tag="stream")
                    self.check_plays_like_the_file(run, STREAM, length)
                    self.assertEqual(run.count("out_flush"), 0)

    def test_an_unworkable_stream_buffer_size_plays_as_the_default(self):
        # 0 (an emptied dialog edit) and text that is no number are taken as 64 KB.
        for kb in ("0", "x"):
            for memmap in (0, 1):
                with self.subTest(stream_buffer_size=kb, memmap_file=memmap):
                    run = http_run("play", self.nginx.url("/" + STREAM),
                                   settings={"memmap_file": memmap, "stream_buffer_size": kb},
                                   tag="buffer0")
                    self.check_plays_like_the_file(run, STREAM, os.path.getsize(fixture(STREAM)))

    def test_failed_answers_are_quiet(self):
        cases = [
            ("404", self.nginx.url("/no-such-file.aac")),
            ("500", self.nginx.url("/error.aac")),
            ("endless header", self.ours.url("/longheader/" + STREAM)),
        ]
        for what, url in cases:
            for memmap in (0, 1):
                with self.subTest(case=what, memmap_file=memmap):
                    run = http_run("play", url, settings={"memmap_file": memmap}, out=False,
                                   tag="quiet")
                    self.assertEqual(run.first("start_playback").args, ["-1"], run.describe())
                    self.assertNoBoxes(run)
                    self.assertEqual(run.count("out_open"), 0)

    def test_connection_failures_show_their_boxes(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()  # nothing listens there now
        cases = [
            ("refused", f"http://127.0.0.1:{port}/x.aac",
             ["Error connecting to remote server"]),
            ("unknown host", "http://no-such-host.invalid/x.aac",
             ["Error resolving host address [no-such-host.invalid]!\n",
              "Error resolving host address"]),
        ]
        for what, url, texts in cases:
            with self.subTest(case=what):
                run = http_run("play", url, out=False, tag="boxes")
                self.assertEqual(run.first("start_playback").args, ["-1"], run.describe())
                boxes = run.boxes()
                self.assertEqual([b["text"] for b in boxes], texts, run.describe())
                for b in boxes:
                    self.assertEqual(b["caption"], NETWORK_CAPTION)
                    self.assertEqual(b["owner"], "none")

    def test_tagged_stream_is_fetched_again_without_its_tag(self):
        name = "form_id3.aac"
        # memmap_file, requests: the stream, its scan and, streamed, the second fetch
        # that skips the tag.
        for memmap, requests in ((0, 3), (1, 2)):
            with self.subTest(memmap_file=memmap):
                self.ours.clear()
                run = http_run("play", self.ours.url("/plain/" + name),
                               settings={"memmap_file": memmap}, tag="id3")
                self.check_plays_like_the_file(run, name, os.path.getsize(fixture(name)))
                self.assertEqual(len(self.ours.requests_for(b"/plain/" + name.encode())),
                                 requests)

    def test_stalled_server_ends_playback_within_the_time_out(self):
        ref = reference(STREAM)
        for memmap in (0, 1):
            with self.subTest(memmap_file=memmap):
                run = http_run("play", self.ours.url("/stall/" + STREAM),
                               settings={"memmap_file": memmap}, tag="stall")
                self.assertStarted(run)
                self.assertEndedOnce(run)
                got = run.wav().data
                self.assertGreater(len(got), 0)
                self.assertLess(len(got), len(ref.data))
                # What arrived before the stall plays as the file does.
                self.assertEqual(got, ref.data[:len(got)])
                # Every wait on the server (the start's reads, the scan, the playback)
                # ended by the time-out: a few of them, not an endless wait.
                total = int(run.first("start_playback").fields["ms"])
                self.assertLess(total, 4 * TIMEOUT_MS + 2000, run.describe())

    def test_bodies_end_at_their_length_on_a_connection_kept_open(self):
        # The server keeps the connection after the body: the start (and its scan) and
        # the playback stop at Content-Length instead of waiting for a close.
        for memmap in (0, 1):
            with self.subTest(memmap_file=memmap):
                run = http_run("play", self.ours.url("/keepopen/" + STREAM),
                               settings={"memmap_file": memmap}, env=LONG_ENV, tag="keepopen")
                self.check_plays_like_the_file(run, STREAM, os.path.getsize(fixture(STREAM)))
                self.assertLess(int(run.first("start_playback").fields["ms"]), PROMPT_MS,
                                run.describe())
                self.assertLess(run.first("message").index, len(run.events))

    def test_a_dripped_header_fails_within_one_time_out(self):
        for memmap in (0, 1):
            with self.subTest(memmap_file=memmap):
                run = http_run("play", self.ours.url("/drip/" + STREAM),
                               settings={"memmap_file": memmap}, out=False, tag="drip")
                start = run.first("start_playback")
                self.assertEqual(start.args, ["-1"], run.describe())
                self.assertLess(int(start.fields["ms"]), TIMEOUT_MS + PROMPT_MS, run.describe())
                self.assertNoBoxes(run)

    def test_an_endless_stream_plays_in_either_mode(self):
        # No Content-Length and no end: the in-memory mode plays it through the window.
        ref = reference(STREAM)
        for memmap in (0, 1):
            with self.subTest(memmap_file=memmap):
                run = http_run("play", self.ours.url("/endless/" + STREAM), "--stop-after",
                               "2500", settings={"memmap_file": memmap}, env=LONG_ENV,
                               tag="endless")
                self.assertStarted(run)
                self.assertNoBoxes(run)
                self.assertLess(int(run.first("start_playback").fields["ms"]), PROMPT_MS,
                                run.describe())
                self.assertEqual(run.first("stop").fields["reason"], "position")
                got = run.wav().data
                self.assertGreater(len(got), len(ref.data) // 2)
                # The file plays as it does alone (and then, sent again, once more).
                n = min(len(got), len(ref.data))
                self.assertEqual(got[:n], ref.data[:n])

    def test_chunked_bodies_play_exactly(self):
        for memmap in (0, 1):
            with self.subTest(memmap_file=memmap):
                run = http_run("play", self.ours.url("/chunked/" + STREAM),
                               settings={"memmap_file": memmap}, tag="chunked")
                # A chunked body announces no length.
                self.check_plays_like_the_file(run, STREAM, 0)

    def test_header_fields_are_read_as_fields(self):
        size = os.path.getsize(fixture(STREAM))
        # The header form of /hdr/ (see servers.HEADER_FORMS), and the length the stream
        # reports or, for an answer that is refused, its box. The connection stays open
        # after the body: a length not found shows as a wait for the time-out.
        cases = [
            ("lower", size, None), ("upper", size, None), ("nospace", size, None),
            ("tab", size, None), ("innote", size, None), ("instatus", size, None),
            ("lf", size, None), ("samelist", size, None),
            # Ignored: the body runs until the connection closes, of unknown length.
            ("huge", 0, None),
            ("conflict", None, TEXT_CONTENT_LENGTH), ("notnumber", None, TEXT_CONTENT_LENGTH),
        ]
        for form, length, box in cases:
            for memmap in (0, 1):
                if box is not None and memmap:
                    continue
                with self.subTest(form=form, memmap_file=memmap):
                    self.ours.clear()
                    began = time.monotonic()
                    run = http_run("play", self.ours.url(f"/hdr/{form}/{STREAM}"),
                                   settings={"memmap_file": memmap}, env=LONG_ENV,
                                   out=box is None, tag="fields")
                    seconds = time.monotonic() - began
                    if box is not None:
                        self.assertEqual(run.first("start_playback").args, ["-1"],
                                         run.describe())
                        self.assertEqual([(b["caption"], b["text"], b["owner"])
                                          for b in run.boxes()],
                                         [(NETWORK_CAPTION, box, "none")], run.describe())
                        self.assertEqual(len(self.ours.requests), 1)
                        continue
                    self.check_plays_like_the_file(run, STREAM, length)
                    self.assertLess(int(run.first("start_playback").fields["ms"]), PROMPT_MS,
                                    run.describe())
                    self.assertLess(seconds, PROMPT_RUN_SECONDS, run.describe())

    def test_redirect_locations_resolve_against_the_request(self):
        name = STREAM.encode()
        first = b"/go/%s/sub/" % name
        # The Location of /go/ (see servers.LOCATIONS), and the path the next request
        # asks for or, for a Location that is refused, its box.
        cases = [
            ("relative", b"/go/%s/sub/real.aac" % name, None),
            ("dotdot", b"/go/%s/real.aac" % name, None),
            ("query", b"/go/%s/sub/query?x=1" % name, None),
            ("fragment", b"/go/%s/sub/real.aac" % name, None),
            ("schemerel", b"/plain/%s" % name, None),
            ("upper", b"/plain/%s" % name, None),
            ("lf", b"/go/%s/sub/real.aac" % name, None),
            ("empty", None, TEXT_REDIRECT_EMPTY),
            ("badport", None, TEXT_REDIRECT_BAD_PORT),
            ("long", None, TEXT_REDIRECT_TOO_LONG),
        ]
        for kind, second, box in cases:
            with self.subTest(location=kind):
                self.ours.clear()
                run = http_run("play", self.ours.url((first + kind.encode()).decode()),
                               out=box is None, tag="location")
                asked = {r.split(b" ")[1] for r in self.ours.requests}
                if box is not None:
                    self.assertEqual(run.first("start_playback").args, ["-1"], run.describe())
                    self.assertEqual([(b["caption"], b["text"], b["owner"])
                                      for b in run.boxes()],
                                     [(NETWORK_CAPTION, box, "none")], run.describe())
                    self.assertEqual(len(self.ours.requests), 1)
                    continue
                self.assertStarted(run)
                self.assertNoBoxes(run)
                self.assertEqual(asked, {first + kind.encode(), second})
                self.assertSamplesEqual(run.wav(), reference(STREAM), run.args[-1])
                self.assertEndedOnce(run)

    def test_an_ipv6_address_shows_a_box(self):
        run = http_run("play", f"http://[::1]:{self.ours.port}/plain/{STREAM}", out=False,
                       tag="ipv6")
        self.assertEqual(run.first("start_playback").args, ["-1"], run.describe())
        self.assertEqual([(b["caption"], b["text"], b["owner"]) for b in run.boxes()],
                         [(NETWORK_CAPTION, "IPv6 addresses are not supported", "none")])
        self.assertEqual(self.ours.requests_for(b"/plain/" + STREAM.encode()), [])

    def test_start_and_stop_are_prompt_in_every_server_state(self):
        # With a time-out longer than the test's targets, every wait a start or a stop
        # made on the server shows: the start returns within START_LIMIT_MS (it waits only
        # for the stream it plays; the scan's connection runs behind it), a stop made
        # from another thread while starting or one made while playing ends every
        # connection of the playback, the scan's among them, within STOP_LIMIT_MS, and
        # after a stop nothing starts.
        cases = [
            ("nginx", self.nginx.url("/" + STREAM), True),
            ("no Content-Length", self.ours.url("/nolength/" + STREAM), True),
            ("stalled after 40 % of the body", self.ours.url("/stall/" + STREAM), True),
            ("paced at the stream's rate", self.ours.url("/pace/" + STREAM), True),
            ("kept open", self.ours.url("/keepopen/" + STREAM), True),
            ("endless", self.ours.url("/endless/" + STREAM), True),
            ("chunked", self.ours.url("/chunked/" + STREAM), True),
            ("dripped header", self.ours.url("/drip/" + STREAM), False),
            ("endless header", self.ours.url("/longheader/" + STREAM), False),
        ]
        for what, url, opens in cases:
            for memmap in (0, 1):
                with self.subTest(case=what, memmap_file=memmap):
                    if opens:
                        run = http_run("play", url, "--stop-after-real", "200",
                                       settings={"memmap_file": memmap}, env=LONG_ENV,
                                       out=False, tag="prompt")
                        self.assertStarted(run)
                        start_ms = int(run.first("start_playback").fields["ms"])
                        stops = [e for e in run.named("stop_playback") if "ms" in e.fields]
                        stop_ms = int(stops[0].fields["ms"])
                        print(f"  {what}, memmap_file={memmap}: start {start_ms} ms, "
                              f"stop {stop_ms} ms")
                        self.assertLessEqual(start_ms, START_LIMIT_MS, run.describe())
                        self.assertLessEqual(stop_ms, STOP_LIMIT_MS, run.describe())
                        self.assertNoBoxes(run)
                    # --stop-after-real ends a playback whose start beat the stop.
                    run = http_run("play", url, "--stop-during-start", "100",
                                   "--stop-after-real", "300",
                                   settings={"memmap_file": memmap}, env=LONG_ENV, out=False,
                                   tag="prompt-early")
                    early = [e for e in run.named("stop_playback_early") if "ms" in e.fields]
                    self.assertEqual(len(early), 1, run.describe())
                    stop_ms = int(early[0].fields["ms"])
                    start_ms = int(run.first("start_playback").fields["ms"])
                    print(f"  {what}, memmap_file={memmap}, stopped while starting: start "
                          f"{start_ms} ms, stop {stop_ms} ms, start gave "
                          f"{run.first('start_playback').args[0]}")
                    self.assertLessEqual(stop_ms, STOP_LIMIT_MS, run.describe())
                    self.assertLessEqual(start_ms, 100 + START_LIMIT_MS, run.describe())
                    if run.first("start_playback").args[0] == "-1":
                        # Stopped before it was done: the output was never opened.
                        self.assertEqual(run.count("out_open"), 0, run.describe())
                    self.assertNoBoxes(run)

    def test_a_title_query_of_a_url_answers_without_connecting(self):
        # The host's thread asks for titles of playlist entries: a URL is not connected
        # to, whatever its server does; the title comes from the URL and the length is
        # unknown (-1).
        silent = SilentListener().start()
        try:
            cases = [
                ("a server that answers", self.ours.url("/plain/" + STREAM)),
                ("a stalled server", self.ours.url("/stall/" + STREAM)),
                ("a listener that never accepts", silent.url("/x.aac")),
                ("an unknown host", "http://no-such-host.invalid/x.aac"),
            ]
            for what, url in cases:
                with self.subTest(case=what):
                    self.ours.clear()
                    run = http_run("info", url, out=False, env=LONG_ENV, tag="title")
                    e = run.first("query_file_info")
                    self.assertIsNotNone(e, run.describe())
                    self.assertEqual(e.fields["length"], "-1", run.describe())
                    self.assertLess(int(e.fields["us"]), 1000 * 1000, run.describe())
                    self.assertNoBoxes(run)
                    self.assertEqual(self.ours.requests, [])
        finally:
            silent.stop()

    def test_request_bytes(self):
        port = self.ours.port
        # path bytes after the host, what the request line carries.
        cases = [
            (b"/dir/a b\xe9\n%c.aac", b"/dir/a%20b%E9%0A%25c.aac"),
            (b"", b"/"),
            (b"/keep-._!$&'()*+,;=:@/x?y.aac", b"/keep-._!$&'()*+,;=:@/x?y.aac"),
            (b"/esc~{|}^[]\\\"#<>`\x7f\x01.aac",
             b"/esc%7E%7B%7C%7D%5E%5B%5D%5C%22%23%3C%3E%60%7F%01.aac"),
        ]
        for path, sent in cases:
            for host in ("127.0.0.1", "localhost"):
                with self.subTest(path=path, host=host):
                    self.ours.clear()
                    url = b"http://%s:%d%s" % (host.encode(), port, path)
                    # Extended read opens the URL once (the title query does not connect).
                    run = http_run("extread", "hex:" + url.hex(), out=False, tag="request")
                    self.assertIsNotNone(run.first("extread_open"), run.describe())
                    requests = self.ours.requests
                    self.assertEqual(len(requests), 1, requests)
                    lines = requests[0].split(b"\r\n")
                    self.assertTrue(requests[0].endswith(b"\r\n\r\n"), requests[0])
                    self.assertEqual(lines[0], b"GET " + sent + b" HTTP/1.0")
                    headers = dict(l.split(b": ", 1) for l in lines[1:] if l)
                    self.assertEqual(sorted(headers),
                                     [b"Connection", b"Host", b"Icy-MetaData", b"User-Agent"])
                    # Stations then send their song titles in the stream.
                    self.assertEqual(headers[b"Icy-MetaData"], b"1")
                    self.assertEqual(headers[b"Host"], b"%s:%d" % (host.encode(), port))
                    self.assertEqual(headers[b"Connection"], b"close")
                    self.assertIn(b"Ossel", headers[b"User-Agent"])

    def test_too_long_url_fails_the_open_without_a_request(self):
        self.ours.clear()
        url = self.ours.url("/plain/" + "x" * 1100 + ".aac")
        run = http_run("play", url, out=False, tag="long")
        self.assertEqual(run.first("start_playback").args, ["-1"], run.describe())
        self.assertEqual(self.ours.requests, [])


if __name__ == "__main__":
    hostlib.main("nginx")
