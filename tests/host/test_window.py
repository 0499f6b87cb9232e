#!/usr/bin/env python3
"""The streamed mode's window over frames placed around its moves: the longest frames,
frames of every length, inputs that end exactly at the reach or exactly where a move's
read ends, with whole frames and with the last frame cut short there. Each plays to
ossel-decode's samples, one write per frame and no box, from a local file in both input
modes and over HTTP with and without Content-Length and in chunks."""

import expect
import host_fixtures as hf
import hostlib
from hostlib import FRAME_SAMPLES, HostTestCase, fixture, reference, run_host
from servers import StreamServer

# fixture, the stream whose first frames it holds (the reference), what it shows.
CASES = [
    ("window_longest.aac", "window_longest.aac",
     "frames one byte short of the longest: the window moves every other frame"),
    ("window_mixed.aac", "window_mixed.aac",
     "frames of lengths spread over every length, straddling the moves"),
    ("window_fixed.aac", "window_fixed.aac",
     "frames that end exactly at the reach and where the moves' reads end, up to the end "
     "of the read buffer's first fill"),
    ("window_fixed_reach.aac", "window_fixed.aac",
     "whole frames ending exactly at the reach: the start reads the input whole"),
    ("window_fixed_move.aac", "window_fixed.aac",
     "whole frames ending exactly where the first move's read ends"),
    ("window_odd.aac", "window_odd.aac",
     "frames padded so that the reach and the first move's read end fall inside them"),
    ("window_odd_reach.aac", "window_odd.aac", "a last frame cut short at the reach"),
    ("window_odd_move.aac", "window_odd.aac",
     "a last frame cut short where the first move's read ends"),
]

# How each case is played: the way's name, its URL path on our server (None: the local
# file), memmap_file.
WAYS = [
    ("file", None, 0),
    ("memory image", None, 1),
    ("Content-Length", "/plain/", 0),
    ("no Content-Length", "/nolength/", 0),
    ("chunked", "/chunked/", 0),
]

# Local files are read through the default read buffer, which the window's moves depend on.
SETTINGS = {"local_buffer_size": hf.LOCAL_BUFFER_BYTES // 1024}
# Nothing here stalls: a wait for the network would be a fault, and ends soon.
HTTP_ENV = {"OSSEL_HTTP_TIMEOUT_MS": "5000"}


def read(name):
    with open(fixture(name), "rb") as f:
        return f.read()


def whole_frames(data):
    """The frames of data that end inside it."""
    return [(p, n) for p, n in expect.adts_frames(data) if p + n <= len(data)]


def played_blocks(data):
    """The blocks of samples the whole frames of data give: the first frame, decoded at
    the start, gives none."""
    return len(whole_frames(data)) - 1


class WindowCases(HostTestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StreamServer(hostlib.CONFIG.fixtures).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_the_fixtures_sit_where_the_window_moves(self):
        import adts_rewrite  # noqa: E402 (tools/fixtures, on the path from the arguments)

        own = hf.frame_lengths(read("tone44_4s.aac"))
        longest = hf.frame_lengths(read("window_longest.aac"))
        self.assertEqual(set(longest), {adts_rewrite.LONGEST_FRAME - 1})
        self.assertGreaterEqual(len(hf.window_moves(longest, sum(longest))), len(longest) // 2 - 1)

        mixed = read("window_mixed.aac")
        lengths = hf.frame_lengths(mixed)
        self.assertLess(min(lengths), 500)
        self.assertGreater(max(lengths), 8000)
        # A frame runs across the end of the window's bytes before each move.
        ends = {end for _, end in hf.window_moves(lengths, len(mixed))}
        starts = [p for p, _ in whole_frames(mixed)]
        straddled = [e for e in ends if e not in starts and e < len(mixed)]
        self.assertGreater(len(straddled), 10)

        fixed = read("window_fixed.aac")
        moves = hf.window_moves(hf.frame_lengths(fixed), len(fixed))
        self.assertGreater(len(moves), 10)
        for _, end in moves:
            if end < hf.LOCAL_BUFFER_BYTES:
                self.assertEqual(end % hf.WINDOW_FIXED_FRAME, 0, "a move's read ends on a frame")
        self.assertEqual(read("window_fixed_reach.aac"), fixed[:hf.WINDOW_REACH])
        self.assertEqual(read("window_fixed_move.aac"), fixed[:moves[0][1]])

        odd = read("window_odd.aac")
        frame = hf.frame_lengths(odd)[0]
        first_end = hf.window_moves(hf.frame_lengths(odd), len(odd))[0][1]
        for name, cut in (("window_odd_reach.aac", hf.WINDOW_REACH),
                          ("window_odd_move.aac", first_end)):
            self.assertEqual(read(name), odd[:cut], name)
            self.assertTrue(hf.cut_inside_syntax(own, frame, cut), name)

    def test_each_case_plays_the_decoders_samples_every_way(self):
        for name, source, what in CASES:
            data = read(name)
            blocks = played_blocks(data)
            ref = reference(source)
            expected = ref.data[:blocks * ref.block_bytes]
            self.assertEqual(len(expected), blocks * ref.block_bytes, name)
            for way, path, memmap in WAYS:
                with self.subTest(fixture=name, case=what, way=way):
                    settings = dict(SETTINGS, memmap_file=memmap)
                    if path is None:
                        run = run_host("play", fixture(name), settings=settings, tag="window")
                    else:
                        run = run_host("play", self.server.url(path + name), settings=settings,
                                       env=HTTP_ENV, tag="window")
                    self.assertStarted(run)
                    self.assertNoBoxes(run)
                    got = run.wav()
                    self.assertSamplesEqual(got, hostlib.Wav(ref.rate, ref.channels, ref.bits,
                                                             expected), f"{name} {way}")
                    writes = run.writes()
                    self.assertEqual(len(writes), blocks, run.describe())
                    for w in writes:
                        self.assertEqual(int(w.args[0]), FRAME_SAMPLES * ref.frame_bytes, w.line)
                    self.assertEndedOnce(run)


if __name__ == "__main__":
    hostlib.main()
