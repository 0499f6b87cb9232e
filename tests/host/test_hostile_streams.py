#!/usr/bin/env python3
"""Streams that misbehave, through the plug-in in ossel-host, as tables of cases:
- a stream cut inside its first frame ends as quietly as a stream cut anywhere else, in
  both input modes and over HTTP (it used to show the decoder's error for the cut bytes);
- a stream with no channel count the output can take (ADTS channel configuration 0 whose
  frames hold only a program config element; an ADIF program config element announcing
  more channels than the decoder serves) fails its start with one box and never opens the
  output (it used to open it with 0 or 93 channels), and extended information reports no
  such count;
- audio behind junk or a lying tag plays in both modes, over HTTP and through extended
  read as the clean stream does (it used to play nothing, with a decoder box)."""

import os
import sys

import hostlib
from hostlib import CONFIG, HostTestCase, fixture, reference, run_host, win_path
from servers import StreamServer

SOURCE = "form_mpeg4.aac"
HTTP_ENV = {"OSSEL_HTTP_TIMEOUT_MS": "5000"}
# The ways each case is played: name, URL path on our server (None: the local file),
# memmap_file.
WAYS = [("file", None, 0), ("memory image", None, 1), ("HTTP", "/plain/", 0),
        ("HTTP without length", "/nolength/", 0)]


def tools():
    sys.path.insert(0, CONFIG.tools)
    import adts_rewrite  # noqa: E402
    return adts_rewrite


def read(name):
    with open(fixture(name), "rb") as f:
        return f.read()


def write(name, data):
    with open(os.path.join(CONFIG.fixtures, name), "wb") as f:
        f.write(data)
    return name


def id3v2_header(size_field, bad_size_byte=None):
    size = [(size_field >> s) & 0x7F for s in (21, 14, 7, 0)]
    if bad_size_byte is not None:
        size[2] = bad_size_byte
    return b"ID3\x03\x00\x00" + bytes(size)


def junk(n):
    return bytes((i * 37 + 11) % 0xFF for i in range(n))


def pce_only_frames(rw, count):
    """ADTS frames (channel configuration 0) whose raw data blocks hold a program config
    element naming no channel element, and the end element: no channel to decode."""
    out = b""
    fields = {"syncword": 0xFFF, "ID": 0, "layer": 0, "protection_absent": 1, "profile": 1,
              "sampling_frequency_index": 4, "private_bit": 0, "channel_configuration": 0,
              "original_copy": 0, "home": 0, "copyright_identification_bit": 0,
              "copyright_identification_start": 0, "adts_buffer_fullness": 0x7FF,
              "number_of_raw_data_blocks_in_frame": 0}
    for _ in range(count):
        w = rw.BitWriter()
        w.put(5, 3)  # ID_PCE
        rw.write_pce(w, 0, 1, 4, [], [], [], 0)
        w.put(7, 3)  # ID_END
        w.align()
        out += rw.build_frame(fields, w.value, w.bits, False)
    return out


def adif_with_too_many_channels(rw, data):
    """An ADIF header whose program config element announces 45 channel pairs and three
    LFEs (93 channels), followed by the stream's raw data blocks."""
    w = rw.BitWriter()
    for c in b"ADIF":
        w.put(c, 8)
    w.put(0, 3)  # copyright_id_present, original_copy, home
    w.put(1, 1)  # bitstream_type: variable rate
    w.put(128000, 23)
    w.put(0, 4)  # one PCE
    rw.write_pce(w, 0, 1, 4, [1] * 15, [1] * 15, [1] * 15, 3)
    w.align()
    return w.to_bytes() + b"".join(rw.raw_blocks(data))


class HostileStreams(HostTestCase):
    @classmethod
    def setUpClass(cls):
        rw = tools()
        data = read(SOURCE)
        cls.first_length = rw.parse_adts(data)[0].payload_bits // 8 + 7
        cls.cuts = {}
        for cut in (19, 60, 120, 199, cls.first_length - 1):
            cls.cuts[cut] = write(f"hostile_cut_{cut}.aac", data[:cut])
        cls.no_channels = {
            "ADTS configuration 0, frames of a lone PCE": write("hostile_pce_only.aac",
                                                                pce_only_frames(rw, 20)),
            "ADIF PCE of 93 channels": write("hostile_adif_93.aac",
                                             adif_with_too_many_channels(rw, data)),
        }
        cls.behind = {
            "5000 bytes of junk": write("hostile_junk.aac", junk(5000) + data),
            "60000 bytes of junk": write("hostile_junk_60k.aac", junk(60000) + data),
            "a tag of size 0 and its frames": write(
                "hostile_tag_size_0.aac", id3v2_header(0) + b"TIT2" + b"\x00" * 2000 + data),
            "a tag size byte of 0x80 or more": write(
                "hostile_tag_bad_size.aac", id3v2_header(1000, 0x85) + b"x" * 1000 + data),
        }
        cls.server = StreamServer(CONFIG.fixtures).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def play(self, name, path, memmap, tag):
        settings = {"memmap_file": memmap}
        if path is None:
            return run_host("play", fixture(name), settings=settings, tag=tag)
        return run_host("play", self.server.url(path + name), settings=settings, env=HTTP_ENV,
                        tag=tag)

    def test_a_stream_cut_inside_its_first_frame_ends_quietly(self):
        self.assertGreater(self.first_length, 199)
        for cut, name in sorted(self.cuts.items()):
            for way, path, memmap in WAYS:
                with self.subTest(cut=cut, way=way):
                    run = self.play(name, path, memmap, "cut")
                    self.assertStarted(run)
                    self.assertNoBoxes(run)
                    self.assertEqual(run.writes(), [], run.describe())
                    self.assertEndedOnce(run)

    def test_no_usable_channel_count_fails_the_start_before_the_output_opens(self):
        for what, name in sorted(self.no_channels.items()):
            for way, path, memmap in WAYS[:3]:
                with self.subTest(case=what, way=way):
                    run = self.play(name, path, memmap, "channels")
                    start = run.first("start_playback")
                    self.assertIsNotNone(start, run.describe())
                    self.assertEqual(start.args[0], "-1", run.describe())
                    self.assertIsNone(run.first("out_open"), run.describe())
                    boxes = run.boxes()
                    self.assertEqual(len(boxes), 1, run.describe())
                    self.assertIn("Error opening input file", boxes[0]["text"], run.describe())
            with self.subTest(case=what, way="extended information"):
                run = run_host("extinfo", fixture(name), out=False, words=["channels"],
                               tag="channels-info")
                for e in run.named("extinfo"):
                    if e.fields["key"] == "channels" and e.fields["value"]:
                        self.assertLessEqual(int(e.fields["value"]), 64, run.describe())

    def test_audio_behind_junk_or_a_lying_tag_plays_as_the_clean_stream(self):
        clean = reference(SOURCE)
        for what, name in sorted(self.behind.items()):
            for way, path, memmap in WAYS + [("HTTP memory image", "/plain/", 1)]:
                with self.subTest(case=what, way=way):
                    run = self.play(name, path, memmap, "behind")
                    self.assertStarted(run)
                    self.assertNoBoxes(run)
                    self.assertSamplesEqual(run.wav(), clean, f"{name} {way}")
                    self.assertEndedOnce(run)
            with self.subTest(case=what, way="extended read"):
                os.makedirs(CONFIG.work, exist_ok=True)
                out = os.path.join(CONFIG.work, f"behind-{name}.wav")
                if os.path.exists(out):
                    os.remove(out)
                run = run_host("extread", fixture(name), "--read-out", win_path(out), out=False,
                               tag="behind-extread")
                self.assertIsNotNone(run.first("extread_done"), run.describe())
                self.assertSamplesEqual(hostlib.read_wav(out), clean, f"{name} extended read")


if __name__ == "__main__":
    hostlib.main("ffmpeg")
