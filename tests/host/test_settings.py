#!/usr/bin/env python3
"""The plug-in's settings as the host's INI file gives them (written by ossel-host with
the real private-profile functions before initialise): the defaults without a file, the
output resolution's conversions, the thread priorities and the read buffer sizes."""

import expect
import hostlib
from hostlib import HostTestCase, fixture, reference, run_host

# output_resolution text in the INI file, bits out_open receives.
RESOLUTIONS = [("16", 16), ("24", 24), ("32", 32), ("31", 24), ("40", 16), ("12", 16),
               ("8", 16), ("abc", 16), ("", 16)]

# priority text, priority of the playback thread (index 3 sets none: normal).
PRIORITIES = [("0", 0), ("1", -2), ("2", -1), ("3", 0), ("4", 1), ("5", 2), ("6", 0),
              ("-1", 0), ("99", 0)]

# local_buffer_size in KB: the window and the scanner read through buffers this small too.
BUFFER_KB = ["1", "2", "7", "1024"]

# Buffer sizes no read works with, as an emptied dialog edit or a hand-edited INI file
# leaves them: each is taken as the default (128 KB for files, 64 KB for HTTP), above
# 9999 KB as 9999.
UNWORKABLE_BUFFER_KB = ["0", "", "abc", "-5", "99999999"]

SHORT = "tone44_2s.aac"


class Settings(HostTestCase):
    def play(self, settings, *options, out=False):
        run = run_host("play", fixture(SHORT), "--stop-after", "0", *options, settings=settings,
                       out=out, tag="settings")
        self.assertStarted(run)
        return run

    def test_defaults_without_an_ini_file(self):
        run = run_host("play", fixture("tone44_20s.aac"), out=False, tag="defaults")
        self.assertStarted(run)
        self.assertEqual(run.first("out_open").args[2], "16")
        self.assertEqual(run.first("playback_thread").fields["priority"], "1")
        # The running bitrate display is on.
        self.assertGreater(run.count("show_stream_info"), 1)
        self.assertEqual(run.count("setting"), 0)

    def test_output_resolution(self):
        for text, bits in RESOLUTIONS:
            with self.subTest(output_resolution=text):
                run = self.play({"output_resolution": text})
                self.assertEqual(run.first("out_open").args, ["44100", "2", str(bits), "-1", "-1"])

    def test_thread_priority(self):
        for text, priority in PRIORITIES:
            with self.subTest(priority=text):
                run = self.play({"priority": text})
                threads = run.named("playback_thread")
                self.assertEqual(len(threads), 1, run.describe())
                self.assertEqual(threads[0].fields["priority"], str(priority))

    def test_small_read_buffers_give_the_same_samples(self):
        ref = reference(SHORT)
        for kb in BUFFER_KB:
            for memmap in (0, 1):
                with self.subTest(local_buffer_size=kb, memmap_file=memmap):
                    run = run_host("play", fixture(SHORT),
                                   settings={"local_buffer_size": kb, "memmap_file": memmap},
                                   tag="buffer")
                    self.assertStarted(run)
                    self.assertSamplesEqual(run.wav(), ref, f"{kb} KB buffer")
                    self.assertEndedOnce(run)

    def test_unworkable_buffer_sizes_play_as_the_defaults(self):
        ref = reference(SHORT)
        with open(fixture(SHORT), "rb") as f:
            length = str(expect.scan(f.read())["length_ms"])
        for kb in UNWORKABLE_BUFFER_KB:
            for memmap in (0, 1):
                with self.subTest(local_buffer_size=kb, memmap_file=memmap):
                    run = run_host("play", fixture(SHORT),
                                   settings={"local_buffer_size": kb, "memmap_file": memmap},
                                   tag="unworkable")
                    self.assertStarted(run)
                    self.assertNoBoxes(run)
                    self.assertEqual(run.first("out_open").args[:2], ["44100", "2"])
                    self.assertEqual(run.first("query_length").args, [length], run.describe())
                    self.assertSamplesEqual(run.wav(), ref, f"{kb!r} KB buffer")
                    self.assertEndedOnce(run)


if __name__ == "__main__":
    hostlib.main()
