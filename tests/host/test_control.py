#!/usr/bin/env python3
"""Playback control seen through ossel-host's log: the running bitrate display every 43
frames (only when switched on), the DSP hook (doubling DSP needs twice the room; the
output carries what the DSP returned), and pause/resume (no writes while paused,
nothing lost)."""

import expect
import hostlib
from hostlib import HostTestCase, fixture, reference, run_host


def frame_lengths(name):
    with open(fixture(name), "rb") as f:
        data = f.read()
    return [n for _, n in expect.adts_frames(data, expect.id3v2_size(data))]


def double_frames(data, frame_bytes):
    out = bytearray()
    for i in range(0, len(data), frame_bytes):
        out += data[i:i + frame_bytes] * 2
    return bytes(out)


def halve_blocks(data, block_bytes, frame_bytes):
    """Every second sample frame of each block, starting with the first."""
    out = bytearray()
    for b in range(0, len(data), block_bytes):
        block = data[b:b + block_bytes]
        for i in range(0, len(block), 2 * frame_bytes):
            out += block[i:i + frame_bytes]
    return bytes(out)


class Control(HostTestCase):
    def test_bitrate_display_every_43_frames_when_on(self):
        name = "tone44_20s.aac"
        lengths = frame_lengths(name)
        # The first frame is decoded by the start, the rest by the playback thread.
        shown = expect.bitrate_displays(lengths[1:])
        with open(fixture(name), "rb") as f:
            start = expect.scan(f.read())["bitrate"] // 1000
        # setting (None: no INI file, the default is on), kbps figures shown.
        cases = [(None, shown), ("1", shown), ("0", [])]
        for setting, expected in cases:
            for memmap in (0, 1):
                with self.subTest(variable_bitrate_display=setting, memmap_file=memmap):
                    settings = {"memmap_file": memmap}
                    if setting is not None:
                        settings["variable_bitrate_display"] = setting
                    run = run_host("play", fixture(name), settings=settings, out=False,
                                   tag="vbr")
                    self.assertStarted(run)
                    infos = run.named("show_stream_info")
                    self.assertEqual(infos[0].args, [str(start), "44", "2", "1"])
                    self.assertEqual([e.int(0) for e in infos[1:]], expected)
                    for e in infos[1:]:
                        self.assertEqual(e.args[1:], ["44", "2", "1"], e.line)
                    # Each display comes with the 43rd frame since the last, before its write.
                    writes_before = [sum(1 for w in run.writes() if w.index < e.index)
                                     for e in infos[1:]]
                    self.assertEqual(writes_before,
                                     [43 * (k + 1) - 1 for k in range(len(infos) - 1)])

    def test_dsp_output_and_room(self):
        name = "tone44_4s.aac"
        ref = reference(name)
        block, frame = ref.block_bytes, ref.frame_bytes
        # DSP mode, expected output, bytes of each write, room needed before a decode.
        cases = [
            ("double", double_frames(ref.data, frame), 2 * block, 2 * block),
            ("halve", halve_blocks(ref.data, block, frame), block // 2, 2 * block),
        ]
        for mode, expected, write_bytes, room in cases:
            for memmap in (0, 1):
                with self.subTest(dsp=mode, memmap_file=memmap):
                    # A short output buffer fills again and again: each time the plug-in
                    # must stop writing before the room falls below what it needs.
                    run = run_host("play", fixture(name), "--dsp", mode, "--buffer-ms", "250",
                                   settings={"memmap_file": memmap}, tag=f"dsp-{mode}")
                    self.assertStarted(run)
                    calls = run.named("dsp_process")
                    blocks = len(ref.data) // block
                    self.assertEqual(len(calls), blocks)
                    returned = "2048" if mode == "double" else "512"
                    for c in calls:
                        self.assertEqual(c.args, ["1024", "2", "2", "44100", "->", returned])
                    writes = run.writes()
                    self.assertEqual(len(writes), blocks)
                    for w in writes:
                        self.assertEqual(int(w.args[0]), write_bytes, w.line)
                        self.assertGreaterEqual(int(w.fields["free"]), room, w.line)
                    wav = run.wav()
                    self.assertEqual(len(wav.data), len(expected))
                    diff = hostlib.first_difference(wav.data, expected, frame)
                    self.assertIsNone(diff, f"the output differs at sample frame {diff}")
                    self.assertEndedOnce(run)

    def test_dsp_is_not_used_for_wide_output(self):
        name = "form_mpeg4.aac"
        run = run_host("play", fixture(name), "--dsp", "double",
                       settings={"output_resolution": 24}, tag="dsp-wide")
        self.assertStarted(run)
        self.assertEqual(run.count("dsp_process"), 0)
        ref = reference(name, "s24")
        self.assertSamplesEqual(run.wav(), ref, "24-bit output with a DSP active")
        for w in run.writes():
            self.assertEqual(int(w.args[0]), ref.block_bytes)
            self.assertGreaterEqual(int(w.fields["free"]), ref.block_bytes, w.line)

    def test_no_writes_while_paused_and_nothing_lost(self):
        name = "tone44_20s.aac"
        ref = reference(name)
        for memmap in (0, 1):
            with self.subTest(memmap_file=memmap):
                run = run_host("play", fixture(name), "--pause-at", "3000", "--resume-after",
                               "300", settings={"memmap_file": memmap}, tag="pause")
                self.assertStarted(run)
                pauses = run.named("out_pause")
                self.assertEqual([p.args for p in pauses], [["1"], ["0"]], run.describe())
                self.assertEqual([e.int(0) for e in run.named("query_paused")], [1, 0])
                paused_writes = [w for w in run.writes()
                                 if pauses[0].index < w.index < pauses[1].index]
                # A frame decoded just before the pause may still be written after it.
                self.assertLessEqual(len(paused_writes), 1, run.describe())
                for w in run.writes():
                    self.assertGreaterEqual(int(w.fields["free"]), ref.block_bytes, w.line)
                self.assertSamplesEqual(run.wav(), ref, "paused and resumed")
                self.assertEndedOnce(run)


if __name__ == "__main__":
    hostlib.main()
