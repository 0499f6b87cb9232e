#!/usr/bin/env python3
"""What the host learns without playing: query_file_info's length (the scanner's figure)
and file-name title, the scanner's bitrate as shown at playback start, and claims_file;
and that names of devices (a serial port, the console) and of things that are no disk
file (a FIFO) are refused at once by every verb that opens a file."""

import os
import shutil
import time

import expect
import hostlib
from hostlib import CONFIG, HostTestCase, fixture, run_host, win_path

# fixture, length in ms query_file_info reports.
LENGTHS = [
    ("scan_mpeg4.aac", 100000),     # 4307 frames at 44100 Hz: 100.008 s, whole seconds
    ("scan_mpeg2.aac", 100000),
    ("scan_emphasis.aac", 100000),  # MPEG-4 headers with the emphasis field
    ("scan_id3.aac", 100000),       # behind a 1010-byte ID3v2 tag
    ("tone44_20s.aac", None),       # worked out from its frames
    ("tone48_6s.aac", None),
    ("form_mpeg2.aac", None),
    ("form_crc.aac", None),
    ("form_adif.aac", 0),           # ADIF and headerless streams have no length
    ("form_raw.aac", 0),
    ("not_adif.aac", 0),
    ("no_header.aac", 0),
    ("sync_only.aac", 0),           # a syncword without a whole header: no frame counted
    ("empty.aac", 0),
]

# fixture, bitrate the scanner finds (show_stream_info at the start shows it in kb/s).
BITRATES = [
    ("scan_mpeg4.aac", 143328),  # 1791712 bytes / 4307 frames = 416 bytes a frame
    ("scan_emphasis.aac", 143328),
    ("scan_id3.aac", 143328),
    ("tone44_20s.aac", None),
]

# name given to claims_file, its answer.
CLAIMS = [
    ("song.aac", 1),
    ("C:\\music\\song.aac", 1),
    ("http://example.com/live.aac", 1),
    ("song.AAC", 0),
    ("song.Aac", 0),
    ("song.aac.mp3", 0),
    ("song.aacx", 0),
    ("aac", 1),
    ("ac", 0),
    ("", 0),
]

# file name (copied from a fixture), title query_file_info gives without a tag.
TITLES = [
    ("track01.aac", "track01"),
    ("track02.AAC", "track02"),
    ("Mixed.AaC", "Mixed"),
    ("no extension", "no extension"),
    ("two.aac.aac", "two.aac"),
]


# A verb that opens no file, or refuses it, ends well within this (Wine's start
# included); one that waits on a device never does.
DEVICE_RUN_SECONDS = 30


def file_figures(name):
    with open(fixture(name), "rb") as f:
        return expect.scan(f.read())


class Info(HostTestCase):
    def query(self, path):
        run = run_host("info", path, out=False, tag="info")
        e = run.first("query_file_info")
        self.assertIsNotNone(e, run.describe())
        self.assertNoBoxes(run)
        return e

    def test_length_is_the_scanners_whole_seconds(self):
        for name, length in LENGTHS:
            with self.subTest(fixture=name):
                if length is None:
                    length = file_figures(name)["length_ms"]
                    self.assertGreater(length, 0)
                e = self.query(fixture(name))
                self.assertEqual(int(e.fields["length"]), length, e.line)

    def test_missing_file_has_length_zero(self):
        e = self.query(os.path.join(CONFIG.work, "no such file.aac"))
        self.assertEqual(e.fields["length"], "0")

    def test_bitrate_shown_at_start_is_the_scanners(self):
        for name, bitrate in BITRATES:
            with self.subTest(fixture=name):
                if bitrate is None:
                    bitrate = file_figures(name)["bitrate"]
                run = run_host("play", fixture(name), "--stop-after", "0", out=False,
                               tag="bitrate")
                self.assertStarted(run)
                self.assertEqual(run.first("show_stream_info").args[0], str(bitrate // 1000))
                self.assertEqual(run.first("query_length").args,
                                 [str(file_figures(name)["length_ms"])])

    def test_file_name_title(self):
        directory = os.path.join(CONFIG.work, "titles")
        os.makedirs(directory, exist_ok=True)
        for file_name, title in TITLES:
            with self.subTest(file=file_name):
                path = os.path.join(directory, file_name)
                shutil.copyfile(fixture("form_mpeg4.aac"), path)
                e = self.query(path)
                self.assertEqual(e.fields["title"], title, e.line)

    def test_claims_file(self):
        for name, answer in CLAIMS:
            with self.subTest(name=name):
                run = run_host("claims", "hex:" + name.encode().hex(), out=False, tag="claims")
                e = run.first("claims_file")
                self.assertIsNotNone(e, run.describe())
                self.assertEqual(e.args, [name, str(answer)])


class NotFiles(HostTestCase):
    """Device names open a serial port, the console or a printer, whose open or first read
    waits forever; a FIFO is no file either. Each verb fails at once as for a missing
    file: no length, no start, no reader, no figures."""

    def names(self):
        fifo = os.path.join(CONFIG.work, "fifo.aac")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        return [
            ("COM1", "hex:" + b"COM1".hex(), "COM1"),
            ("COM1.aac", "hex:" + b"COM1.aac".hex(), "COM1"),
            ("AUX.aac", "hex:" + b"AUX.aac".hex(), "AUX"),
            ("a path's com1.aac", os.path.join(CONFIG.work, "com1.aac"), "com1"),
            ("device namespace", "hex:" + b"\\\\.\\COM1".hex(), None),
            ("FIFO", fifo, "fifo"),
        ]

    def run_limited(self, verb, name, *options, **kw):
        began = time.monotonic()
        run = run_host(verb, name, *options, out=False, timeout=DEVICE_RUN_SECONDS, tag="dev",
                       **kw)
        self.assertLess(time.monotonic() - began, DEVICE_RUN_SECONDS)
        self.assertNoBoxes(run)
        return run

    def test_every_verb_refuses_a_device_at_once(self):
        for what, name, title in self.names():
            with self.subTest(name=what, verb="info"):
                e = self.run_limited("info", name).first("query_file_info")
                self.assertEqual(e.fields["length"], "0")
                if title is not None:
                    self.assertEqual(e.fields["title"], title)
            with self.subTest(name=what, verb="play"):
                run = self.run_limited("play", name)
                self.assertEqual(run.first("start_playback").args, ["-1"], run.describe())
                self.assertEqual(run.count("out_open"), 0)
            for form in ([], ["--wide"]):
                with self.subTest(name=what, verb="extread", form=form):
                    run = self.run_limited("extread", name, "--read-out",
                                           win_path(os.path.join(CONFIG.work, "dev.wav")),
                                           *form)
                    self.assertEqual(run.first("extread_open").fields["handle"], "0",
                                     run.describe())
                with self.subTest(name=what, verb="extinfo", form=form):
                    run = self.run_limited("extinfo", name, *form, words=["length", "type"])
                    got = {e.fields["key"]: e.fields["result"] for e in run.named("extinfo")}
                    self.assertEqual(got, {"length": "0", "type": "1"}, run.describe())


if __name__ == "__main__":
    hostlib.main()
