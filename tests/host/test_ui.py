#!/usr/bin/env python3
"""The plug-in's dialogs in real windows: ossel-host runs under Wine on a virtual desktop
of an Xvfb display, and a scripted user (ossel-host --ui-script) finds the dialogs by
caption and their controls by number, clicks, types and reads them back. Screenshots of
every dialog are kept among the test artefacts as PNG files."""

import hashlib
import itertools
import os
import shutil
import stat
import struct
import subprocess
import sys
import unittest
import zlib

import hostlib
import id3
from hostlib import CONFIG, HostTestCase, fixture, run_host, win_path

DESKTOP_SIZE = "800x600"
# A small PNG for the picture frames the dialog must carry over.
PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108020000009077"
                    "53de0000000c4944415408d763f8cfc0000003010100c9fe92ef0000000049"
                    "454e44ae426082")
JAPANESE_ARTIST = "山田太郎"
# The ANSI code page of the plug-in's Japanese users, for Wine: from the locale.
JAPANESE_LOCALE = {"LC_ALL": "ja_JP.UTF-8"}

display = {}
# Each run gets a desktop of its own: a desktop outlives the program on it for a moment.
desktops = itertools.count(1)


def setUpModule():
    read, write = os.pipe()
    display["xvfb"] = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            break
        number += chunk
    os.close(read)
    display["name"] = ":" + number.decode().strip()
    # The dialogs' font is drawn with a Japanese font the machine has.
    reg = os.path.join(CONFIG.work, "fonts.reg")
    with open(reg, "w", encoding="ascii") as f:
        f.write('REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\n'
                '"MS UI Gothic"="IPAGothic"\n')
    hostlib.run_program([CONFIG.wine_run, "regedit", "/S", win_path(reg)], CONFIG.work)
    os.makedirs(artefacts(), exist_ok=True)


def tearDownModule():
    if "xvfb" in display:
        display["xvfb"].terminate()
        display["xvfb"].wait()


def artefacts():
    return CONFIG.artefacts or os.path.join(CONFIG.work, "screenshots")


def png_from_bmp(bmp_path, png_path):
    """Writes the host's screenshot (a bottom-up 24-bit BMP) as an RGB PNG."""
    with open(bmp_path, "rb") as f:
        bmp = f.read()
    offset, = struct.unpack_from("<I", bmp, 10)
    width, height, _, bits = struct.unpack_from("<iiHH", bmp, 18)
    assert bmp[:2] == b"BM" and bits == 24 and width > 0 and height > 0, bmp_path
    stride = (width * 3 + 3) & ~3
    rows = bytearray()
    for y in range(height - 1, -1, -1):
        row = bytearray(bmp[offset + y * stride:offset + y * stride + width * 3])
        row[0::3], row[2::3] = row[2::3], row[0::3]  # BGR to RGB
        rows += b"\0" + row  # filter type None

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))

    with open(png_path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


def sha(data):
    return hashlib.sha256(data).hexdigest()


def tagged_file(name, frames, trailer=b""):
    """A copy of the MPEG-2 LC stereo 44.1 kHz fixture behind an ID3v2.3 tag of the frames,
    followed by trailer; returns its path and the audio bytes."""
    with open(fixture("tone44_mpeg2_4s.aac"), "rb") as f:
        audio = f.read()
    path = os.path.join(CONFIG.work, name)
    if os.path.exists(path):
        os.chmod(path, 0o644)
    with open(path, "wb") as f:
        f.write(id3.tag(frames) + audio + trailer)
    return path, audio


def tag_cases():
    sys.path.insert(0, CONFIG.tools)
    import tag_cases as cases  # noqa: E402
    return cases


def fixture_audio():
    with open(fixture("tone44_mpeg2_4s.aac"), "rb") as f:
        return f.read()


def write_file(name, data):
    path = os.path.join(CONFIG.work, name)
    if os.path.exists(path):
        os.chmod(path, 0o644)
    with open(path, "wb") as f:
        f.write(data)
    return path


def ffmpeg_v24_file(name):
    """The fixture remuxed by ffmpeg's ADTS muxer with the ID3v2.4 tag it writes (title,
    artist, album, date, genre, comment, encoder); returns its path and its bytes."""
    path = os.path.join(CONFIG.work, name)
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", fixture("tone44_mpeg2_4s.aac"),
           "-c", "copy", "-f", "adts", "-write_id3v2", "1"]
    for key, value in (("title", "Café au lait"), ("artist", "Björk"), ("album", "日本"),
                       ("date", "2003"), ("genre", "Rock"), ("comment", "Hi")):
        cmd += ["-metadata", f"{key}={value}"]
    subprocess.run(cmd + [path], check=True)
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"ID3\x04", "ffmpeg wrote no ID3v2.4 tag"
    return path, data


def standard_frames():
    return [id3.text_frame("TIT2", "Song"), id3.picture_frame(PNG),
            id3.comment_frame("", "Hi"), id3.text_frame("TCON", "(17)"),
            id3.text_frame("TPE1", JAPANESE_ARTIST, utf16=True)]


class Ui(HostTestCase):
    def run_ui(self, verb, name, script, *options, settings=None, env=None):
        """Runs a dialog verb with the scripted user; returns the run and the dumps, a list
        of {control id: event} per dump step (list rows under 'rows')."""
        script_path = os.path.join(CONFIG.work, f"script-{self.id().split('.')[-1]}.txt")
        with open(script_path, "w", encoding="utf-8") as f:
            f.write("\n".join(script) + "\n")
        run = run_host(verb, name, "--ui-script", win_path(script_path),
                       "--snap-dir", win_path(artefacts()), *options, settings=settings,
                       out=False, tag="ui", env={"DISPLAY": display["name"], **(env or {})},
                       launcher=("explorer", f"/desktop=ossel-ui-{next(desktops)},{DESKTOP_SIZE}"))
        done = run.first("ui_done")
        self.assertIsNotNone(done, run.describe())
        self.assertEqual(done.args, ["0"], run.describe())
        dumps = []
        for e in run.events:
            if e.name == "ui_dump":
                dumps.append({"rows": []})
            elif e.name == "control" and dumps:
                dumps[-1][int(e.fields["id"])] = e
            elif e.name == "row" and dumps:
                dumps[-1]["rows"].append((e.fields["label"], e.fields["data"]))
        for e in run.named("ui_snap"):
            self.assertEqual(e.fields["ok"], "1", run.describe())
            bmp = os.path.join(artefacts(), e.args[0] + ".bmp")
            png_from_bmp(bmp, bmp[:-4] + ".png")
            os.remove(bmp)
        return run, dumps

    def ini(self, run):
        path = os.path.join(run.directory, "ossel-host.ini")
        values = {}
        if os.path.exists(path):
            with open(path, encoding="latin-1") as f:
                for line in f:
                    key, eq, value = line.strip().partition("=")
                    if eq:
                        values[key] = value
        return values

    # --- Configuration dialog --------------------------------------------------------

    def test_config_opens_with_the_defaults(self):
        run, dumps = self.run_ui("config", None, [
            "wait Braskデコーダ設定", "dump", "snap config", "click 1039", "gone"])
        d = dumps[0]
        self.assertEqual(d[1007].fields["pos"], "4")
        self.assertEqual(d[1034].fields["text"], "高")
        self.assertEqual([d[i].fields["checked"] for i in (1057, 1058, 1059)], ["1", "0", "0"])
        self.assertEqual(d[1035].fields["text"], "128")
        self.assertEqual(d[1036].fields["text"], "64")
        self.assertEqual(d[1046].fields["text"], "%1 - %2")
        self.assertEqual(d[1004].fields["checked"], "1")
        self.assertEqual(d[1037].fields["checked"], "0")
        self.assertEqual(self.ini(run), {})

    def test_priority_acts_on_the_running_playback_at_once(self):
        run, dumps = self.run_ui("config", None, [
            "wait Braskデコーダ設定", "priority", "slide 1007 5", "priority", "dump",
            "click 1039", "gone"], "--during-play", win_path(fixture("tone44_20s.aac")),
            "--realtime")
        self.assertEqual(run.first("start_playback").args, ["0"], run.describe())
        self.assertEqual([e.args[0] for e in run.named("ui_priority")], ["1", "2"])
        self.assertEqual(dumps[0][1034].fields["text"], "最高 (デフォルト)")
        # Cancelled: the INI file keeps the old value.
        self.assertNotIn("priority", self.ini(run))

    def test_ok_with_an_empty_file_buffer_saves_zero(self):
        run, _ = self.run_ui("config", None, [
            "wait Braskデコーダ設定", "text 1035 ", "click 1038", "gone"])
        ini = self.ini(run)
        self.assertEqual(ini.get("local_buffer_size"), "0")
        self.assertEqual(ini.get("stream_buffer_size"), "64")
        self.assertEqual(ini.get("priority"), "4")
        self.assertEqual(ini.get("m_format_string"), "%1 - %2")

    def test_ok_refuses_what_it_cannot_save(self):
        # Each case: the field, the text OK cannot save (a paste past the numbers-only
        # edit's guard, a character the INI file's code page has no form for). OK leaves
        # the dialog open and saves nothing; once the text is one it can save, OK saves.
        cases = [(1035, "12a", "local_buffer_size", "256"),
                 (1036, "9 9", "stream_buffer_size", "32"),
                 (1035, "12345", "local_buffer_size", "1024"),
                 (1046, "%1 \u2603 %2", "m_format_string", "%2 - %1")]
        for field, bad, key, good in cases:
            with self.subTest(field=field, text=bad):
                run, dumps = self.run_ui("config", None, [
                    "wait Braskデコーダ設定", f"text {field} {bad}", "click 1038", "dump",
                    f"text {field} {good}", "click 1038", "gone"])
                self.assertEqual(len(dumps), 1, run.describe())
                self.assertEqual(dumps[0][field].fields["text"], bad)
                self.assertEqual(self.ini(run).get(key), good, run.describe())

    def test_32_bits_is_saved_and_a_running_playback_keeps_16(self):
        run, _ = self.run_ui("config", None, [
            "wait Braskデコーダ設定", "click 1059", "click 1037", "click 1038", "gone"],
            "--during-play", win_path(fixture("tone44_20s.aac")), "--realtime")
        ini = self.ini(run)
        self.assertEqual(ini.get("output_resolution"), "32")
        self.assertEqual(ini.get("memmap_file"), "1")
        opens = run.named("out_open")
        self.assertEqual(len(opens), 1, run.describe())
        self.assertEqual(opens[0].args[2], "16")

    def test_about_box(self):
        run, _ = self.run_ui("about", None, [
            "wait AAC Playerについて", "snap about", "key return", "gone"], "--real-boxes")
        self.assertIsNotNone(run.first("show_about"))

    # --- File information dialog -----------------------------------------------------

    def test_file_information_shows_the_stream_and_the_listed_frames(self):
        path, audio = tagged_file("info.aac", standard_frames())
        with open(path, "rb") as f:
            before = f.read()
        run, dumps = self.run_ui("file-info", path, [
            "wait ファイルの情報", "dump", "snap file_info", "click 1021", "gone"])
        d = dumps[0]
        texts = {i: d[i].fields["text"] for i in (1030, 1025, 1026, 1027, 1028, 1029)}
        bitrate = texts.pop(1027)
        self.assertEqual(texts, {1030: "MPEG-2", 1025: "ADTS", 1026: "Low Complexity",
                                 1028: "44100 Hz", 1029: "2 ch"})
        self.assertRegex(bitrate, r"^[1-9][0-9]+ bps$")
        self.assertEqual(d["rows"], [("Title", "Song"), ("", "Hi"), ("Genre", "Rock"),
                                     ("Lead performer(s)", JAPANESE_ARTIST)])
        self.assertEqual(d[1020].fields["checked"], "1")
        self.assertEqual(d[1020].fields["enabled"], "1")
        # The columns fit the list: no horizontal scroll bar.
        listed = d[1032].fields
        self.assertLessEqual(int(listed["columns_width"]), int(listed["client_width"]))
        self.assertEqual(listed["hscroll"], "0")
        # Closing without a change asks nothing and writes nothing.
        self.assertNoBoxes(run)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_file_information_names_he_aac_and_its_output_format(self):
        # fixture, profile; each 44.1 kHz stereo output from a 22050 Hz core (mono in the
        # last two), under the Japanese and a Western ANSI code page.
        cases = [("he_stereo.aac", "HE-AAC"), ("he_mono.aac", "HE-AAC"),
                 ("he2_stereo.aac", "HE-AAC v2"),
                 # As ADIF: no MPEG version in the header (the dialog says MPEG-4) and
                 # no channel count (the scanner counts none in ADIF).
                 ("he_adif.aac", "HE-AAC"), ("he2_adif.aac", "HE-AAC v2")]
        for name, profile in cases:
            adif = "adif" in name
            for locale in ("ja_JP.UTF-8", "en_US.UTF-8"):
                with self.subTest(fixture=name, locale=locale):
                    path = os.path.join(CONFIG.work, f"he-info-{name}")
                    shutil.copyfile(fixture(name), path)
                    run, dumps = self.run_ui("file-info", path, [
                        "wait ファイルの情報", "dump", f"snap file_info_{name[:-4]}",
                        "click 1021", "gone"], env={"LC_ALL": locale})
                    d = dumps[0]
                    texts = {i: d[i].fields["text"] for i in (1030, 1025, 1026, 1028, 1029)}
                    self.assertEqual(texts, {1030: "MPEG-4", 1025: "ADIF" if adif else "ADTS",
                                             1026: profile, 1028: "44100 Hz",
                                             1029: "0 ch" if adif else "2 ch"})
                    # The stream's own rate, not twice it.
                    self.assertRegex(d[1027].fields["text"], r"^[2-5][0-9]{4} bps$")
                    self.assertNoBoxes(run)

    def test_editing_adding_and_deleting_rows_then_saving(self):
        path, audio = tagged_file("edit.aac", standard_frames())
        run, dumps = self.run_ui("file-info", path, [
            "wait ファイルの情報",
            # Edit the title row: only its data can change.
            "row 1032 0", "click 1043", "wait テキストフレームの編集", "dump",
            "snap edit_frame", "text 1040 New Song", "click 1", "gone",
            # Add: a picture is refused when asked for, a title has a fixed label, a
            # comment's is free.
            "wait ファイルの情報", "click 1044", "wait ダイアログ", "select 1040 1", "dump",
            "click 1", "select 1040 35", "dump", "snap add_frame", "select 1040 2", "dump",
            "text 1041 Mood", "text 1042 calm", "click 1", "gone",
            # The standard frames form.
            "wait ファイルの情報", "click 1045", "wait 標準フレームの追加",
            "text 1056 Jazz", "text 1047 アーティスト", "snap standard_frames", "click 1",
            "gone",
            # Delete the comment 'Hi', then close and save.
            "wait ファイルの情報", "row 1032 1", "click 1042", "dump", "click 1021", "gone"])
        edit, picture, title, comment, final = dumps
        self.assertEqual(edit[1041].fields["enabled"], "0")
        self.assertEqual(edit[1041].fields["text"], "Title")
        self.assertEqual(edit[1040].fields["text"], "Song")
        # Stepping onto a picture says nothing; OK then says it cannot be added.
        self.assertEqual(picture[1].fields["enabled"], "1")
        self.assertEqual(picture[1041].fields["enabled"], "0")
        self.assertEqual((title[1041].fields["text"], title[1041].fields["enabled"],
                          title[1].fields["enabled"]), ("Title", "0", "1"))
        self.assertEqual((comment[1041].fields["text"], comment[1041].fields["enabled"]),
                         ("Comments", "1"))
        boxes = run.boxes()
        self.assertEqual([(b["caption"], b["text"]) for b in boxes],
                         [("Sorry", "Sorry, this frame type cannot be added (yet)."),
                          ("保存", "変更を保存しますか？")], run.describe())
        self.assertTrue(all(b["owner"].startswith("other:") for b in boxes))
        self.assertEqual(final["rows"], [
            ("Title", "New Song"), ("Genre", "Rock"), ("Lead performer(s)", JAPANESE_ARTIST),
            ("Mood", "calm"), ("Lead performer(s)", "アーティスト"), ("Genre", "Jazz")])
        with open(path, "rb") as f:
            data = f.read()
        start = id3.leading_tag_bytes(data)
        self.assertEqual(sha(data[start:]), sha(audio))
        frames = id3.frames(data)
        self.assertEqual([fid for fid, _ in frames],
                         ["TIT2", "TCON", "TPE1", "COMM", "TPE1", "TCON", "APIC"])
        body = dict(frames)
        self.assertEqual(id3.decode_text(frames[0][1]), "New Song")
        # The untouched genre row keeps its frame's bytes: the number, not the name shown.
        self.assertEqual(frames[1][1], b"\x00(17)")
        # Japanese text stays UTF-16, whatever the ANSI code page.
        self.assertEqual(frames[2][1][0], 1)
        self.assertEqual(id3.decode_text(frames[2][1]), JAPANESE_ARTIST)
        self.assertEqual(id3.decode_comment(frames[3][1]), ("Mood", "calm"))
        self.assertEqual(id3.decode_text(frames[4][1]), "アーティスト")
        self.assertEqual(body["APIC"], id3.picture_frame(PNG)[10:])

    def test_unchecking_the_tag_removes_every_tag(self):
        path, audio = tagged_file("strip.aac", standard_frames(),
                                  id3.lyrics3v2("la la") + id3.id3v1("Old"))
        run, dumps = self.run_ui("file-info", path, [
            "wait ファイルの情報", "click 1020", "click 1021", "gone"])
        with open(path, "rb") as f:
            self.assertEqual(sha(f.read()), sha(audio))

    def test_deleting_the_last_row_clears_the_check_box(self):
        path, audio = tagged_file("last.aac", [id3.text_frame("TIT2", "Song")])
        run, dumps = self.run_ui("file-info", path, [
            "wait ファイルの情報", "row 1032 0", "click 1042", "dump", "click 1021", "gone"])
        self.assertEqual((dumps[0][1020].fields["enabled"], dumps[0][1020].fields["checked"]),
                         ("0", "0"))
        self.assertEqual([b["text"] for b in run.boxes()], ["変更を保存しますか？"])
        with open(path, "rb") as f:
            self.assertEqual(sha(f.read()), sha(audio))

    def test_double_click_edits_and_escape_cancels(self):
        path, _ = tagged_file("keys.aac", standard_frames())
        with open(path, "rb") as f:
            before = f.read()
        run, dumps = self.run_ui("file-info", path, [
            "wait ファイルの情報", "row 1032 3", "dblclick 1032", "wait テキストフレームの編集",
            "dump", "text 1040 changed", "key escape", "gone", "wait ファイルの情報", "dump",
            "key escape", "gone"])
        self.assertEqual(dumps[0][1040].fields["text"], JAPANESE_ARTIST)
        # Cancelled: the row and the file are unchanged, and closing asks nothing.
        self.assertEqual(dumps[1]["rows"][3], ("Lead performer(s)", JAPANESE_ARTIST))
        self.assertNoBoxes(run)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)

    def save_must_fail(self, path, *options, message="タグを保存できませんでした"):
        """A save that fails says so and keeps the dialog open with the edits; closing it
        then without saving leaves the file as it was."""
        with open(path, "rb") as f:
            before = f.read()
        run, dumps = self.run_ui("file-info", path, [
            "wait ファイルの情報", "dump", "row 1032 0", "click 1042", "click 1021", "dump",
            "answer no", "click 1021", "gone"], *options)
        boxes = run.boxes()
        self.assertEqual([b["caption"] for b in boxes], ["保存", "保存", "保存"], run.describe())
        self.assertIn(message, boxes[1]["text"])
        self.assertTrue(boxes[1]["owner"].startswith("other:"))
        self.assertEqual(dumps[1]["rows"], dumps[0]["rows"][1:])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_a_read_only_file_keeps_its_tag_and_audio(self):
        path, _ = tagged_file("readonly.aac", standard_frames())
        os.chmod(path, stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
        try:
            self.save_must_fail(path)
        finally:
            os.chmod(path, 0o644)

    def test_a_file_being_played_keeps_its_tag_and_audio(self):
        path, _ = tagged_file("playing.aac", standard_frames())
        self.save_must_fail(path, "--during-play", win_path(path), "--realtime")

    # --- Keyboard, hidden frames, version 2.4, code page 932, hostile tags -------------

    def test_the_keyboard_works_on_the_list(self):
        path, _ = tagged_file("keyboard.aac", standard_frames())
        with open(path, "rb") as f:
            before = f.read()
        run, dumps = self.run_ui("file-info", path, [
            "wait ファイルの情報", "focus", "key down", "key delete", "dump",
            # Enter edits the selected row (the genre now), Escape leaves the editor.
            "key return", "wait テキストフレームの編集", "dump", "key escape", "gone",
            # Space on the list does not touch the tag box.
            "wait ファイルの情報", "key space", "dump", "answer no", "key escape", "gone"])
        self.assertEqual([e.fields["id"] for e in run.named("ui_focus")], ["1032"])
        self.assertEqual(dumps[0]["rows"], [("Title", "Song"), ("Genre", "Rock"),
                                            ("Lead performer(s)", JAPANESE_ARTIST)])
        self.assertEqual(dumps[1][1040].fields["text"], "Rock")
        self.assertEqual(dumps[2][1020].fields["checked"], "1")
        self.assertEqual([b["text"] for b in run.boxes()], ["変更を保存しますか？"])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_deleting_every_row_keeps_the_picture(self):
        path, audio = tagged_file("picture.aac", [id3.text_frame("TIT2", "Song"),
                                                  id3.picture_frame(PNG)])
        run, dumps = self.run_ui("file-info", path, [
            "wait ファイルの情報", "row 1032 0", "click 1042", "dump", "click 1021", "gone"])
        self.assertEqual(dumps[0]["rows"], [])
        self.assertEqual((dumps[0][1020].fields["enabled"], dumps[0][1020].fields["checked"]),
                         ("1", "1"))
        self.assertEqual([b["text"] for b in run.boxes()], ["変更を保存しますか？"])
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(id3.raw_frames(data), [("APIC", id3.picture_frame(PNG))])
        self.assertEqual(sha(data[id3.leading_tag_bytes(data):]), sha(audio))

    def test_unchecking_the_tag_says_it_removes_the_picture(self):
        path, audio = tagged_file("uncheck.aac", [id3.text_frame("TIT2", "Song"),
                                                  id3.picture_frame(PNG)])
        run, _ = self.run_ui("file-info", path, [
            "wait ファイルの情報", "click 1020", "click 1021", "gone"])
        boxes = run.boxes()
        self.assertEqual(len(boxes), 1, run.describe())
        self.assertIn("画像など) 1 個も削除されます", boxes[0]["text"])
        with open(path, "rb") as f:
            self.assertEqual(sha(f.read()), sha(audio))

    def test_a_version_24_tag_is_listed_and_saved_as_24(self):
        path, before = ffmpeg_v24_file("v24.aac")
        old_frames = id3.raw_frames(before)
        audio = before[id3.leading_tag_bytes(before):]
        run, dumps = self.run_ui("file-info", path, [
            "wait ファイルの情報", "dump", "snap file_info_v24", "row 1032 0", "click 1043",
            "wait テキストフレームの編集", "text 1040 Caf\u00e9 noir", "click 1", "gone",
            "wait ファイルの情報", "click 1021", "gone"])
        rows = dumps[0]["rows"]
        self.assertEqual(rows[:6], [("Title", "Café au lait"), ("Lead performer(s)", "Björk"),
                                    ("Album title", "日本"), ("Year", "2003"),
                                    ("Genre", "Rock"), ("comment", "Hi")])
        self.assertEqual(dumps[0][1020].fields["enabled"], "1")
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(data[:4], b"ID3\x04")
        self.assertEqual(sha(data[id3.leading_tag_bytes(data):]), sha(audio))
        new_frames = id3.raw_frames(data)
        self.assertEqual([f for f in new_frames if f[0] != "TIT2"],
                         [f for f in old_frames if f[0] != "TIT2"])
        title = [body for fid, body in id3.frames(data) if fid == "TIT2"]
        self.assertEqual(len(title), 1)
        # The edited frame keeps its encoding (UTF-8).
        self.assertEqual(title[0][0], 3)
        self.assertEqual(title[0][1:].decode("utf-8"), "Café noir")

    def test_latin1_and_shift_jis_under_code_page_932(self):
        cases = tag_cases()
        [(_, data, start, end, _)] = [c for c in cases.save_cases(fixture_audio())
                                      if c[0] == "latin1_and_shift_jis"]
        path = write_file("cp932.aac", data)
        old = dict(id3.raw_frames(data))
        run, dumps = self.run_ui("file-info", path, [
            "wait ファイルの情報", "dump", "snap file_info_cp932",
            # Delete the year, add an album in Japanese through the standard form.
            "row 1032 2", "click 1042", "click 1045", "wait 標準フレームの追加",
            "text 1048 アルバム", "click 1", "gone", "wait ファイルの情報", "dump",
            "click 1021", "gone"], env=JAPANESE_LOCALE)
        self.assertEqual(run.first("code_page").fields["acp"], "932", run.describe())
        self.assertEqual(dumps[0]["rows"], [("Title", "Café au lait"),
                                            ("Lead performer(s)", "日本語"), ("Year", "2003"),
                                            ("", "Hi")])
        with open(path, "rb") as f:
            saved = f.read()
        self.assertEqual(sha(saved[id3.leading_tag_bytes(saved):]), sha(data[start:end]))
        new = id3.raw_frames(saved)
        self.assertEqual([fid for fid, _ in new], ["TIT2", "TPE1", "COMM", "TALB"])
        # Untouched: the Latin-1 title, the Shift-JIS artist and the comment's language.
        for fid in ("TIT2", "TPE1", "COMM"):
            self.assertEqual(dict(new)[fid], old[fid], fid)
        album = dict(id3.frames(saved))["TALB"]
        self.assertEqual(album[0], 1)  # new Japanese text: UTF-16
        self.assertEqual(id3.decode_text(album), "アルバム")

    def test_hostile_tags_keep_the_audio(self):
        cases = {c[0]: c for c in tag_cases().save_cases(fixture_audio())}
        for name in ("lyrics_size_into_leading_tag", "lyrics_size_into_audio",
                     "odd_length_utf16"):
            with self.subTest(case=name):
                _, data, start, end, _ = cases[name]
                path = write_file(f"hostile_{name}.aac", data)
                run, dumps = self.run_ui("file-info", path, [
                    "wait ファイルの情報", "dump", "row 1032 0", "click 1043",
                    "wait テキストフレームの編集", "text 1040 Edited", "click 1", "gone",
                    "wait ファイルの情報", "click 1021", "gone"])
                with open(path, "rb") as f:
                    saved = f.read()
                self.assertEqual(sha(saved[id3.leading_tag_bytes(saved):]),
                                 sha(data[start:end]), run.describe())
                if name == "odd_length_utf16":
                    self.assertEqual(dumps[0]["rows"], [("Lead performer(s)", "Odd"),
                                                        ("Album title", "Album")])
                    old = [f for f in id3.raw_frames(data) if f[0] != "TPE1"]
                    self.assertEqual([f for f in id3.raw_frames(saved) if f[0] != "TPE1"], old)

    def test_a_tag_larger_than_the_file_is_not_saved(self):
        [(_, data, _, _, _)] = [c for c in tag_cases().save_cases(fixture_audio())
                                if c[0] == "leading_tag_beyond_file"]
        self.save_must_fail(write_file("beyond.aac", data), message="タグの大きさ")

    def test_a_japanese_title_format_is_saved_whole(self):
        text = "日本語の書式" * 10  # 60 characters: the edit takes 49
        run, _ = self.run_ui("config", None, [
            "wait Braskデコーダ設定", f"text 1046 {text}", "click 1038", "gone"],
            env=JAPANESE_LOCALE)
        path = os.path.join(run.directory, "ossel-host.ini")
        with open(path, "rb") as f:
            lines = f.read().split(b"\r\n")
        saved = [line.split(b"=", 1)[1] for line in lines if line.startswith(b"m_format_string=")]
        self.assertEqual(saved, [text[:49].encode("cp932")])

    def test_line_breaks_show_as_spaces_and_long_names_fit_the_drop_down(self):
        path, _ = tagged_file("lines.aac", [id3.comment_frame("", "line one\r\nline two"),
                                            id3.text_frame("TPE1", "Lead")])
        run, dumps = self.run_ui("file-info", path, [
            "wait ファイルの情報", "dump", "click 1044", "wait ダイアログ", "dump", "key escape",
            "gone", "wait ファイルの情報", "click 1021", "gone"])
        self.assertEqual(dumps[0]["rows"], [("", "line one line two"),
                                            ("Lead performer(s)", "Lead")])
        combo = dumps[1][1040].fields
        self.assertGreater(int(combo["dropped_width"]), int(combo["width"]))

    def test_add_dialog_steps_without_boxes(self):
        path, _ = tagged_file("steps.aac", standard_frames())
        script = ["wait ファイルの情報", "click 1044", "wait ダイアログ"]
        script += [f"select 1040 {n}" for n in range(0, 30)]
        script += ["snap add_frame_steps", "key escape", "gone", "wait ファイルの情報",
                   "click 1021", "gone"]
        run, _ = self.run_ui("file-info", path, script)
        self.assertNoBoxes(run)


if __name__ == "__main__":
    hostlib.main("Xvfb")
