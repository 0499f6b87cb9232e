#!/usr/bin/env python3
"""Seeking through the plug-in in ossel-host: the output is flushed at the old position,
playback resumes at the seek table's entry (every 43rd frame, offsets from the file's
first byte), the position reads the whole second, and the samples after the seek are
the continuous decode's from that frame on (the frames before it decoded, not played). ADIF and headerless files are not seekable."""

import expect
import host_fixtures
import hostlib
from hostlib import HostTestCase, fixture, reference, run_host

# fixture, memmap_file, seeks as (position to seek at, target, entry, position after).
SEEKS = [
    ("tone44_20s.aac", 0, [(2000, 12700, 12, 12000)]),
    ("tone44_20s.aac", 1, [(2000, 12700, 12, 12000)]),
    ("seek_id3.aac", 0, [(2000, 12700, 12, 12000)]),
    ("seek_id3.aac", 1, [(2000, 12700, 12, 12000)]),
    ("tone48_6s.aac", 0, [(1000, 3500, 3, 3000)]),
    ("tone44_20s.aac", 0, [(1000, 15000, 15, 15000), (16000, 3999, 3, 3000)]),
    ("tone44_20s.aac", 1, [(1000, 15000, 15, 15000), (16000, 3999, 3, 3000)]),
    # The streamed window over frames of every length and of the longest: a seek takes
    # it up afresh at the entry.
    ("window_mixed.aac", 0, [(500, 3200, 3, 3000)]),
    ("window_longest.aac", 0, [(500, 3200, 3, 3000)]),
]

# Seeks that come after the whole file was decoded, while the output still plays it (an
# output buffer longer than the file): playback goes on from the entry.
SEEKS_WHILE_DRAINING = [
    ("tone48_6s.aac", 0, [(1000, 3500, 3, 3000)]),
    ("tone48_6s.aac", 1, [(1000, 3500, 3, 3000)]),
]

# Seeks in the 4307-frame file (seek table of 101 entries): target, entry it lands on.
TABLE_END = [(99000, 99), (100000, 100), (150000, 100)]


def segments(run):
    """The writes split at each out_flush: [(flush event or None, [write events])]."""
    out = [(None, [])]
    for e in run.events:
        if e.name == "out_flush":
            out.append((e, []))
        elif e.name == "out_write":
            out[-1][1].append(e)
    return out


class Seeking(HostTestCase):
    def test_seek_resumes_at_the_table_entry_after_flushing_at_the_old_position(self):
        cases = [(n, m, s, ["--speed", "20"]) for n, m, s in SEEKS]
        cases += [(n, m, s, ["--speed", "2", "--buffer-ms", "10000"])
                  for n, m, s in SEEKS_WHILE_DRAINING]
        for name, memmap, seeks, options in cases:
            with self.subTest(fixture=name, memmap_file=memmap, seeks=seeks, options=options):
                ref = reference(name)
                step = 1024000 // ref.rate
                # A slower output clock than the default keeps every seek position well
                # ahead of the end, however late the host gets to look.
                options = list(options)
                for at, target, _, _ in seeks:
                    options += ["--seek-at", f"{at}:{target}"]
                run = run_host("play", fixture(name), *options,
                               settings={"memmap_file": memmap}, tag="seek")
                self.assertStarted(run)
                self.assertNoBoxes(run)
                self.assertEqual(run.first("seekable").args, ["1"])
                parts = segments(run)
                self.assertEqual(len(parts), len(seeks) + 1, run.describe())
                after_flush = [e.int(0) for e in run.named("query_output_time")
                               if e.args[1:] == ["after_flush"]]
                self.assertEqual(after_flush, [s[3] for s in seeks], run.describe())

                data = run.wav().data
                block = ref.block_bytes
                pos = 0
                position = 0  # the plug-in's play position before each flush
                for i, (flush, writes) in enumerate(parts):
                    n = len(writes)
                    got = data[pos:pos + n * block]
                    pos += n * block
                    if i == 0:
                        expected = ref.data[:n * block]
                    else:
                        _, _, entry, t = seeks[i - 1]
                        self.assertEqual(flush.int(0), position, f"flush {i}: {flush.line}")
                        first = entry * expect.SEEK_POINT_INTERVAL
                        # The frames before the entry are decoded (not played) first: the
                        # first block after a seek overlaps its true predecessor, as in
                        # the continuous decode.
                        self.assertEqual(got[:block], ref.data[(first - 1) * block:first * block],
                                         f"segment {i}: the first block after the seek")
                        # From the second on the output is the decoder's from the entry.
                        got = got[block:]
                        expected = ref.data[first * block:(first + n - 1) * block]
                        position = t
                        if i == len(parts) - 1:
                            self.assertEqual(first + n - 1, len(ref.data) // block,
                                             "the playback after the last seek runs to the end")
                    self.assertEqual(len(got), len(expected), f"segment {i}")
                    diff = hostlib.first_difference(got, expected, ref.frame_bytes)
                    self.assertIsNone(diff, f"segment {i}: samples differ at frame {diff}")
                    position += n * step
                # The visualisation is stamped with the position the seek produced.
                stamps = [int(e.fields["t"]) for e in run.named("spectrum_add_pcm")]
                for _, _, _, t in seeks:
                    self.assertIn(t, stamps)
                self.assertEndedOnce(run)

    def test_seek_beyond_the_table_lands_on_its_last_entry(self):
        frames = host_fixtures.SCAN_FRAMES
        for target, entry in TABLE_END:
            with self.subTest(target=target):
                run = run_host("play", fixture("scan_mpeg4.aac"), "--seek-at", f"1000:{target}",
                               out=False, tag="seek-end")
                self.assertStarted(run)
                parts = segments(run)
                self.assertEqual(len(parts), 2, run.describe())
                self.assertEqual(len(parts[1][1]), frames - entry * expect.SEEK_POINT_INTERVAL,
                                 run.describe())
                after = [e.int(0) for e in run.named("query_output_time")
                         if e.args[1:] == ["after_flush"]]
                stamps = [int(e.fields["t"]) for e in run.named("spectrum_add_pcm")]
                first_after = stamps[len(parts[0][1])]
                self.assertEqual(after, [first_after], "the position and the visualisation agree")
                self.assertEndedOnce(run)

    def test_adif_and_headerless_files_are_not_seekable(self):
        for name in ("seek_adif.aac", "form_raw.aac"):
            for memmap in (0, 1):
                with self.subTest(fixture=name, memmap_file=memmap):
                    # A 4 s file at the default speed plays in 40 ms, which a loaded machine
                    # can spend away from the host's polling: slower, the request is made.
                    run = run_host("play", fixture(name), "--seek-at", "1000:3000", "--speed",
                                   "10", settings={"memmap_file": memmap}, tag="noseek")
                    self.assertStarted(run)
                    self.assertEqual(run.first("seekable").args, ["0"])
                    self.assertEqual(run.count("seek_request"), 1, run.describe())
                    self.assertEqual(run.count("out_flush"), 0, run.describe())
                    self.assertSamplesEqual(run.wav(), reference(name), name)
                    self.assertEndedOnce(run)


if __name__ == "__main__":
    hostlib.main()
