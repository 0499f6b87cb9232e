#!/usr/bin/env python3
"""Playback of every stream form through the plug-in in ossel-host: the samples equal
ossel-decode's exactly in both input modes and at 16, 24 and 32 bits, and the host sees
the output, visualisation and info calls with the arguments the plug-in owes it."""

import os

import expect
import hostlib
from hostlib import FRAME_SAMPLES, VIS_SAMPLES, HostTestCase, fixture, reference, run_host

# fixture, sampling rate, channels, seekable (a local ADTS file).
FORMS = [
    ("form_mpeg4.aac", 44100, 2, 1),
    ("form_mpeg2.aac", 44100, 2, 1),
    ("form_mpeg2_rewritten.aac", 44100, 2, 1),
    ("form_emphasis.aac", 44100, 2, 1),
    ("form_crc.aac", 44100, 2, 1),
    ("form_adif.aac", 44100, 2, 0),
    ("form_adif_type0.aac", 44100, 2, 0),
    ("form_raw.aac", 44100, 2, 0),
    ("form_id3.aac", 44100, 2, 1),
    ("form_id3_emphasis.aac", 44100, 2, 1),
    ("mono22_4s.aac", 22050, 1, 1),
    ("tone48_6s.aac", 48000, 2, 1),
    ("surround51_2s.aac", 48000, 6, 1),
    ("main44_4s.aac", 44100, 2, 1),
    # The densest 5.1 and 7.1 streams the encoder writes: frames of several KB.
    ("dense51_2s.aac", 48000, 6, 1),
    ("dense71_2s.aac", 48000, 8, 1),
    # One header's aac_frame_length corrupt: the next frame is found the same way in
    # both modes and by ossel-decode.
    ("corrupt_long.aac", 44100, 2, 1),
    ("corrupt_max.aac", 44100, 2, 1),
    ("corrupt_short.aac", 44100, 2, 1),
]
# Frames at least this long must occur in the dense fixtures: more than the 1536 bytes
# (two channels' worth) a window once held.
DENSE_FRAME_BYTES = 3000

# fixture, output_resolution setting, bits the output is opened with.
WIDE = [
    ("form_mpeg4.aac", 24, 24),
    ("form_mpeg4.aac", 32, 32),
    ("form_adif.aac", 24, 24),
    ("form_adif.aac", 32, 32),
    ("form_id3.aac", 24, 24),
]

UNUSED_SLOTS = "unused_slot"


class PlaybackChecks(HostTestCase):
    def check_start_calls(self, run, name, rate, channels, bits):
        """The calls of start_playback: output, visualisation and info opened with the
        stream's format."""
        with open(fixture(name), "rb") as f:
            info = expect.scan(f.read())
        self.assertEqual(run.first("out_open").args, [str(rate), str(channels), str(bits), "-1",
                                                      "-1"], run.describe())
        self.assertEqual(run.first("vis_open").args, ["2000", str(rate)], run.describe())
        self.assertEqual(run.first("vis_set_format").args, [str(rate), str(channels)])
        self.assertEqual(run.first("show_stream_info").args,
                         [str(info["bitrate"] // 1000), str(rate // 1000), str(channels), "1"])
        self.assertEqual([e.args for e in run.named("out_volume")], [["-666"]])
        self.assertEqual(run.first("query_length").args, [str(info["length_ms"])])
        self.assertEqual(run.count(UNUSED_SLOTS), 0, run.describe())

    def check_writes(self, run, block_bytes, blocks):
        """One write per frame, each a whole frame, each made when the output had room."""
        writes = run.writes()
        self.assertEqual(len(writes), blocks, run.describe())
        for w in writes:
            self.assertEqual(int(w.args[0]), block_bytes, w.line)
            self.assertGreaterEqual(int(w.fields["free"]), block_bytes, w.line)

    def check_visualisation(self, run, rate, channels, vis_blocks, bits):
        """Before the k-th write, spectrum_add_pcm and vis_add_pcm get the k-th block
        (vis_blocks[k]: the bytes the host reads) stamped with the play position."""
        step = 1024000 // rate
        pending = []
        k = 0
        for e in run.events:
            if e.name in ("spectrum_add_pcm", "vis_add_pcm"):
                pending.append(e)
            elif e.name == "out_write":
                self.assertEqual([p.name for p in pending], ["spectrum_add_pcm", "vis_add_pcm"],
                                 f"block {k}")
                for p in pending:
                    self.assertEqual(p.fields["ch"], str(channels), p.line)
                    self.assertEqual(p.fields["bits"], str(bits), p.line)
                    self.assertEqual(p.fields["t"], str(k * step), p.line)
                    self.assertEqual(p.fields["crc"], f"{hostlib.crc32(vis_blocks[k]):08x}",
                                     f"block {k}: {p.line}")
                pending = []
                k += 1
        self.assertEqual(k, len(vis_blocks))


class FormsThroughThePlugin(PlaybackChecks):
    def test_each_form_in_each_input_mode_gives_the_decoders_samples(self):
        for name, rate, channels, seekable in FORMS:
            ref = reference(name)
            blocks = len(ref.data) // ref.block_bytes
            vis_bytes = VIS_SAMPLES * channels * 2
            vis_blocks = [ref.data[k * ref.block_bytes:k * ref.block_bytes + vis_bytes]
                          for k in range(blocks)]
            for memmap in (0, 1):
                with self.subTest(fixture=name, memmap_file=memmap):
                    run = run_host("play", fixture(name), settings={"memmap_file": memmap},
                                   tag=f"form-{os.path.splitext(name)[0]}-{memmap}")
                    self.assertStarted(run)
                    self.assertNoBoxes(run)
                    self.assertEqual(run.first("seekable").args, [str(seekable)])
                    self.check_start_calls(run, name, rate, channels, 16)
                    self.assertSamplesEqual(run.wav(), ref, f"{name} memmap_file={memmap}")
                    self.check_writes(run, ref.block_bytes, blocks)
                    self.check_visualisation(run, rate, channels, vis_blocks, 16)
                    self.assertEndedOnce(run)
                    self.assertEqual(run.returncode, 0)

    def test_dense_fixtures_carry_long_frames(self):
        for name in ("dense51_2s.aac", "dense71_2s.aac"):
            with open(fixture(name), "rb") as f:
                frames = expect.adts_frames(f.read())
            self.assertGreater(max(n for _, n in frames), DENSE_FRAME_BYTES, name)

    def test_a_corrupt_frame_length_loses_no_frame(self):
        # The decoder reads each frame by its syntax, so with the header's length field
        # corrupt the file still plays exactly as the intact one does.
        intact = reference("tone44_4s.aac")
        for name in ("corrupt_long.aac", "corrupt_max.aac", "corrupt_short.aac"):
            with self.subTest(fixture=name):
                self.assertSamplesEqual(reference(name), intact, f"ossel-decode {name}")

    def test_wide_output_is_packed_and_visualised_by_its_top_bytes(self):
        for name, setting, bits in WIDE:
            ref = reference(name, f"s{bits}")
            channels, rate = ref.channels, ref.rate
            blocks = len(ref.data) // ref.block_bytes
            top = hostlib.vis_bytes_8bit(ref.data, bits)
            per_block = FRAME_SAMPLES * channels
            vis_blocks = [top[k * per_block:k * per_block + VIS_SAMPLES * channels]
                          for k in range(blocks)]
            for memmap in (0, 1):
                with self.subTest(fixture=name, output_resolution=setting, memmap_file=memmap):
                    run = run_host("play", fixture(name),
                                   settings={"output_resolution": setting,
                                             "memmap_file": memmap},
                                   tag=f"wide-{bits}-{memmap}")
                    self.assertStarted(run)
                    self.assertNoBoxes(run)
                    self.check_start_calls(run, name, rate, channels, bits)
                    wav = run.wav()
                    self.assertEqual(wav.bits, bits)
                    self.assertSamplesEqual(wav, ref, f"{name} {bits}-bit")
                    self.check_writes(run, ref.block_bytes, blocks)
                    self.check_visualisation(run, rate, channels, vis_blocks, 8)
                    self.assertEndedOnce(run)


class FormatChanges(HostTestCase):
    """A stream whose rate or channel count changes between frames plays on: the output
    is opened again at the new format, without a box."""

    # first part, second part, and the formats out_open is given.
    CASES = [
        ("tone44_2s.aac", "mono22_4s.aac", [["44100", "2"], ["22050", "1"]]),
        ("mono22_4s.aac", "tone44_2s.aac", [["22050", "1"], ["44100", "2"]]),
        ("tone48_6s.aac", "surround51_2s.aac", [["48000", "2"], ["48000", "6"]]),
        # Into and out of HE-AAC: the new format's first frame tells its output format.
        ("tone48_6s.aac", "he2_stereo.aac", [["48000", "2"], ["44100", "2"]]),
        ("he_stereo.aac", "tone48_6s.aac", [["44100", "2"], ["48000", "2"]]),
        # LC at 22050 Hz mono, then HE-AAC v1 and v2 whose core has the same header: SBR
        # beginning doubles the rate (and the channels of the mono core).
        ("mono22_4s.aac", "he_mono.aac", [["22050", "1"], ["44100", "2"]]),
        ("mono22_4s.aac", "he2_stereo.aac", [["22050", "1"], ["44100", "2"]]),
    ]

    def test_the_output_opens_again_at_the_new_format(self):
        for first, second, formats in self.CASES:
            path = os.path.join(hostlib.CONFIG.work, f"change-{first[:-4]}-{second[:-4]}.aac")
            with open(path, "wb") as out:
                for part in (first, second):
                    with open(fixture(part), "rb") as f:
                        out.write(f.read())
            for memmap in (0, 1):
                with self.subTest(first=first, second=second, memmap_file=memmap):
                    run = run_host("play", path, settings={"memmap_file": memmap},
                                   tag="change")
                    self.assertStarted(run)
                    self.assertNoBoxes(run)
                    opens = [e.args[:2] for e in run.named("out_open")]
                    self.assertEqual(opens, formats, run.describe())
                    self.assertEqual([e.args for e in run.named("vis_set_format")], formats)
                    # The host's WAV file holds what the last open was given: the second
                    # part, as it decodes alone.
                    self.assertSamplesEqual(run.wav(), reference(second), "second part")
                    self.assertEndedOnce(run)

if __name__ == "__main__":
    hostlib.main()
