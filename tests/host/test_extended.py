#!/usr/bin/env python3
"""The entries of later hosts: extended file information (the media library's columns,
from the scanner and the tag) and extended read (PCM for converters, without playing)."""

import os
import shutil
import subprocess

import hostlib
from host_fixtures import TAGGED_VALUES, tag_forms
from hostlib import CONFIG, HostTestCase, fixture, run_host, win_path
from servers import StreamServer

SCANNER_KEYS = ["length", "bitrate", "samplerate", "channels"]
TAG_KEYS = ["title", "artist", "album", "year", "genre", "comment", "track", "composer",
            "publisher", "albumartist", "disc"]
REPLAYGAIN_KEYS = ["replaygain_track_gain", "replaygain_track_peak", "replaygain_album_gain",
                   "replaygain_album_peak"]
ALL_KEYS = ["type", "family", "formatinformation"] + SCANNER_KEYS + TAG_KEYS + REPLAYGAIN_KEYS

# tagged.aac: 2 s at 44100 Hz, stereo, 128 kbit/s, MPEG-4 ADTS, LC.
TAGGED_FIGURES = {"type": "0", "length": "2000", "bitrate": "128", "samplerate": "44100",
                  "channels": "2"}
FORMAT_INFORMATION = ("Header: ADTS\r\nMPEG version: MPEG-4\r\nProfile: LC\r\n"
                      "Sample rate: 44100 Hz\r\nChannels: 2\r\nBitrate: 128 kbit/s\r\n"
                      "Length: 2 s")

# Every decodable fixture form, and whether its PCM length is known before decoding.
READ_FORMS = [
    ("form_mpeg4.aac", True), ("form_mpeg2.aac", True), ("form_emphasis.aac", True),
    ("form_mpeg2_rewritten.aac", True), ("form_crc.aac", True), ("form_adif.aac", False),
    ("form_adif_type0.aac", False), ("form_raw.aac", False), ("form_id3.aac", True),
    ("form_id3_emphasis.aac", True), ("mono22_4s.aac", True), ("surround51_2s.aac", True),
    ("main44_4s.aac", True), ("tone48_6s.aac", True), ("tagged.aac", True),
    ("tagged_adif.aac", False),
]

# getData sizes: whole frames and more, single bytes, odd sizes, 1 MB.
CHUNKINGS = ["65536", "1", "7,4093,1", "1048576", "3,1048576,5"]

# A name whose characters the ANSI code page does not have.
WIDE_NAME = "\u591c\u660e\u3051 \ud55c\uad6d\uc5b4 \U0001F3B5.aac"
# Characters of a long ASCII path (in Wine's form): past MAX_PATH (260), where the ANSI
# file functions stop.
LONG_PATH_CHARS = 321


def long_path_copy(name):
    """A copy of the fixture whose Wine path is LONG_PATH_CHARS ASCII characters long."""
    directory = os.path.join(CONFIG.work, "long-" + "d" * 100, "e" * 100)
    os.makedirs(directory, exist_ok=True)
    prefix = win_path(directory) + "\\"
    stem = LONG_PATH_CHARS - len(prefix) - len(".aac")
    assert 1 <= stem <= 200, stem
    path = os.path.join(directory, "f" * stem + ".aac")
    shutil.copyfile(fixture(name), path)
    assert len(win_path(path)) == LONG_PATH_CHARS
    return path


def long_path_names(path):
    """The wide forms of a long path for the host (UTF-8 hex): as it is and after the
    prefix that takes a name as it is."""
    return [("plain", hex_name(path)),
            ("\\\\?\\", "hex:" + ("\\\\?\\" + win_path(path)).encode("utf-8").hex())]


def answers(run):
    """key -> (result, value, units, terminated, overrun) of an extinfo run."""
    out = {}
    for e in run.named("extinfo"):
        f = e.fields
        out[f["key"]] = (int(f["result"]), f["value"], int(f["units"]), int(f["terminated"]),
                         int(f["overrun"]))
    return out


def hex_name(path):
    """The host's hex form of a path's Wine name as UTF-8, for --wide."""
    return "hex:" + win_path(path).encode("utf-8").hex()


class ExtendedInfoTest(HostTestCase):

    def extinfo(self, name, keys, *options):
        run = run_host("extinfo", name, *options, out=False, tag="extinfo", words=keys)
        self.assertEqual(run.returncode, 0, run.describe())
        got = answers(run)
        self.assertEqual(sorted(got), sorted(set(keys)), run.describe())
        for key, (_, _, _, _, overrun) in got.items():
            self.assertEqual(overrun, 0, f"{key} wrote past outlen")
        return got, run

    def assertAnswer(self, got, key, value):
        self.assertEqual(got[key][:2], (1, value), key)
        self.assertEqual(got[key][2:4], (len(value.encode("utf-16-le")) // 2, 1), key)

    def test_every_key_of_a_tagged_file_in_the_wide_form(self):
        got, _ = self.extinfo(fixture("tagged.aac"), ALL_KEYS, "--wide")
        expected = dict(TAGGED_FIGURES, **TAGGED_VALUES, formatinformation=FORMAT_INFORMATION)
        for key in ALL_KEYS:
            if key == "family":
                self.assertEqual(got[key][0], 1)
                self.assertTrue(got[key][1])
                continue
            with self.subTest(key=key):
                self.assertAnswer(got, key, expected[key])

    def test_every_key_of_a_tagged_file_in_the_ansi_form(self):
        got, _ = self.extinfo(fixture("tagged.aac"), ALL_KEYS)
        expected = dict(TAGGED_FIGURES, **TAGGED_VALUES, formatinformation=FORMAT_INFORMATION)
        for key in ALL_KEYS:
            with self.subTest(key=key):
                self.assertEqual(got[key][0], 1)
                if key == "family":
                    continue
                value = expected[key]
                if all(ord(c) < 0x100 for c in value):
                    # ISO-8859-1 frames come as their bytes, UTF-16 frames in the code page.
                    self.assertEqual(got[key][1], value)
                else:
                    # Characters the code page lacks become its default character, the
                    # rest stays.
                    kept = [c for c in value if ord(c) < 0x80]
                    self.assertEqual([c for c in got[key][1] if ord(c) < 0x80 and c != "?"],
                                     [c for c in kept if c != "?"])

    def test_the_id3v24_tag_ffmpegs_adts_muxer_writes(self):
        path = os.path.join(CONFIG.work, "v24.aac")
        metadata = {"title": "Café au lait", "artist": "Björk", "album": "日本",
                    "date": "2003", "genre": "Rock", "track": "7", "composer": "作曲"}
        cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", fixture("tagged.aac"),
               "-map_metadata", "-1", "-c", "copy", "-f", "adts", "-write_id3v2", "1"]
        for key, value in metadata.items():
            cmd += ["-metadata", f"{key}={value}"]
        subprocess.run(cmd + [path], check=True)
        with open(path, "rb") as f:
            self.assertEqual(f.read(4), b"ID3\x04")
        got, _ = self.extinfo(path, ["title", "artist", "album", "year", "genre", "track",
                                     "composer"], "--wide")
        self.assertAnswer(got, "title", "Café au lait")
        self.assertAnswer(got, "artist", "Björk")
        self.assertAnswer(got, "album", "日本")
        self.assertAnswer(got, "year", "2003")
        self.assertAnswer(got, "genre", "Rock")
        self.assertAnswer(got, "track", "7")
        self.assertAnswer(got, "composer", "作曲")

    def test_an_untagged_file_has_figures_and_empty_tag_texts(self):
        got, _ = self.extinfo(fixture("form_mpeg4.aac"), ALL_KEYS, "--wide")
        self.assertAnswer(got, "length", "4000")
        self.assertAnswer(got, "samplerate", "44100")
        self.assertAnswer(got, "channels", "2")
        self.assertEqual(got["formatinformation"][0], 1)
        self.assertIn("Header: ADTS", got["formatinformation"][1])
        for key in TAG_KEYS:
            self.assertAnswer(got, key, "")
        for key in REPLAYGAIN_KEYS:
            self.assertEqual(got[key][:2], (0, ""), key)

    def test_an_adif_file_reports_the_channels_of_its_header_and_no_length(self):
        got, _ = self.extinfo(fixture("tagged_adif.aac"),
                              ["channels", "samplerate", "length", "title", "formatinformation"],
                              "--wide")
        self.assertAnswer(got, "channels", "2")
        self.assertAnswer(got, "samplerate", "44100")
        self.assertEqual(got["length"][0], 0)  # unknown without decoding
        self.assertAnswer(got, "title", TAGGED_VALUES["title"])
        self.assertIn("Header: ADIF", got["formatinformation"][1])
        self.assertIn("Length: unknown", got["formatinformation"][1])

    def test_values_are_cut_to_outlen_and_always_terminated(self):
        title = TAGGED_VALUES["title"]  # 5 characters, a space, a surrogate pair, " Dawn"
        cases = [
            # (form, key, outlen, value)
            ("--wide", "title", 1, ""),
            ("--wide", "title", 2, title[:1]),
            ("--wide", "title", 7, title[:6]),
            ("--wide", "title", 8, title[:6]),  # the pair is not split
            ("--wide", "title", 9, title[:7]),
            ("--wide", "formatinformation", 10, FORMAT_INFORMATION[:9]),
            ("", "artist", 1, ""),
            ("", "artist", 2, "B"),
            ("", "artist", 5, "Beyo"),
            ("", "length", 3, "20"),
        ]
        for form, key, outlen, value in cases:
            with self.subTest(form=form, key=key, outlen=outlen):
                options = ["--outlen", outlen] + ([form] if form else [])
                got, _ = self.extinfo(fixture("tagged.aac"), [key], *options)
                self.assertEqual(got[key][:2], (1, value))
                self.assertEqual(got[key][3], 1)

    def test_unknown_keys_and_empty_buffers_get_no_answer(self):
        got, _ = self.extinfo(fixture("tagged.aac"), ["nosuchkey", "replaygain", ""], "--wide")
        for key in ("nosuchkey", "replaygain", ""):
            self.assertEqual(got[key][0], 0, key)
            self.assertEqual(got[key][3], 0, key)  # the buffer is left alone
        got, _ = self.extinfo(fixture("tagged.aac"), ["title", "type"], "--outlen", 0)
        self.assertEqual(got["title"][0], 0)
        self.assertEqual(got["type"][0], 0)

    def test_a_missing_file_answers_only_what_needs_no_file(self):
        missing = os.path.join(CONFIG.work, "no such file.aac")
        for form in ([], ["--wide"]):
            with self.subTest(form=form):
                got, _ = self.extinfo(missing, ALL_KEYS, *form)
                for key in ALL_KEYS:
                    self.assertEqual(got[key][0], 1 if key in ("type", "family") else 0, key)

    def test_an_http_url_is_answered_without_connecting(self):
        server = StreamServer(CONFIG.fixtures).start()
        try:
            for form in ([], ["--wide"]):
                with self.subTest(form=form):
                    got, run = self.extinfo(server.url("/stall/tagged.aac"), ALL_KEYS, *form)
                    for key in ALL_KEYS:
                        self.assertEqual(got[key][0], 1 if key in ("type", "family") else 0, key)
                    for e in run.named("extinfo"):
                        self.assertLess(int(e.fields["us"]), 1000000, e.line)
            self.assertEqual(server.requests, [])
        finally:
            server.stop()

    def test_a_name_outside_the_ansi_code_page_reads_through_the_wide_form(self):
        path = os.path.join(CONFIG.work, WIDE_NAME)
        shutil.copyfile(fixture("tagged.aac"), path)
        got, _ = self.extinfo(hex_name(path), ["length", "title", "album", "channels"], "--wide")
        self.assertAnswer(got, "length", "2000")
        self.assertAnswer(got, "title", TAGGED_VALUES["title"])
        self.assertAnswer(got, "album", TAGGED_VALUES["album"])
        self.assertAnswer(got, "channels", "2")


    def test_a_long_ascii_path_reads_through_the_wide_form(self):
        path = long_path_copy("tagged.aac")
        for form, name in long_path_names(path):
            with self.subTest(form=form):
                got, _ = self.extinfo(name, ["length", "title", "channels"], "--wide")
                self.assertAnswer(got, "length", "2000")
                self.assertAnswer(got, "title", TAGGED_VALUES["title"])
                self.assertAnswer(got, "channels", "2")


class ExtendedReadTest(HostTestCase):

    def extread(self, name, *options, tag="extread"):
        out = os.path.join(CONFIG.work, f"{tag}-{os.getpid()}-{len(options)}.wav")
        for old in (out, out[:-4] + "-1.wav"):
            if os.path.exists(old):
                os.remove(old)
        run = run_host("extread", name, "--read-out", win_path(out), *options, out=False,
                       tag=tag)
        return run, out

    def assertReadEquals(self, run, out, reference, reader=0, size=None):
        self.assertEqual(run.returncode, 0, run.describe())
        opened = [e for e in run.named("extread_open") if e.fields["reader"] == str(reader)][0]
        done = [e for e in run.named("extread_done") if e.fields["reader"] == str(reader)][0]
        self.assertEqual(opened.fields["handle"], "1", run.describe())
        self.assertEqual(int(opened.fields["bps"]), reference.bits)
        self.assertEqual(int(opened.fields["nch"]), reference.channels)
        self.assertEqual(int(opened.fields["srate"]), reference.rate)
        if size is not None:
            self.assertEqual(int(opened.fields["size"]), size)
        # Fewer bytes than asked only at the end.
        self.assertEqual(done.fields["short_calls"], "0", run.describe())
        self.assertEqual(done.fields["wav_failed"], "0")
        self.assertSamplesEqual(hostlib.read_wav(out), reference, run.args[-1])

    def test_every_form_reads_as_the_command_line_decoder_decodes_it(self):
        for i, (name, length_known) in enumerate(READ_FORMS):
            for fmt, bps in (("s16", 16), ("s24", 24)):
                chunks = CHUNKINGS[(2 * i + bps // 24) % len(CHUNKINGS)]
                with self.subTest(file=name, bps=bps, chunks=chunks):
                    reference = hostlib.reference(name, fmt)
                    run, out = self.extread(fixture(name), "--bps", bps, "--chunks", chunks)
                    self.assertReadEquals(run, out, reference,
                                          size=len(reference.data) if length_known else -1)

    def test_the_audio_between_any_tags_reads_as_the_command_line_decoder_reads_it(self):
        clean = [n for n, (_, _, ok) in sorted(tag_forms(CONFIG.tools).items()) if ok]
        self.assertGreater(len(clean), 5)
        for name in clean:
            with self.subTest(file=name):
                reference = hostlib.reference(name)
                run, out = self.extread(fixture(name), "--chunks", "4093")
                self.assertReadEquals(run, out, reference)

    def test_damaged_frames_are_skipped_as_the_command_line_decoder_skips_them(self):
        with open(fixture("tone44_2s.aac"), "rb") as f:
            data = f.read()
        frames, pos = [], 0
        while pos + 7 <= len(data):
            length = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
            frames.append(data[pos:pos + length])
            pos += length
        self.assertGreater(len(frames), 40)
        damaged = bytearray(frames[20])
        damaged[9:60] = bytes(range(51))  # its raw data block no longer parses
        # Garbage between frames (with a stray syncword), a damaged frame, and a frame cut
        # short at the end of the file.
        body = (b"".join(frames[:10]) + b"\xff\xf1junk" * 40 + b"".join(frames[10:20])
                + bytes(damaged) + b"".join(frames[21:]) + frames[5][:100])
        path = os.path.join(CONFIG.work, "damaged.aac")
        with open(path, "wb") as f:
            f.write(body)
        for fmt, bps in (("s16", 16), ("s24", 24)):
            with self.subTest(bps=bps):
                ref_path = os.path.join(CONFIG.work, f"damaged.{fmt}.wav")
                cmd = ([CONFIG.wine_run] if CONFIG.decoder.endswith(".exe") else []) + [
                    CONFIG.decoder, "-q", "-f", fmt, "-o", ref_path, path]
                status = hostlib.run_program(cmd, CONFIG.work)
                self.assertEqual(status, 1)  # frames failed, the rest decoded
                reference = hostlib.read_wav(ref_path)
                run, out = self.extread(path, "--bps", bps, "--chunks", "4093")
                self.assertReadEquals(run, out, reference, size=-1)

    def test_two_readers_at_once_each_read_the_whole_file(self):
        reference = hostlib.reference("surround51_2s.aac", "s24")
        run, out = self.extread(fixture("surround51_2s.aac"), "--readers", 2, "--bps", 24,
                                "--chunks", "4093,1,65536")
        self.assertReadEquals(run, out, reference, reader=0)
        self.assertReadEquals(run, out[:-4] + "-1.wav", reference, reader=1)

    def test_a_reader_during_a_playback_of_the_same_file(self):
        reference = hostlib.reference("tone44_4s.aac")
        out = os.path.join(CONFIG.work, "during-play.wav")
        played = os.path.join(CONFIG.work, "during-play-output.wav")
        run = run_host("extread", fixture("tone44_4s.aac"), "--while-playing", "--read-out",
                       win_path(out), "--out", win_path(played), "--no-frame-log",
                       "--realtime", out=False, tag="during")
        self.assertEqual(run.first("start_playback").args[0], "0", run.describe())
        # The reader ended while the playback (at real speed) still ran.
        self.assertEqual(run.first("extread_finished_while_playing").args[0], "1")
        self.assertReadEquals(run, out, reference)
        self.assertEqual(run.first("stop_playback").fields["end_messages"], "1", run.describe())
        self.assertSamplesEqual(hostlib.read_wav(played), reference, "the playback")

    def test_killswitch_stops_before_the_next_frame(self):
        run, _ = self.extread(fixture("tone44_4s.aac"), "--kill-after", 10000, "--chunks",
                              "4096")
        done = run.first("extread_done")
        self.assertEqual(done.fields["after_kill"], "0", run.describe())
        # 10000 bytes in 4096-byte calls: the call after the one that passed them.
        self.assertEqual(done.fields["bytes"], "12288")

    def test_many_open_close_cycles_leave_nothing_behind(self):
        cycles = 1000
        run, _ = self.extread(fixture("tone44_2s.aac"), "--cycles", cycles, tag="cycles")
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.first("extread_cycles").fields["failed_opens"], "0")
        resources = {e.args[0]: e.fields for e in run.named("resources")}
        first, last = resources["after_first"], resources["after_last"]
        self.assertLessEqual(int(last["handles"]), int(first["handles"]), f"{resources}")
        self.assertEqual(run.first("new_handles").args[0], "none", run.describe())
        grown = int(last["heap_bytes"]) - int(first["heap_bytes"])
        # A reader holds about 300 KB while open: a leak of one per cycle shows at once.
        self.assertLess(grown, 64 * 1024, f"heap bytes: {resources}")
        committed = int(last["private_bytes"]) - int(first["private_bytes"])
        self.assertLess(committed, 4 * 1024 * 1024, f"private bytes: {resources}")

    def test_a_closed_handle_is_refused(self):
        run, _ = self.extread(fixture("tone44_2s.aac"), "--close-twice")
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertEqual(run.first("extread_get_closed").args[0], "0")

    def test_a_close_racing_a_getdata_on_another_thread(self):
        # One thread reads in small calls while the main thread closes the same handle:
        # the close waits for the call under way (the reader is never freed beneath it),
        # and every call begun after the close returned is refused.
        rounds = 400
        for form in ("tone44_2s.aac", "tone44_4s.aac"):
            with self.subTest(file=form):
                run = run_host("extread", fixture(form), "--race-close", rounds, out=False,
                               tag="race")
                self.assertEqual(run.returncode, 0, run.describe())
                race = run.first("extread_race")
                self.assertIsNotNone(race, run.describe())
                self.assertEqual(race.fields["rounds"], str(rounds))
                self.assertEqual(race.fields["failed_opens"], "0")
                self.assertEqual(race.fields["bytes_after_close"], "0", run.describe())

    def test_a_file_that_cannot_be_read_gives_no_handle_and_stores_nothing(self):
        for name in (os.path.join(CONFIG.work, "missing.aac"), fixture("no_header.aac"),
                     fixture("empty.aac"), fixture("form_ssr.aac")):
            with self.subTest(file=os.path.basename(name)):
                run, _ = self.extread(name)
                opened = run.first("extread_open")
                self.assertEqual(opened.fields["handle"], "0", run.describe())
                for key in ("size", "nch", "srate"):
                    self.assertEqual(opened.fields[key], "-7", key)
                self.assertEqual(run.returncode, 1)

    def test_a_name_outside_the_ansi_code_page_reads_through_the_wide_form(self):
        path = os.path.join(CONFIG.work, WIDE_NAME)
        shutil.copyfile(fixture("tagged.aac"), path)
        reference = hostlib.reference("tagged.aac")
        run, out = self.extread(hex_name(path), "--wide", tag="widename")
        self.assertReadEquals(run, out, reference, size=len(reference.data))

    def test_a_long_ascii_path_reads_through_the_wide_form(self):
        path = long_path_copy("tagged.aac")
        reference = hostlib.reference("tagged.aac")
        for form, name in long_path_names(path):
            with self.subTest(form=form):
                run, out = self.extread(name, "--wide", tag="longpath")
                self.assertReadEquals(run, out, reference, size=len(reference.data))

    def test_an_http_stream_reads_to_its_end(self):
        server = StreamServer(CONFIG.fixtures).start()
        try:
            reference = hostlib.reference("tagged.aac")
            for path in ("/plain/tagged.aac", "/nolength/tagged.aac"):
                with self.subTest(path=path):
                    run, out = self.extread(server.url(path), tag="http")
                    self.assertReadEquals(run, out, reference, size=-1)
        finally:
            server.stop()


if __name__ == "__main__":
    hostlib.main()
