#!/usr/bin/env python3
"""stop_playback returns at once whatever the playback thread is waiting on: a server
that stalled mid-body, an error box nobody clicks, a connection the server never answers
(the stop made from another thread while the start is still connecting); and a failure
is shown in one box, however early it comes."""

import hostlib
from hostlib import HostTestCase, fixture, run_host
from servers import SilentListener, StreamServer

# What "at once" means: the thread ends within a few of its 10 ms sleeps.
PROMPT_STOP_MS = 100
# The network time-out of these runs: far longer than any stop may take, so a stop that
# waited for it shows.
LONG_TIMEOUT_MS = 20000
LONG_ENV = {"OSSEL_HTTP_TIMEOUT_MS": str(LONG_TIMEOUT_MS)}

STREAM = "tone44_4s.aac"
# The decoder's text for a coupling channel element, which it refuses.
COUPLING_TEXT = "Channel coupling not yet implemented"


class Stop(HostTestCase):
    @classmethod
    def setUpClass(cls):
        cls.ours = StreamServer(hostlib.CONFIG.fixtures).start()

    @classmethod
    def tearDownClass(cls):
        cls.ours.stop()

    def stop_ms(self, run, event="stop_playback"):
        stops = [e for e in run.named(event) if "ms" in e.fields]
        self.assertEqual(len(stops), 1, run.describe())
        ms = int(stops[0].fields["ms"])
        print(f"  {self.id().rsplit('.', 1)[-1]}: {event} took {ms} ms")
        return ms

    def test_stop_during_a_stall_ends_the_wait_on_the_server(self):
        # Streamed: the thread has played what arrived and waits in its receive.
        run = run_host("play", self.ours.url("/stall/" + STREAM), "--stop-after-real", "1500",
                       settings={"memmap_file": 0}, env=LONG_ENV, out=False, tag="stall")
        self.assertStarted(run)
        self.assertEqual(run.first("stop").fields["reason"], "time", run.describe())
        self.assertGreater(run.count("out_write"), 0, run.describe())
        self.assertLess(self.stop_ms(run), PROMPT_STOP_MS, run.describe())
        self.assertNoBoxes(run)
        self.assertEqual(run.first("end_messages").args, ["0"], run.describe())

    def test_stop_with_an_open_error_box_ends_the_box(self):
        text = COUPLING_TEXT
        for memmap in (0, 1):
            with self.subTest(memmap_file=memmap):
                run = run_host("play", fixture("decode_error.aac"), "--hold-boxes",
                               "--stop-on-box", settings={"memmap_file": memmap}, out=False,
                               tag="box")
                self.assertStarted(run)
                self.assertEqual(run.first("stop").fields["reason"], "box", run.describe())
                boxes = [(b["caption"], b["text"], b["owner"]) for b in run.boxes()]
                self.assertEqual(boxes, [("Ossel Error", text, "none")], run.describe())
                closed = run.named("messagebox_closed")
                self.assertEqual([e.fields["by"] for e in closed], ["quit"], run.describe())
                self.assertLess(self.stop_ms(run), PROMPT_STOP_MS, run.describe())

    def test_stop_from_another_thread_during_a_connect_that_is_never_answered(self):
        silent = SilentListener().start()
        try:
            self.assertFalse(silent.connects(), "the listener answered a connection")
            for memmap in (0, 1):
                with self.subTest(memmap_file=memmap):
                    run = run_host("play", silent.url("/x.aac"), "--stop-during-start", "300",
                                   settings={"memmap_file": memmap}, env=LONG_ENV, out=False,
                                   tag="connect")
                    self.assertEqual(run.first("start_playback").args[0], "-1", run.describe())
                    self.assertLess(self.stop_ms(run, "stop_playback_early"), PROMPT_STOP_MS)
                    start_ms = int(run.first("start_playback").fields["ms"])
                    self.assertLess(start_ms, 300 + PROMPT_STOP_MS + 200, run.describe())
                    # Given up on request: nothing failed that the user must hear of.
                    self.assertNoBoxes(run)
                    self.assertEqual(run.count("out_open"), 0)
        finally:
            silent.stop()

    def test_one_box_per_failure(self):
        text = COUPLING_TEXT
        # The first frame fails while starting; a later frame fails in the thread.
        for name in ("decode_error_first.aac", "decode_error.aac"):
            for memmap in (0, 1):
                with self.subTest(fixture=name, memmap_file=memmap):
                    run = run_host("play", fixture(name), settings={"memmap_file": memmap},
                                   out=False, tag="onebox")
                    self.assertStarted(run)
                    self.assertEqual([b["text"] for b in run.boxes()], [text], run.describe())
                    self.assertEndedOnce(run)


if __name__ == "__main__":
    hostlib.main()
