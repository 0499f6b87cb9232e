#!/usr/bin/env python3
"""The ends of a playback in ossel-host: the end-of-stream message comes exactly once and
only after the output has played out; a stop during playback, during the draining and
after the end returns promptly and releases everything; failed starts are quiet; and
200 start/stop cycles leak no handle and no memory."""

import hostlib
from hostlib import CONFIG, HostTestCase, fixture, run_host

# A stop_playback that takes longer than this has waited on something: the playback
# thread sleeps 10 ms at a time, so a prompt stop takes a few of those.
PROMPT_STOP_MS = 1000

# Heap bytes a cycle may leave behind on average (a leaked frame window alone is 1.5 KB).
LEAK_BYTES_PER_CYCLE = 64


class Ending(HostTestCase):
    def assertStoppedPromptly(self, run):
        stops = run.named("stop_playback")
        self.assertTrue(stops, run.describe())
        for s in stops:
            self.assertLess(int(s.fields["ms"]), PROMPT_STOP_MS, run.describe())

    def test_end_message_once_after_the_output_played_out(self):
        for memmap in (0, 1):
            with self.subTest(memmap_file=memmap):
                # --linger keeps the host listening after the message, for a second one.
                run = run_host("play", fixture("tone44_4s.aac"), "--linger", "300",
                               settings={"memmap_file": memmap}, out=False, tag="end")
                self.assertStarted(run)
                self.assertEndedOnce(run)
                names = [e.name for e in run.events]
                message = names.index("message")
                last_write = max(i for i, n in enumerate(names) if n == "out_write")
                busy = [e for e in run.named("out_busy")]
                # The plug-in asks whether the output is busy only once the input has ended,
                # and posts the message after the output said it was not.
                self.assertTrue(busy, run.describe())
                self.assertTrue(all(e.index > run.events[last_write].index for e in busy))
                before = [e for e in busy if e.index < run.events[message].index]
                self.assertEqual(before[-1].args[0], "0", run.describe())
                self.assertEqual(run.first("stop").fields["reason"], "end")
                self.assertEqual(run.first("end_messages").args, ["1"])
                self.assertStoppedPromptly(run)
                self.assertNoBoxes(run)

    def test_the_output_clock_plays_at_its_speed(self):
        # (speed, seconds of real time the 2 s file's playback takes at least): a modelled
        # clock lets the end come only after the audio has played at that speed, with audio
        # still buffered when the plug-in first asks whether the output is busy (the file
        # fits the 2000 ms buffer at once); an output that plays at once (speed 0) never
        # holds any.
        for speed, least_s in (("2", 1.0), ("4", 0.5), ("0", 0.0)):
            with self.subTest(speed=speed):
                run = run_host("play", fixture("tone44_2s.aac"), "--speed", speed, out=False,
                               tag=f"speed{speed}")
                self.assertStarted(run)
                self.assertEndedOnce(run)
                us = int(run.first("message").fields["playback_us"])
                # The file's decoded length is 2 s less the encoder's priming: 0.9 of it.
                self.assertGreaterEqual(us, 0.9 * least_s * 1e6, run.describe())
                # The process's CPU time during the playback (counted in 10 ms steps): where
                # the output plays in real time, the playback spends most of its time waiting
                # for room rather than spinning.
                cpu_us = int(run.first("message").fields["play_cpu_us"])
                self.assertGreaterEqual(cpu_us, 0, run.describe())
                if speed != "0":
                    self.assertLess(cpu_us, us / 2, run.describe())
                buffered = [int(e.fields["buffered_ms"]) for e in run.named("out_busy")]
                self.assertTrue(buffered, run.describe())
                if speed == "0":
                    self.assertEqual(max(buffered), 0, run.describe())
                else:
                    self.assertGreater(buffered[0], 0, run.describe())
                    self.assertEqual(buffered[-1], 0, run.describe())

    def test_stop_returns_promptly_in_every_state(self):
        # (what, file, options): during playback, while draining (the output playing in real
        # time what the plug-in wrote before its input ended), and after the end.
        cases = [
            ("playing", "tone44_20s.aac", ["--stop-after", "2000"], "position"),
            ("draining", "tone44_2s.aac", ["--realtime", "--stop-when-draining"], "draining"),
            ("ended", "tone44_2s.aac", [], "end"),
        ]
        for what, name, options, reason in cases:
            for memmap in (0, 1):
                with self.subTest(state=what, memmap_file=memmap):
                    run = run_host("play", fixture(name), *options,
                                   settings={"memmap_file": memmap}, out=False, tag=what)
                    self.assertStarted(run)
                    stop = run.first("stop")
                    self.assertEqual(stop.fields["reason"], reason, run.describe())
                    if what == "draining":
                        self.assertGreater(int(stop.fields["buffered_ms"]), 0, run.describe())
                    self.assertStoppedPromptly(run)
                    if what != "ended":
                        # Stopped before the end: the thread ends without posting.
                        self.assertEqual(run.first("end_messages").args, ["0"], run.describe())
                    names = [e.name for e in run.events]
                    after_stop = names[names.index("stop"):]
                    self.assertIn("out_close", after_stop)
                    self.assertIn("vis_close", after_stop)
                    self.assertEqual(run.count("out_close"), 1)
                    self.assertEqual(names[-2:], ["shut_down", "exit"], run.describe())

    def test_failed_starts_are_quiet_and_stop_releases_nothing(self):
        cases = [
            ("output fails to open", fixture("tone44_2s.aac"), ["--fail-open"]),
            ("missing file", CONFIG.work + "/missing.aac", []),
        ]
        for what, path, options in cases:
            with self.subTest(case=what):
                run = run_host("play", path, *options, out=False, tag="fail")
                self.assertEqual(run.first("start_playback").args, ["-1"], run.describe())
                self.assertNoBoxes(run)
                self.assertEqual(run.count("playback_thread"), 0)
                self.assertEqual(run.count("out_write"), 0)
                self.assertEqual(run.returncode, 1)
                self.assertStoppedPromptly(run)

    def test_stream_the_decoder_refuses_fails_with_a_box_owned_by_the_host(self):
        for memmap in (0, 1):
            with self.subTest(memmap_file=memmap):
                run = run_host("play", fixture("form_ssr.aac"), settings={"memmap_file": memmap},
                               out=False, tag="refused")
                self.assertEqual(run.first("start_playback").args, ["-1"], run.describe())
                boxes = [(b["caption"], b["text"], b["owner"]) for b in run.boxes()]
                self.assertEqual(boxes, [("Ossel Error", "Error opening input file\n", "host")])
                self.assertEqual(run.count("out_open"), 0)
                self.assertEqual(run.count("playback_thread"), 0)
                self.assertStoppedPromptly(run)

    def test_many_start_stop_cycles_leak_nothing(self):
        cases = [
            ("stopped while playing", 0, ["--stop-after", "300"]),
            ("stopped while playing, in memory", 1, ["--stop-after", "300"]),
            ("played to the end", 0, []),
        ]
        cycles = 200
        for what, memmap, options in cases:
            with self.subTest(case=what):
                run = run_host("play", fixture("tone44_2s.aac"), "--cycles", cycles,
                               "--no-frame-log", *options, settings={"memmap_file": memmap},
                               out=False, timeout=300, tag="cycles")
                starts = run.named("start_playback")
                self.assertEqual(len(starts), cycles, run.describe())
                self.assertTrue(all(s.args[0] == "0" for s in starts))
                self.assertStoppedPromptly(run)
                resources = {e.args[0]: e.fields for e in run.named("resources")}
                first, last = resources["after_first"], resources["after_last"]
                self.assertLessEqual(int(last["handles"]), int(first["handles"]),
                                     f"handles: {resources}")
                grown = int(last["heap_bytes"]) - int(first["heap_bytes"])
                self.assertLess(grown, LEAK_BYTES_PER_CYCLE * (cycles - 1),
                                f"heap bytes: {resources}")
                if not options:
                    self.assertEqual(run.count("message"), cycles)


if __name__ == "__main__":
    hostlib.main()
