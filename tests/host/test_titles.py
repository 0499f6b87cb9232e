#!/usr/bin/env python3
"""Playlist titles through the DLL's query_file_info (ossel-host info) from ID3v2 tags
that ffmpeg wrote (its MP3 muxer's ID3v2.3 tag, put in front of an AAC fixture): the
title format's placeholders, genre names, the step limit, the file-name fallback, and a
UTF-16 Japanese title and a Shift-JIS file name under code page 932."""

import os
import shutil
import subprocess

import hostlib
import id3
from hostlib import CONFIG, HostTestCase, fixture, run_host

# The ANSI code page 932 for Wine: its locale comes from the environment.
JAPANESE_LOCALE = {"LC_ALL": "ja_JP.UTF-8"}
TITLE_200 = "".join(chr(ord("a") + i % 26) for i in range(200))


def ffmpeg_tag(metadata):
    """The ID3v2.3 tag ffmpeg writes for the metadata (a dict), as bytes."""
    out = os.path.join(CONFIG.work, "tag.mp3")
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-t", "0.05",
           "-i", "anullsrc=r=44100:cl=stereo", "-c:a", "libmp3lame", "-id3v2_version", "3"]
    for key, value in metadata.items():
        cmd += ["-metadata", f"{key}={value}"]
    subprocess.run(cmd + [out], check=True)
    with open(out, "rb") as f:
        data = f.read()
    assert data[:3] == b"ID3", "ffmpeg wrote no ID3v2 tag"
    size = (data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9]
    return data[:10 + size]


def tagged(name, metadata):
    path = os.path.join(CONFIG.work, name)
    with open(fixture("tone44_2s.aac"), "rb") as f:
        audio = f.read()
    with open(path, "wb") as f:
        f.write((ffmpeg_tag(metadata) if metadata else b"") + audio)
    return path


# file name, tag metadata, title format, title.
CASES = [
    ("a.aac", {"artist": "Artist", "title": "Song"}, "%1 - %2", "Artist - Song"),
    ("b.aac", {"title": "Song"}, "%1 - %2", " - Song"),
    ("track01.AAC", None, "%2", "track01"),
    ("a.aac", {"genre": "(13)"}, "%7 [%6]", "a [Pop]"),
    ("c.aac", {"title": "Song"}, "%9abc", "c"),
    ("d.aac", {"title": TITLE_200}, "%2%2%2", TITLE_200 * 2),
    ("e.aac", {"album": "Album", "date": "2003", "track": "7", "comment": "x"},
     "%0|%3|%4", "7|Album|2003"),
    ("g0.aac", {"genre": "(0)"}, "%6", "Blues"),
    ("g255.aac", {"genre": "(255)"}, "%6", "Not Set"),
    ("g17rock.aac", {"genre": "(17)Rock"}, "%6", "Rock"),
    ("g17.aac", {"genre": "17"}, "%6", "Hip-Hop"),
    ("g200.aac", {"genre": "(200)"}, "%6", "(200)"),
]


class Titles(HostTestCase):
    def title(self, path, title_format, env=None):
        run = run_host("info", path, settings={"m_format_string": title_format}, out=False,
                       tag="title", env=env)
        e = run.first("query_file_info")
        self.assertIsNotNone(e, run.describe())
        self.assertNoBoxes(run)
        return run, e

    def test_titles_from_tags(self):
        for name, metadata, title_format, title in CASES:
            with self.subTest(file=name, format=title_format, metadata=metadata):
                directory = os.path.join(CONFIG.work, f"case-{CASES.index((name, metadata, title_format, title))}")
                os.makedirs(directory, exist_ok=True)
                path = tagged(os.path.join(directory, name), metadata)
                _, e = self.title(path, title_format)
                self.assertEqual(e.fields["title"], title, e.line)

    def test_utf16_japanese_title_in_code_page_932(self):
        path = tagged("japanese.aac", {"title": "日本語のタイトル", "artist": "Artist"})
        run, e = self.title(path, "%1 - %2", env=JAPANESE_LOCALE)
        self.assertEqual(run.first("code_page").fields["acp"], "932", run.describe())
        self.assertEqual(e.fields["title"], "Artist - 日本語のタイトル", e.line)
        # Shift-JIS: two bytes a character.
        self.assertEqual(e.fields["title_bytes"], str(len("Artist - ") + 2 * 8))

    def test_long_utf16_text_is_cut_on_a_character_boundary(self):
        # 200 characters of two bytes each in code page 932: a tag text gives at most 255
        # bytes, so 127 whole characters.
        path = tagged("long_japanese.aac", {"title": "あ" * 200})
        run, e = self.title(path, "%2", env=JAPANESE_LOCALE)
        self.assertEqual(e.fields["title"], "あ" * 127, e.line)
        self.assertEqual(e.fields["title_bytes"], "254")

    def test_titles_from_the_id3v24_tag_ffmpegs_adts_muxer_writes(self):
        path = os.path.join(CONFIG.work, "v24.aac")
        cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", fixture("tone44_2s.aac"),
               "-c", "copy", "-f", "adts", "-write_id3v2", "1"]
        for key, value in (("title", "Song"), ("artist", "Björk"), ("date", "2003"),
                           ("genre", "Rock"), ("album", "日本")):
            cmd += ["-metadata", f"{key}={value}"]
        subprocess.run(cmd + [path], check=True)
        with open(path, "rb") as f:
            self.assertEqual(f.read(4), b"ID3\x04")
        for env, artist in ((None, "Björk"), (JAPANESE_LOCALE, "Bjork")):
            with self.subTest(locale=env):
                # Code page 932 has no "ö": its best fit.
                _, e = self.title(path, "%1 - %2 (%4, %6)", env=env)
                self.assertEqual(e.fields["title"], f"{artist} - Song (2003, Rock)", e.line)
        _, e = self.title(path, "%3", env=JAPANESE_LOCALE)
        self.assertEqual(e.fields["title"], "日本", e.line)

    def test_latin1_and_shift_jis_texts_under_both_code_pages(self):
        # Latin-1 and code page 932 bytes in ISO-8859-1 frames, as taggers wrote them.
        path = os.path.join(CONFIG.work, "latin1_sjis.aac")
        with open(fixture("tone44_2s.aac"), "rb") as f:
            audio = f.read()
        with open(path, "wb") as f:
            f.write(id3.tag([id3.text_frame("TIT2", "Caf\u00e9 au lait".encode("latin-1")),
                             id3.text_frame("TPE1", "日本語".encode("cp932"))]) + audio)
        _, e = self.title(path, "%1 - %2")
        self.assertEqual(e.fields["title_bytes"], str(len("日本語".encode("cp932")) + 3 + 12))
        run, e = self.title(path, "%1 - %2", env=JAPANESE_LOCALE)
        self.assertEqual(e.fields["title"], "日本語 - Cafe au lait", e.line)

    def test_shift_jis_file_name_with_a_backslash_byte(self):
        # 表 is 0x95 0x5C in code page 932; its second byte is the code of "\".
        name = "C:\\曲\\表.aac".encode("cp932")
        run = run_host("info", "hex:" + name.hex(), out=False, tag="sjis", env=JAPANESE_LOCALE)
        self.assertEqual(run.first("code_page").fields["acp"], "932", run.describe())
        self.assertEqual(run.first("query_file_info").fields["title"], "表")


if __name__ == "__main__":
    hostlib.main("ffmpeg")
