#!/usr/bin/env python3
"""Internet radio through the plug-in in ossel-host: a SHOUTcast v1 station of ours
("ICY 200 OK" with in-stream metadata at several intervals and block sizes, the blocks cut
across receives) plays exactly the station's audio; its song titles reach the host's
title-update requests in order, from UTF-8 and Latin-1; redirect chains are followed up
to five hops and a sixth, a loop and an https:// target end with a box; a real Icecast
server fed by ffmpeg plays through the DLL with the metadata updates sent to it."""

import os
import threading
import time

import hostlib
from hostlib import CONFIG, HostTestCase, fixture, reference, run_host
from servers import Icecast, StreamServer

TIMEOUT_MS = 1000
HTTP_ENV = {"OSSEL_HTTP_TIMEOUT_MS": str(TIMEOUT_MS)}
# The ANSI code page 932, and a Western one (1252), for Wine: from the locale.
JAPANESE_LOCALE = {"LC_ALL": "ja_JP.UTF-8", **HTTP_ENV}
WESTERN_LOCALE = {"LC_ALL": "en_US.UTF-8", **HTTP_ENV}
NETWORK_CAPTION = "Ossel Plugin"
STREAM = "tone44_4s.aac"
STATION_NAME = "Ossel Test Radio"
# HE-AAC stations: fixture, its bitrate in kb/s.
HE_AAC_STATIONS = [("he_stereo.aac", 48), ("he2_stereo.aac", 32)]
# A stop takes at most this long in any state (the goal is 100 ms; Wine's scheduling
# adds a little).
STOP_MS = 150


def frame_bytes(wav):
    return 1024 * wav.frame_bytes


def contiguous_slice_of(got, ref):
    """Whether got is a run of whole frames of ref (a listener joins a stream at some
    frame: its first frame decodes to nothing and the rest as in the whole decode)."""
    unit = frame_bytes(ref)
    if not got or len(got) % ref.frame_bytes != 0:
        return False
    head = got[:unit]
    for start in range(0, len(ref.data) - len(got) + 1, unit):
        if ref.data[start:start + unit] == head and ref.data[start:start + len(got)] == got:
            return True
    return False


class Radio(HostTestCase):
    @classmethod
    def setUpClass(cls):
        cls.ours = StreamServer(CONFIG.fixtures).start()

    @classmethod
    def tearDownClass(cls):
        cls.ours.stop()

    def assertTitleUpdates(self, run, titles):
        updates = run.named("title_update")
        self.assertEqual([u.fields["title"] for u in updates], titles, run.describe())
        for u in updates:
            self.assertEqual(u.fields["length"], "-1", run.describe())
            self.assertEqual(u.fields["sent"], "0", "posted, never sent")

    def test_station_plays_exactly_the_audio_without_its_metadata(self):
        for metaint in (1, 8192, 16000):
            for memmap in (0, 1):
                with self.subTest(metaint=metaint, memmap_file=memmap):
                    run = run_host("play", self.ours.url(f"/icy/{metaint}/{STREAM}"),
                                   "--no-frame-log", settings={"memmap_file": memmap},
                                   env=HTTP_ENV, tag="icy")
                    self.assertStarted(run)
                    self.assertNoBoxes(run)
                    self.assertEqual(run.first("seekable").args, ["0"])
                    self.assertEqual(run.first("query_length").args, ["-1"], run.describe())
                    self.assertEqual(run.first("show_stream_info").args[0], "128")
                    self.assertSamplesEqual(run.wav(), reference(STREAM), run.args[-1])
                    self.assertEndedOnce(run)
                    request = self.ours.requests_for(f"/icy/{metaint}/{STREAM}".encode())[-1]
                    self.assertIn(b"\r\nIcy-MetaData: 1\r\n", request)

    def test_he_aac_stations_play_at_the_decoded_format(self):
        # HE-AAC v1 and v2 (a 22050 Hz core with SBR, parametric stereo in v2): the output
        # opens at 44100 Hz in stereo; the bitrate shown is the station's icy-br.
        for name, _ in HE_AAC_STATIONS:
            for memmap in (0, 1):
                with self.subTest(station=name, memmap_file=memmap):
                    run = run_host("play", self.ours.url(f"/icy/8192/{name}"), "--no-frame-log",
                                   settings={"memmap_file": memmap}, env=HTTP_ENV,
                                   tag="icy-he")
                    self.assertStarted(run)
                    self.assertNoBoxes(run)
                    self.assertEqual(run.first("out_open").args[:2], ["44100", "2"],
                                     run.describe())
                    info = run.first("show_stream_info").args
                    self.assertEqual(info[1:3], ["44", "2"])
                    self.assertEqual(info[0], "128")
                    self.assertSamplesEqual(run.wav(), reference(name), run.args[-1])
                    self.assertEndedOnce(run)

    def test_song_titles_reach_the_host_in_order(self):
        japanese = "日本語の歌（テスト）"
        cases = [
            ("code page 932, UTF-8", JAPANESE_LOCALE, ["First Song", japanese, "Don't Stop"],
             ["First Song", japanese, "Don't Stop", "First Song"]),
            ("code page 1252, Latin-1 and UTF-8", WESTERN_LOCALE,
             [b"Caf\xe9 del Mar", "Crème brûlée", "A"],
             ["Café del Mar", "Crème brûlée", "A", "Café del Mar"]),
            # An empty title gives the station's name back.
            ("empty titles", HTTP_ENV, ["", "Only"], ["Only", STATION_NAME, "Only"]),
            # Titles longer than the 255 bytes kept are cut between two characters and
            # still read as UTF-8.
            ("code page 1252, a long UTF-8 title", WESTERN_LOCALE, ["\u00e9" * 150, "A", "B"],
             ["\u00e9" * 127, "A", "B", "\u00e9" * 127]),
            ("code page 932, a long UTF-8 title", JAPANESE_LOCALE,
             ["a" + "\u65e5" * 100, "A", "B"],
             ["a" + "\u65e5" * 84, "A", "B", "a" + "\u65e5" * 84]),
        ]
        for what, env, titles, expected in cases:
            with self.subTest(case=what):
                self.ours.titles = titles
                run = run_host("play", self.ours.url(f"/titles/{STREAM}"), "--no-frame-log",
                               env=env, tag="titles")
                self.assertStarted(run)
                self.assertNoBoxes(run)
                self.assertTitleUpdates(run, expected)
                self.assertSamplesEqual(run.wav(), reference(STREAM), run.args[-1])
                self.assertEndedOnce(run)

    def test_a_dropped_connection_ends_the_playback(self):
        ref = reference(STREAM)
        cases = [("inside a frame", "icycut", []),
                 ("after garbage", "icygarbage", [("Ossel Error", "none")])]
        for what, kind, boxes in cases:
            with self.subTest(case=what):
                run = run_host("play", self.ours.url(f"/{kind}/{STREAM}"), "--no-frame-log",
                               env=HTTP_ENV, tag="drop")
                self.assertStarted(run)
                self.assertEqual([(b["caption"], b["owner"]) for b in run.boxes()], boxes,
                                 run.describe())
                self.assertEndedOnce(run)
                got = run.wav().data
                # The frames before the drop play as the file's.
                self.assertGreater(len(got), len(ref.data) // 3)
                self.assertEqual(got, ref.data[:len(got)])

    def test_stop_is_prompt_while_a_station_plays(self):
        self.ours.titles = ["x"]
        run = run_host("play", self.ours.url(f"/titles/{STREAM}"), "--no-frame-log",
                       "--stop-after-real", "500", env=HTTP_ENV, tag="stop")
        self.assertStarted(run)
        self.assertNoBoxes(run)
        self.assertLess(int(run.first("stop_playback").fields["ms"]), STOP_MS, run.describe())

    def test_redirects(self):
        plays = [("1 hop", f"/redirect/1/{STREAM}"), ("5 hops", f"/redirect/5/{STREAM}")]
        for what, path in plays:
            for memmap in (0, 1):
                with self.subTest(case=what, memmap_file=memmap):
                    run = run_host("play", self.ours.url(path), "--no-frame-log",
                                   settings={"memmap_file": memmap}, env=HTTP_ENV,
                                   tag="redirect")
                    self.assertStarted(run)
                    self.assertNoBoxes(run)
                    self.assertSamplesEqual(run.wav(), reference(STREAM), run.args[-1])
                    self.assertEndedOnce(run)
        fails = [
            ("6 hops", f"/redirect/6/{STREAM}", "Too many redirects (more than 5)"),
            ("a loop", f"/loop/{STREAM}", "The server's redirects form a loop"),
            ("to https", f"/tohttps/{STREAM}",
             "The server redirects to a URL that is not http:// (https:// is not supported)"),
        ]
        for what, path, text in fails:
            with self.subTest(case=what):
                self.ours.clear()
                run = run_host("play", self.ours.url(path), out=False, env=HTTP_ENV,
                               tag="redirect-fail")
                self.assertEqual(run.first("start_playback").args, ["-1"], run.describe())
                self.assertEqual([(b["caption"], b["text"]) for b in run.boxes()],
                                 [(NETWORK_CAPTION, text)], run.describe())
                # No request beyond the limit: six requests for six hops, two for a loop.
                self.assertLessEqual(len(self.ours.requests), 6)


class RealIcecast(HostTestCase):
    """Debian's icecast2 on 127.0.0.1, fed by ffmpeg in real time."""

    def test_icecast_station_plays_with_its_title_updates(self):
        work = os.path.join(CONFIG.work, "icecast")
        os.makedirs(work, exist_ok=True)
        # Twelve seconds: the four-second fixture three times, frame after frame.
        source = os.path.join(work, "radio12s.aac")
        with open(fixture(STREAM), "rb") as f:
            data = f.read()
        with open(source, "wb") as f:
            f.write(data * 3)
        import host_fixtures
        ref = hostlib.read_wav(host_fixtures.decode_reference(
            work, "radio12s.aac", "s16", CONFIG.decoder, CONFIG.wine_run))

        server = Icecast(work).start()
        try:
            server.feed(source)
            # The mount's charset is UTF-8: the titles go to listeners as they are.
            titles = ["Icecast One", "Second Song", "三番目の曲（日本語）"]
            errors = []

            def updates():
                try:
                    for t in titles:
                        time.sleep(2.5)
                        server.set_title(t)
                except Exception as e:  # reported by the test below
                    errors.append(e)
            sender = threading.Thread(target=updates, daemon=True)
            sender.start()
            run = run_host("play", server.url(), "--no-frame-log",
                           env={"LC_ALL": "ja_JP.UTF-8", "OSSEL_HTTP_TIMEOUT_MS": "5000"},
                           tag="icecast")
            sender.join(timeout=20)
            self.assertEqual(errors, [])
            server.wait_feeder(timeout=30)
        finally:
            server.stop()
        self.assertStarted(run)
        self.assertNoBoxes(run)
        self.assertEqual(run.first("query_length").args, ["-1"], run.describe())
        self.assertEndedOnce(run)
        # The titles sent, in order (a first empty title from the server says nothing).
        seen = [u.fields["title"] for u in run.named("title_update")]
        self.assertEqual([t for t in seen if t in titles], titles, run.describe())
        got = run.wav().data
        # Most of the twelve seconds arrive (the listener joins a moment after the start).
        self.assertGreater(len(got), len(ref.data) // 2, run.describe())
        self.assertTrue(contiguous_slice_of(got, ref), "the station's frames decode as the file's")

    def test_icecast_he_aac_stations_play_at_the_decoded_format(self):
        for name, kbps in HE_AAC_STATIONS:
            with self.subTest(station=name):
                work = os.path.join(CONFIG.work, f"icecast-{name[:-4]}")
                os.makedirs(work, exist_ok=True)
                # Three times the three-second fixture, sent at twice real time.
                source = os.path.join(work, "radio.aac")
                with open(fixture(name), "rb") as f:
                    data = f.read()
                with open(source, "wb") as f:
                    f.write(data * 3)
                import host_fixtures
                ref = hostlib.read_wav(host_fixtures.decode_reference(
                    work, "radio.aac", "s16", CONFIG.decoder, CONFIG.wine_run))
                server = Icecast(work).start()
                try:
                    server.feed(source, rate=2.0)
                    run = run_host("play", server.url(), "--no-frame-log",
                                   env={"OSSEL_HTTP_TIMEOUT_MS": "5000"}, tag="icecast-he")
                    server.wait_feeder(timeout=30)
                finally:
                    server.stop()
                self.assertStarted(run)
                self.assertNoBoxes(run)
                self.assertEqual(run.first("query_length").args, ["-1"], run.describe())
                self.assertEqual(run.first("out_open").args[:2], ["44100", "2"],
                                 run.describe())
                info = run.first("show_stream_info").args
                self.assertEqual(info[1:3], ["44", "2"])
                # Without icy-br, the first frame's bitrate at the core's rate: the stream's
                # own, not twice it.
                self.assertLess(abs(int(info[0]) - kbps), kbps // 2, run.describe())
                self.assertEndedOnce(run)
                wav = run.wav()
                self.assertEqual((wav.rate, wav.channels), (44100, 2))
                # Most of the nine seconds arrive, as 2048-sample frames.
                got = wav.data
                self.assertEqual(len(got) % (2048 * wav.frame_bytes), 0)
                self.assertGreater(len(got), 9 * 44100 * wav.frame_bytes // 2, run.describe())
                # Sound throughout: no more silent frames than the file's own (where each
                # copy begins), and one where the listener joined.
                unit = 2048 * wav.frame_bytes

                def quiet(pcm):
                    return [k for k in range(len(pcm) // unit)
                            if max(pcm[k * unit:(k + 1) * unit]) == 0]
                self.assertLessEqual(len(quiet(got)), len(quiet(ref.data)) + 1,
                                     f"silent frames {quiet(got)} against {quiet(ref.data)}")


if __name__ == "__main__":
    hostlib.main("icecast2", "ffmpeg")
