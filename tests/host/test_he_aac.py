#!/usr/bin/env python3
"""HE-AAC (an LC core at 22050 Hz with spectral band replication, v2 with parametric stereo
too) through the plug-in in ossel-host: the output opens at the decoded rate and channel
count (44100 Hz, two channels, also for a mono core), every buffer carries frames of 2048
samples per channel (output, visualisation, DSP, 16-, 24- and 32-bit PCM) equal to
ossel-decode's, the play position advances 46 ms a frame, the running bitrate is the
stream's, over HTTP too; the scanner's length, the extended information's figures and
profile, extended read, and a seek to the table entry two seconds in."""

import math
import os
import struct
import sys

import expect
import hostlib
from hostlib import CONFIG, VIS_SAMPLES, HostTestCase, fixture, reference, run_host, win_path
from servers import StreamServer

RATE = 44100
CHANNELS = 2
# Samples per channel of an HE-AAC frame at the output rate, and its time in ms
# (integer division, as the plug-in advances its position).
HE_FRAME_SAMPLES = 2048
STEP_MS = HE_FRAME_SAMPLES * 1000 // RATE
# fixture, profile the scanner names, whether its core is mono.
STREAMS = [
    ("he_stereo.aac", "HE-AAC", False),
    ("he_mono.aac", "HE-AAC", True),
    ("he2_stereo.aac", "HE-AAC v2", True),
]
# The fixtures last 68 or 69 frames of 2048 samples (3.16 s): the scanner's whole seconds.
LENGTH_MS = 3000


def core_figures(name):
    """The scanner's figures worked out from the ADTS headers (the core's rate)."""
    with open(fixture(name), "rb") as f:
        return expect.scan(f.read())


def frame_lengths(name):
    with open(fixture(name), "rb") as f:
        data = f.read()
    return [n for _, n in expect.adts_frames(data, expect.id3v2_size(data))]


def he_block_bytes(ref):
    return HE_FRAME_SAMPLES * ref.frame_bytes


def he_bitrate_displays(lengths):
    """The running display's kbps figures for HE-AAC frames, each counted as two frames'
    time of the display's fixed frame duration (that is, 2048 samples at 44.1 kHz)."""
    shown = []
    total = 0
    for k, n in enumerate(lengths, start=1):
        total += n
        if k % expect.SEEK_POINT_INTERVAL == 0:
            seconds = k * 2 * expect.DISPLAY_FRAME_SECONDS
            shown.append(int(int(total * 8 / seconds) // 1000))
    return shown


# The least signal-to-difference ratio (dB) of the blocks from the third after a seek on
# against the continuous decode (measured: 14 to 84 dB; 25 to 28 where the noise floor
# carries much of the high band).
SEEK_SETTLED_SNR_DB = 12
# The same of the first two blocks, which the frames decoded before the entry (their
# samples not played) make near the continuous decode's too (measured 14.7 to 84 dB; 4.6
# to 84 without them, the first block joining the two positions).
SEEK_FIRST_SNR_DB = 12


def samples(block):
    return struct.unpack(f"<{len(block) // 2}h", block)


def peak(block):
    return max(abs(x) for x in samples(block))


def snr_db(got, expected):
    e = samples(expected)
    err = sum((a - b) ** 2 for a, b in zip(samples(got), e))
    sig = sum(b * b for b in e)
    return math.inf if err == 0 else 10 * math.log10(max(sig, 1) / err)


def answers(run):
    return {e.fields["key"]: (int(e.fields["result"]), e.fields["value"])
            for e in run.named("extinfo")}


class HeAacPlayback(HostTestCase):
    def check_start(self, run, name, bits):
        figures = core_figures(name)
        self.assertEqual(run.first("out_open").args,
                         [str(RATE), str(CHANNELS), str(bits), "-1", "-1"], run.describe())
        self.assertEqual(run.first("vis_open").args, ["2000", str(RATE)])
        self.assertEqual(run.first("vis_set_format").args, [str(RATE), str(CHANNELS)])
        self.assertEqual(run.first("show_stream_info").args,
                         [str(figures["bitrate"] // 1000), "44", str(CHANNELS), "1"])
        self.assertEqual(run.first("query_length").args, [str(LENGTH_MS)])

    def check_frames(self, run, ref, vis_bits):
        """Each write a whole 2048-sample frame made when the output had room for it; the
        visualisation before it stamped with the position, 46 ms a frame."""
        block = he_block_bytes(ref)
        writes = run.writes()
        self.assertEqual(len(writes), len(ref.data) // block, run.describe())
        for w in writes:
            self.assertEqual(int(w.args[0]), block, w.line)
            self.assertGreaterEqual(int(w.fields["free"]), block, w.line)
        # The bytes the host reads of each frame's visualisation samples: the first
        # VIS_SAMPLES of the frame, 16-bit or each sample's top byte.
        if ref.bits == 16:
            vis, per_frame = ref.data, HE_FRAME_SAMPLES * CHANNELS * 2
        else:
            vis, per_frame = hostlib.vis_bytes_8bit(ref.data, ref.bits), HE_FRAME_SAMPLES * CHANNELS
        vis_len = VIS_SAMPLES * CHANNELS * (2 if ref.bits == 16 else 1)
        k = 0
        seen = 0
        for e in run.events:
            if e.name == "out_write":
                k += 1
            elif e.name in ("spectrum_add_pcm", "vis_add_pcm"):
                seen += 1
                self.assertEqual(e.fields["ch"], str(CHANNELS), e.line)
                self.assertEqual(e.fields["bits"], str(vis_bits), e.line)
                self.assertEqual(e.fields["t"], str(k * STEP_MS), e.line)
                expected = vis[k * per_frame:k * per_frame + vis_len]
                self.assertEqual(e.fields["crc"], f"{hostlib.crc32(expected):08x}",
                                 f"frame {k}: {e.line}")
        self.assertEqual(seen, 2 * len(writes))

    def test_each_stream_plays_at_the_decoded_format_in_both_modes_and_every_width(self):
        for name, _, _ in STREAMS:
            for bits in (16, 24, 32):
                ref = reference(name, f"s{bits}")
                self.assertEqual((ref.rate, ref.channels), (RATE, CHANNELS), name)
                for memmap in (0, 1):
                    with self.subTest(fixture=name, bits=bits, memmap_file=memmap):
                        run = run_host("play", fixture(name),
                                       settings={"memmap_file": memmap,
                                                 "output_resolution": bits},
                                       tag=f"he-{name[:-4]}-{bits}-{memmap}")
                        self.assertStarted(run)
                        self.assertNoBoxes(run)
                        self.assertEqual(run.first("seekable").args, ["1"])
                        self.check_start(run, name, bits)
                        wav = run.wav()
                        self.assertEqual((wav.rate, wav.channels, wav.bits),
                                         (RATE, CHANNELS, bits))
                        self.assertSamplesEqual(wav, ref, f"{name} {bits}-bit")
                        self.check_frames(run, ref, 16 if bits == 16 else 8)
                        self.assertEndedOnce(run)

    def test_a_mono_core_plays_as_two_equal_channels_without_parametric_stereo(self):
        data = reference("he_mono.aac").data
        left = [data[i:i + 2] for i in range(0, len(data), 4)]
        right = [data[i + 2:i + 4] for i in range(0, len(data), 4)]
        self.assertEqual(left, right)
        # With parametric stereo the pair differs.
        v2 = reference("he2_stereo.aac").data
        self.assertNotEqual(v2[0::4], v2[2::4])

    def test_the_dsp_gets_2048_sample_frames_and_twice_their_room(self):
        name = "he_stereo.aac"
        ref = reference(name)
        block = he_block_bytes(ref)
        for memmap in (0, 1):
            with self.subTest(memmap_file=memmap):
                run = run_host("play", fixture(name), "--dsp", "double", "--buffer-ms", "250",
                               settings={"memmap_file": memmap}, tag="he-dsp")
                self.assertStarted(run)
                calls = run.named("dsp_process")
                self.assertEqual(len(calls), len(ref.data) // block)
                for c in calls:
                    self.assertEqual(c.args, ["2048", "2", "2", str(RATE), "->", "4096"])
                for w in run.writes():
                    self.assertEqual(int(w.args[0]), 2 * block, w.line)
                    self.assertGreaterEqual(int(w.fields["free"]), 2 * block, w.line)
                self.assertEndedOnce(run)

    def test_the_running_bitrate_is_the_streams(self):
        for name, _, _ in STREAMS:
            lengths = frame_lengths(name)
            # The first frame is decoded by the start, the rest by the playback thread.
            shown = he_bitrate_displays(lengths[1:])
            self.assertTrue(shown, name)
            file_kbps = core_figures(name)["bitrate"] // 1000
            for memmap in (0, 1):
                with self.subTest(fixture=name, memmap_file=memmap):
                    run = run_host("play", fixture(name),
                                   settings={"memmap_file": memmap,
                                             "variable_bitrate_display": 1},
                                   out=False, tag="he-vbr")
                    self.assertStarted(run)
                    infos = run.named("show_stream_info")[1:]
                    self.assertEqual([e.int(0) for e in infos], shown, run.describe())
                    for e in infos:
                        self.assertEqual(e.args[1:], ["44", "2", "1"], e.line)
                        # Near the stream's own rate, not twice it.
                        self.assertLess(abs(e.int(0) - file_kbps), 5, e.line)

    def test_a_seek_lands_on_the_entry_two_seconds_in_and_plays_on(self):
        # The seek table has an entry every 43 frames: 43 x 2048 samples = 1997 ms.
        entry_ms = 43 * HE_FRAME_SAMPLES * 1000 // RATE
        for name, _, _ in STREAMS:
            ref = reference(name)
            block = he_block_bytes(ref)
            for memmap in (0, 1):
                with self.subTest(fixture=name, memmap_file=memmap):
                    run = run_host("play", fixture(name), "--speed", "5", "--seek-at",
                                   "300:2000", settings={"memmap_file": memmap},
                                   tag="he-seek")
                    self.assertStarted(run)
                    self.assertNoBoxes(run)
                    after = [e.int(0) for e in run.named("query_output_time")
                             if e.args[1:] == ["after_flush"]]
                    self.assertEqual(after, [entry_ms], run.describe())
                    flush = run.first("out_flush")
                    before = [w for w in run.writes() if w.index < flush.index]
                    later = [w for w in run.writes() if w.index > flush.index]
                    data = run.wav().data
                    self.assertEqual(data[:len(before) * block], ref.data[:len(before) * block])
                    # From the entry's frame (43) to the end. The seek resets the decoder
                    # but keeps the SBR header and the last envelopes, and decodes the frames
                    # before the entry without playing them: the first block overlaps its
                    # true predecessor, the high band is rebuilt from frames of the new
                    # position, and envelopes coded as differences in time refer to the
                    # last ones before the seek, so the samples are near the continuous
                    # decode's, not its bits.
                    self.assertEqual(len(later), len(ref.data) // block - 42)
                    got = data[len(before) * block:]
                    self.assertEqual(len(got), len(later) * block)
                    figures = []
                    for k in range(len(later)):
                        g = got[k * block:(k + 1) * block]
                        e = ref.data[(42 + k) * block:(43 + k) * block]
                        # No click: each block's peak near the continuous decode's.
                        ratio = peak(g) / max(peak(e), 1)
                        if k < 6:
                            figures.append(f"{snr_db(g, e):.1f}/{ratio:.2f}")
                        if k == 6:
                            print(f"{name} memmap {memmap} seek: SNR dB/peak ratio of the "
                                  f"first blocks {' '.join(figures)}", file=sys.stderr)
                        self.assertTrue(0.7 <= ratio <= 1.4, f"block {k}: peak x {ratio:.2f}")
                        bound = SEEK_SETTLED_SNR_DB if k >= 2 else SEEK_FIRST_SNR_DB
                        self.assertGreater(snr_db(g, e), bound, f"block {k}")
                    stamps = [int(e.fields["t"]) for e in run.named("spectrum_add_pcm")]
                    self.assertIn(entry_ms, stamps)
                    self.assertEndedOnce(run)


# The v1 stereo and v2 streams as ADIF: fixture, profile. The scanner probes the first
# frame after the header as it does in ADTS streams.
ADIF_STREAMS = [("he_adif.aac", "HE-AAC"), ("he2_adif.aac", "HE-AAC v2")]


def adif_kbps(name):
    """The bitrate field of the fixture's ADIF header (no copyright_id), in kbit/s."""
    with open(fixture(name), "rb") as f:
        h = f.read(8)[4:]
    return (((h[0] & 0x0F) << 19) | (h[1] << 11) | (h[2] << 3) | (h[3] >> 5)) // 1000


class HeAacInformation(HostTestCase):
    def test_query_file_info_gives_the_length(self):
        for name, _, _ in STREAMS:
            with self.subTest(fixture=name):
                run = run_host("info", fixture(name), out=False, tag="he-info")
                e = run.first("query_file_info")
                self.assertIsNotNone(e, run.describe())
                self.assertEqual(int(e.fields["length"]), LENGTH_MS, e.line)

    def test_extended_information_names_the_output_format_and_profile(self):
        keys = ["length", "bitrate", "samplerate", "channels", "formatinformation"]
        for name, profile, _ in STREAMS:
            kbps = core_figures(name)["bitrate"] // 1000
            for wide in (False, True):
                with self.subTest(fixture=name, wide=wide):
                    options = ["--wide"] if wide else []
                    path = fixture(name)
                    target = "hex:" + win_path(path).encode("utf-8").hex() if wide else path
                    run = run_host("extinfo", target, *options, out=False, tag="he-extinfo",
                                   words=keys)
                    got = answers(run)
                    self.assertEqual(got["length"], (1, str(LENGTH_MS)), run.describe())
                    self.assertEqual(got["bitrate"], (1, str(kbps)))
                    self.assertEqual(got["samplerate"], (1, str(RATE)))
                    self.assertEqual(got["channels"], (1, str(CHANNELS)))
                    self.assertEqual(got["formatinformation"],
                                     (1, "Header: ADTS\r\nMPEG version: MPEG-4\r\n"
                                         f"Profile: {profile}\r\nSample rate: {RATE} Hz\r\n"
                                         f"Channels: {CHANNELS}\r\nBitrate: {kbps} kbit/s\r\n"
                                         "Length: 3 s"))

    def test_adif_streams_name_the_profile_and_the_output_format(self):
        keys = ["length", "samplerate", "channels", "formatinformation"]
        for name, profile in ADIF_STREAMS:
            with self.subTest(fixture=name):
                # ADIF gives no length, as for every ADIF stream.
                run = run_host("info", fixture(name), out=False, tag="he-adif-info")
                e = run.first("query_file_info")
                self.assertIsNotNone(e, run.describe())
                self.assertEqual(int(e.fields["length"]), 0, e.line)
                run = run_host("extinfo", fixture(name), out=False, tag="he-adif-extinfo",
                               words=keys)
                got = answers(run)
                self.assertEqual(got["samplerate"], (1, str(RATE)), run.describe())
                self.assertEqual(got["channels"], (1, str(CHANNELS)))
                self.assertEqual(got["formatinformation"],
                                 (1, f"Header: ADIF\r\nProfile: {profile}\r\n"
                                     f"Sample rate: {RATE} Hz\r\nChannels: {CHANNELS}\r\n"
                                     f"Bitrate: {adif_kbps(name)} kbit/s\r\nLength: unknown"))
                # And it plays at that format, as ossel-decode decodes it.
                run = run_host("play", fixture(name), tag="he-adif-play")
                self.assertStarted(run)
                self.assertNoBoxes(run)
                self.assertEqual(run.first("out_open").args[:2], [str(RATE), str(CHANNELS)])
                self.assertSamplesEqual(run.wav(), reference(name), name)
                self.assertEndedOnce(run)

    def test_extended_read_gives_the_decoders_samples_at_the_output_rate(self):
        for name, _, _ in STREAMS:
            for fmt, bps in (("s16", 16), ("s24", 24)):
                with self.subTest(fixture=name, bps=bps):
                    ref = reference(name, fmt)
                    out = os.path.join(CONFIG.work, f"he-read-{name[:-4]}-{bps}.wav")
                    if os.path.exists(out):
                        os.remove(out)
                    run = run_host("extread", fixture(name), "--read-out", win_path(out),
                                   "--bps", bps, "--chunks", "4093", out=False, tag="he-read")
                    self.assertEqual(run.returncode, 0, run.describe())
                    opened = run.first("extread_open")
                    self.assertEqual(opened.fields["handle"], "1", run.describe())
                    self.assertEqual(int(opened.fields["srate"]), RATE)
                    self.assertEqual(int(opened.fields["nch"]), CHANNELS)
                    self.assertEqual(int(opened.fields["bps"]), bps)
                    self.assertEqual(int(opened.fields["size"]), len(ref.data))
                    self.assertSamplesEqual(hostlib.read_wav(out), ref, name)


class HeAacOverHttp(HostTestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StreamServer(CONFIG.fixtures).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_http_streams_play_at_the_decoded_format(self):
        for name, _, _ in STREAMS:
            for path in (f"/plain/{name}", f"/nolength/{name}"):
                for memmap in (0, 1):
                    with self.subTest(url=path, memmap_file=memmap):
                        run = run_host("play", self.server.url(path),
                                       settings={"memmap_file": memmap},
                                       env={"OSSEL_HTTP_TIMEOUT_MS": "5000"}, tag="he-http")
                        self.assertStarted(run)
                        self.assertNoBoxes(run)
                        self.assertEqual(run.first("out_open").args[:2],
                                         [str(RATE), str(CHANNELS)], run.describe())
                        self.assertEqual(run.first("show_stream_info").args[1:3],
                                         ["44", str(CHANNELS)])
                        self.assertSamplesEqual(run.wav(), reference(name), run.args[-1])
                        self.assertEndedOnce(run)


if __name__ == "__main__":
    hostlib.main()
