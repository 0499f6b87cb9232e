#!/usr/bin/env python3
"""Tags around the audio through the plug-in in ossel-host (the table of
tools/fixtures/tag_cases.py around one stream): the scanner and playback in both input
modes skip exactly the leading ID3v2 tags, as ossel-decode does, and trailing APE and
ID3v1 tags whose bytes look like ADTS frames end playback quietly."""

import host_fixtures
import hostlib
from hostlib import CONFIG, HostTestCase, fixture, reference, run_host

UNTAGGED = "form_mpeg4.aac"


def query_length(test, name):
    run = run_host("info", fixture(name), out=False, tag="tags-info")
    e = run.first("query_file_info")
    test.assertIsNotNone(e, run.describe())
    test.assertNoBoxes(run)
    return int(e.fields["length"])


class Tags(HostTestCase):
    @classmethod
    def setUpClass(cls):
        cls.table = host_fixtures.tag_forms(CONFIG.tools)

    def play(self, name, memmap):
        return run_host("play", fixture(name), settings={"memmap_file": memmap},
                        tag=f"tags-{name[:-4]}-{memmap}")

    def test_tags_are_skipped_by_the_scanner_and_both_playback_modes(self):
        untagged = reference(UNTAGGED)
        untagged_length = query_length(self, UNTAGGED)
        self.assertGreater(untagged_length, 0)
        for name, (_, all_tags, clean) in sorted(self.table.items()):
            if not all_tags:
                continue
            with self.subTest(fixture=name):
                self.assertEqual(query_length(self, name), untagged_length)
                for memmap in (0, 1):
                    run = self.play(name, memmap)
                    self.assertStarted(run)
                    self.assertNoBoxes(run)
                    self.assertEndedOnce(run)
                    self.assertSamplesEqual(run.wav(), untagged, f"{name} memmap_file={memmap}")
                    # ossel-decode finds the same audio in the same file.
                    if clean:
                        self.assertSamplesEqual(run.wav(), reference(name),
                                                f"{name} ossel-decode")

    def test_audio_behind_headers_that_are_no_tag_is_found_in_both_modes(self):
        # The bytes after the real tags begin with a header that is no tag (a size byte
        # of 0x80 or more, version 0xFF): no stream header stands there, so the scanner
        # and both modes look further on for a run of ADTS frames and find the audio
        # behind it (ossel-decode too: tests/integration). (Before, they took the bytes for headerless
        # data: length 0, nothing played, a decoder box.)
        untagged = reference(UNTAGGED)
        untagged_length = query_length(self, UNTAGGED)
        cases = [(n, t) for n, t in sorted(self.table.items()) if not t[1]]
        self.assertGreater(len(cases), 0)
        for name, _ in cases:
            with self.subTest(fixture=name):
                self.assertEqual(query_length(self, name), untagged_length)
                for memmap in (0, 1):
                    run = self.play(name, memmap)
                    self.assertStarted(run)
                    self.assertNoBoxes(run)
                    self.assertEndedOnce(run)
                    self.assertSamplesEqual(run.wav(), untagged, f"{name} memmap_file={memmap}")

if __name__ == "__main__":
    hostlib.main("ffmpeg")
