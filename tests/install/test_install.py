#!/usr/bin/env python3
"""The installer, the uninstaller and the release archive under Wine, in a Wine prefix
of this test's own (made afresh for each run), so the registry values it writes never
reach the other tests; and the version resources of what ships.

A fake player's folder is a copy of ossel-host.exe as player.exe (its INI file is then
player.ini beside it, where the plug-in keeps its settings), optionally with a Plugins
folder that holds another plug-in already. The installer finds it through the value
Winamp-compatible players record (HKCU\\Software\\Winamp), or is given it with /D=.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import zipfile

import versioninfo

ARGS = argparse.Namespace()
hostlib = None  # tests/host/hostlib.py, imported once the arguments name it

PLAYER_KEY = r"HKCU\Software\Winamp"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Ossel"
UNINSTALLER = "ossel-uninstall.exe"
SETTINGS_SECTION = "Tellmar AAC Player"
# What the installer's exit status means.
INSTALLED, REFUSED = 0, 2
# Seconds one Wine program may take.
RUN_TIMEOUT = 120
# The user's settings in the upgrade and uninstall cases: 24-bit output shows in the
# played samples that the installed plug-in reads them.
USER_SETTINGS = {"output_resolution": "24", "m_format_string": "%2 by %1"}
# Wine takes the ANSI code page from the locale: 932 under a Japanese one, made by
# Wine.start in the work directory (LOCPATH) with UTF-8 for the Unix side.
JAPANESE_LOCALE = {"LC_ALL": "ja_JP.UTF-8"}
# A section of the player's own in its INI file, which nothing of ours may change.
PLAYER_INI = b"[Player]\r\nvolume=200\r\nskin=base\r\n"


def parse_args():
    p = argparse.ArgumentParser()
    for name in ("wine", "wineserver", "version", "previous-version", "installer",
                 "previous-installer", "plugin", "previous-plugin", "release-zip",
                 "release-name", "host", "decoder", "id3lib", "zlib", "cxx", "stream",
                 "host-tests", "work"):
        p.add_argument("--" + name, required=True)
    args, rest = p.parse_known_args()
    ARGS.__dict__.update(vars(args))
    return [sys.argv[0]] + rest


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def snapshot(folder):
    """Every file (with its content's hash) and folder below folder."""
    seen = {}
    for root, dirs, files in os.walk(folder):
        for d in dirs:
            seen[os.path.relpath(os.path.join(root, d), folder) + "/"] = "folder"
        for f in files:
            path = os.path.join(root, f)
            seen[os.path.relpath(path, folder)] = sha256(path)
    return seen


def read_ini(path):
    """The INI file as {section: {key: value}} (keys as written)."""
    sections, current = {}, None
    with open(path, "rb") as f:
        for line in f.read().decode("latin-1").splitlines():
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1], {})
            elif "=" in line and current is not None:
                key, _, value = line.partition("=")
                current[key] = value
    return sections


# --- The prefix ------------------------------------------------------------------------

class Wine:
    """Runs win32 programs in the test's own Wine prefix."""

    def __init__(self, work):
        self.prefix = os.path.join(work, "wineprefix")
        self.runs = os.path.join(work, "runs")
        self.counter = 0
        # Environment for the programs run next (the locale of a case), over env.
        self.locale = {}
        self.env = dict(os.environ)
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")

    def start(self):
        self.stop()
        shutil.rmtree(self.prefix, ignore_errors=True)
        shutil.rmtree(self.runs, ignore_errors=True)
        os.makedirs(self.runs)
        locales = os.path.join(ARGS.work, "locale")
        if not os.path.isdir(os.path.join(locales, "ja_JP.UTF-8")):
            os.makedirs(locales, exist_ok=True)
            r = subprocess.run(["localedef", "-i", "ja_JP", "-f", "UTF-8",
                                os.path.join(locales, "ja_JP.UTF-8")], capture_output=True,
                               text=True)
            if r.returncode != 0:
                raise RuntimeError(f"localedef ja_JP.UTF-8 failed: {r.stderr}")
        JAPANESE_LOCALE["LOCPATH"] = locales
        # A server for the whole run (its system processes get /dev/null, not a pipe).
        subprocess.run([ARGS.wineserver, "-p"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = self.run(["wineboot", "-i"], timeout=300)
        if r.returncode != 0:
            raise RuntimeError(f"creating the Wine prefix failed: {r.stderr}")

    def stop(self):
        if os.path.isdir(self.prefix):
            for option in ("-k", "-w"):
                subprocess.run([ARGS.wineserver, option], env=self.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)

    def directory(self):
        self.counter += 1
        d = os.path.join(self.runs, f"{self.counter:04d}")
        os.makedirs(d)
        return d

    def run(self, args, timeout=RUN_TIMEOUT):
        """Runs a Wine program to its end; its output goes to files (Wine's system
        processes would hold a pipe open)."""
        d = self.directory()
        status = hostlib.run_program([ARGS.wine, *args], d, timeout,
                                     {**self.env, **self.locale})
        if status == "timeout":
            raise AssertionError(f"{args} did not finish within {timeout} s")
        texts = []
        for name in ("stdout.txt", "stderr.txt"):
            with open(os.path.join(d, name), "rb") as f:
                texts.append(f.read().decode(self.console_encoding(), errors="replace"))
        return subprocess.CompletedProcess(args, status, *texts)

    def console_encoding(self):
        """The OEM code page, in which console programs write and cmd reads batch files:
        932 under the Japanese locale."""
        return "cp932" if self.locale.get("LC_ALL", "").startswith("ja_JP") else "cp437"

    def unix_path(self, windows_path):
        """The Unix path of a Windows path on drive C: (the prefix's) or Z: (the root)."""
        drive, rest = windows_path[:2].upper(), windows_path[2:].replace("\\", "/")
        if drive == "Z:":
            return rest
        if drive == "C:":
            return os.path.join(self.prefix, "drive_c") + rest
        raise ValueError(f"no Unix path for {windows_path}")

    # Registry values through reg.exe.
    def reg_query(self, key):
        """The values of key as {name: text} (DWORDs as integers), or None without it."""
        r = self.run(["reg", "query", key])
        if r.returncode != 0:
            return None
        values = {}
        for line in r.stdout.splitlines():
            m = re.match(r"^\s{4}(.*?)\s{4}(REG_\w+)\s{4}(.*?)\s*$", line)
            if m:
                name, kind, value = m.groups()
                values[name] = int(value, 16) if kind == "REG_DWORD" else value
        return values

    def reg_set_default(self, key, value):
        r = self.run(["reg", "add", key, "/ve", "/d", value, "/f"])
        assert r.returncode == 0, r.stderr

    def reg_delete(self, key):
        self.run(["reg", "delete", key, "/f"])


WINE = None


# --- The player and what runs in it ---------------------------------------------------

class Player:
    """A fake player's folder under the work directory."""

    def __init__(self, name, plugins_folder=True):
        self.path = os.path.join(ARGS.work, "players", name)
        shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(self.path)
        shutil.copyfile(ARGS.host, os.path.join(self.path, "player.exe"))
        with open(self.ini, "wb") as f:
            f.write(PLAYER_INI)
        if plugins_folder:
            os.makedirs(self.plugins)
            with open(os.path.join(self.plugins, "in_other.dll"), "wb") as f:
                f.write(b"another plug-in")

    @property
    def win(self):
        return hostlib.win_path(self.path)

    @property
    def plugins(self):
        return os.path.join(self.path, "Plugins")

    @property
    def dll(self):
        return os.path.join(self.plugins, "in_ossel.dll")

    @property
    def ini(self):
        return os.path.join(self.path, "player.ini")

    def host_args(self, log, *rest, settings=None):
        args = [os.path.join(self.path, "player.exe"), "--log", hostlib.win_path(log),
                "--plugin", hostlib.win_path(self.dll)]
        for key, value in (settings or {}).items():
            args += ["--setting", f"{key}={value}"]
        return args + list(rest)


def host_events(log):
    with open(log, "rb") as f:
        return hostlib.parse_log(f.read().decode("utf-8", errors="replace"))


def reference(bits):
    """ossel-decode.exe's output of the test stream at the given bits per sample."""
    out = os.path.join(ARGS.work, f"reference.s{bits}.wav")
    if not os.path.exists(out):
        r = WINE.run([ARGS.decoder, "-q", "-f", f"s{bits}", "-o", hostlib.win_path(out),
                      hostlib.win_path(ARGS.stream)])
        assert r.returncode == 0, r.stderr
    return hostlib.read_wav(out)


def install(installer, folder=None):
    args = [installer, "/S"]
    if folder is not None:
        args.append("/D=" + folder)
    return WINE.run(args).returncode


def uninstall(entry):
    """Runs the uninstaller the entry names, silently, as the list of installed programs
    would, and returns its exit status. It runs from a copy, with _?= naming its folder,
    as it runs itself (so it can remove its own file, and its end is the uninstall's).
    _?= must stand bare even when the folder has spaces, and Wine would quote it as an
    argument: a batch file gives the command line as written."""
    m = re.match(r'^"([^"]+)" /S$', entry["QuietUninstallString"])
    assert m, entry
    program = WINE.unix_path(m.group(1))
    d = WINE.directory()
    copy, batch = os.path.join(d, "uninstall-copy.exe"), os.path.join(d, "uninstall.bat")
    shutil.copyfile(program, copy)
    folder = m.group(1).rsplit("\\", 1)[0]
    with open(batch, "w", newline="\r\n", encoding=WINE.console_encoding()) as f:
        f.write(f'@"{hostlib.win_path(copy)}" /S _?={folder}\nexit /b %errorlevel%\n')
    return WINE.run(["cmd", "/c", hostlib.win_path(batch)]).returncode


class InstallTestCase(unittest.TestCase):
    maxDiff = 8000

    def setUp(self):
        WINE.reg_delete(PLAYER_KEY)
        WINE.reg_delete(UNINSTALL_KEY)

    def assertPlays(self, player, bits, settings=None):
        """The player plays the test stream through its installed plug-in, with the bits
        per sample the settings ask for, exactly as ossel-decode decodes it."""
        d = WINE.directory()
        log, wav = os.path.join(d, "log.txt"), os.path.join(d, "out.wav")
        r = WINE.run(player.host_args(log, "--out", hostlib.win_path(wav), "play",
                                      hostlib.win_path(ARGS.stream), settings=settings))
        events = host_events(log) if os.path.exists(log) else []
        text = "\n".join(e.line for e in events if e.name != "out_write")[-3000:]
        self.assertEqual(r.returncode, 0, f"{r.stderr}\n{text}")
        start = [e for e in events if e.name == "start_playback"]
        self.assertEqual([e.args[0] for e in start], ["0"], text)
        got, expected = hostlib.read_wav(wav), reference(bits)
        self.assertEqual((got.bits, got.channels, got.rate),
                         (expected.bits, expected.channels, expected.rate))
        self.assertEqual(hostlib.first_difference(got.data, expected.data,
                                                  expected.frame_bytes), None)

    def assertEntry(self, player, version):
        entry = WINE.reg_query(UNINSTALL_KEY)
        self.assertIsNotNone(entry, "no entry in the list of installed programs")
        uninstaller = player.win + "\\Plugins\\" + UNINSTALLER
        kb = os.path.getsize(player.dll) / 1024
        self.assertEqual(entry.get("DisplayName"), "Ossel AAC input plug-in")
        self.assertEqual(entry.get("DisplayVersion"), version)
        self.assertEqual(entry.get("Publisher"), "Ossel developers")
        self.assertEqual(entry.get("InstallLocation"), player.win)
        self.assertEqual(entry.get("UninstallString"), f'"{uninstaller}"')
        self.assertEqual(entry.get("QuietUninstallString"), f'"{uninstaller}" /S')
        self.assertTrue(kb <= entry.get("EstimatedSize", 0) <= kb + 4, entry)
        return entry

    def assertInstalled(self, player, dll, version):
        self.assertEqual(sha256(player.dll), sha256(dll), "the installed DLL")
        self.assertTrue(os.path.isfile(os.path.join(player.plugins, UNINSTALLER)))
        self.assertFalse(os.path.exists(player.dll + ".new"))
        return self.assertEntry(player, version)

    def assertUninstalled(self, player, before):
        """After the uninstall the folder is as before apart from the player's INI file,
        which keeps the player's own section and the plug-in's settings."""
        entry = WINE.reg_query(UNINSTALL_KEY)
        self.assertEqual(uninstall(entry), 0)
        self.assertIsNone(WINE.reg_query(UNINSTALL_KEY), "the entry is still there")
        after = snapshot(player.path)
        changed = {k for k in before.keys() | after.keys() if before.get(k) != after.get(k)}
        self.assertEqual(changed, {"player.ini"}, f"before {before}\nafter {after}")
        ini = read_ini(player.ini)
        self.assertEqual(ini.get("Player"), {"volume": "200", "skin": "base"})
        for key, value in USER_SETTINGS.items():
            self.assertEqual(ini.get(SETTINGS_SECTION, {}).get(key), value, ini)


# --- The cases -------------------------------------------------------------------------

class VersionResources(unittest.TestCase):
    def test_version_resources_carry_the_build_version(self):
        def quad(version):
            numbers = [int(n) for n in version.split(".")]
            return tuple(numbers + [0] * (4 - len(numbers)))

        cases = [
            (ARGS.plugin, ARGS.version, True),
            (ARGS.previous_plugin, ARGS.previous_version, True),
            (ARGS.installer, ARGS.version, False),
            (ARGS.previous_installer, ARGS.previous_version, False),
        ]
        for path, version, is_plugin in cases:
            with self.subTest(path=os.path.basename(path), version=version):
                info = versioninfo.read(path)
                self.assertIsNotNone(info, "no version resource")
                self.assertEqual(info.file_version, quad(version))
                self.assertEqual(info.product_version, quad(version))
                s = info.strings
                self.assertEqual((s.get("FileVersion"), s.get("ProductVersion")),
                                 (version, version))
                self.assertEqual(s.get("CompanyName"), "Ossel developers")
                self.assertRegex(s.get("LegalCopyright", ""),
                                 r"^Copyright \(C\) \d{4} Ossel developers$")
                if is_plugin:
                    self.assertEqual(s.get("OriginalFilename"), "in_ossel.dll")
                    self.assertEqual(s.get("FileDescription"),
                                     "Tellmar AAC Player + Ferrant v.3")
                    self.assertEqual(s.get("ProductName"), "Tellmar AAC Player")
                else:
                    self.assertEqual(s.get("ProductName"), "Ossel")
        # Two builds can be told apart by their properties.
        self.assertNotEqual(versioninfo.read(ARGS.plugin).strings["FileVersion"],
                            versioninfo.read(ARGS.previous_plugin).strings["FileVersion"])

    def test_decoder_reports_the_build_version(self):
        r = WINE.run([ARGS.decoder, "--version"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[0], f"ossel-decode {ARGS.version}")


class Install(InstallTestCase):
    def test_silent_install_plays_and_uninstall_restores_the_folder(self):
        # how the folder is named, whether it has a Plugins folder, the folder's name,
        # the locale (a Japanese system's ANSI code page is 932)
        cases = [
            ("registry", True, "Player One", {}),
            ("/D=", False, "Player Two", {}),
            ("registry", True, "プレーヤー 3", JAPANESE_LOCALE),
        ]
        for found_by, has_plugins, name, locale in cases:
            with self.subTest(found_by=found_by, plugins_folder=has_plugins, name=name):
                WINE.locale = {}
                self.setUp()
                WINE.locale = locale
                player = Player(name, plugins_folder=has_plugins)
                before = snapshot(player.path)
                decoy = None
                if found_by == "registry":
                    WINE.reg_set_default(PLAYER_KEY, player.win)
                    status = install(ARGS.installer)
                else:
                    # The registry names another player; /D= wins.
                    decoy = Player("Decoy")
                    WINE.reg_set_default(PLAYER_KEY, decoy.win)
                    decoy_before = snapshot(decoy.path)
                    status = install(ARGS.installer, player.win)
                self.assertEqual(status, INSTALLED)
                self.assertInstalled(player, ARGS.plugin, ARGS.version)
                if decoy is not None:
                    self.assertEqual(snapshot(decoy.path), decoy_before)
                # The user's settings, as the configuration dialog saves them.
                self.assertPlays(player, 24, settings=USER_SETTINGS)
                self.assertUninstalled(player, before)
        WINE.locale = {}

    def test_without_the_registry_value_the_program_files_folder(self):
        status = install(ARGS.installer)
        self.assertEqual(status, INSTALLED)
        entry = WINE.reg_query(UNINSTALL_KEY)
        self.assertIsNotNone(entry)
        location = entry["InstallLocation"]
        self.assertRegex(location, r"^C:\\Program Files( \(x86\))?\\Winamp$")
        folder = WINE.unix_path(location)
        self.assertEqual(sha256(os.path.join(folder, "Plugins", "in_ossel.dll")),
                         sha256(ARGS.plugin))
        # Setup made the folder and its Plugins folder: the uninstall removes both.
        self.assertEqual(uninstall(entry), 0)
        self.assertFalse(os.path.exists(folder), os.listdir(os.path.dirname(folder)))
        self.assertIsNone(WINE.reg_query(UNINSTALL_KEY))

    def test_upgrade_over_an_older_build_keeps_the_settings(self):
        player = Player("Upgraded", plugins_folder=False)
        before = snapshot(player.path)
        WINE.reg_set_default(PLAYER_KEY, player.win)
        self.assertEqual(install(ARGS.previous_installer), INSTALLED)
        self.assertInstalled(player, ARGS.previous_plugin, ARGS.previous_version)
        self.assertPlays(player, 24, settings=USER_SETTINGS)
        with open(player.ini, "rb") as f:
            ini = f.read()

        self.assertEqual(install(ARGS.installer), INSTALLED)
        self.assertInstalled(player, ARGS.plugin, ARGS.version)
        with open(player.ini, "rb") as f:
            self.assertEqual(f.read(), ini, "the upgrade changed the INI file")
        # The new plug-in reads the settings the user made with the old one.
        self.assertPlays(player, 24)
        # The first installation made the Plugins folder: the uninstall removes it.
        self.assertUninstalled(player, before)

    def test_install_while_the_player_holds_the_plugin_changes_nothing(self):
        player = Player("Running")
        WINE.reg_set_default(PLAYER_KEY, player.win)
        self.assertEqual(install(ARGS.previous_installer), INSTALLED)
        d = WINE.directory()
        log, release = os.path.join(d, "log.txt"), os.path.join(d, "release")
        with open(os.path.join(d, "stdout.txt"), "wb") as out, \
                open(os.path.join(d, "stderr.txt"), "wb") as err:
            holder = subprocess.Popen(
                [ARGS.wine, *player.host_args(log, "hold", hostlib.win_path(release))],
                env=WINE.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        try:
            deadline = time.monotonic() + RUN_TIMEOUT
            while not (os.path.exists(log) and any(
                    e.name == "holding" for e in host_events(log))):
                self.assertIsNone(holder.poll(), "the player ended before it held the DLL")
                self.assertLess(time.monotonic(), deadline, "the player never held the DLL")
                time.sleep(0.1)
            before, entry = snapshot(player.path), WINE.reg_query(UNINSTALL_KEY)

            self.assertEqual(install(ARGS.installer), REFUSED)
            self.assertEqual(snapshot(player.path), before)
            self.assertEqual(WINE.reg_query(UNINSTALL_KEY), entry)
            self.assertEqual(sha256(player.dll), sha256(ARGS.previous_plugin))
            # The uninstaller refuses too.
            self.assertEqual(uninstall(entry), REFUSED)
            self.assertEqual(snapshot(player.path), before)
            self.assertEqual(WINE.reg_query(UNINSTALL_KEY), entry)
        finally:
            with open(release, "wb"):
                pass
            holder.wait(timeout=RUN_TIMEOUT)
        self.assertEqual(holder.returncode, 0)
        self.assertEqual([e.name for e in host_events(log)][-3:],
                         ["released", "shut_down", "exit"])
        # Once the player has let go, the same installation goes through.
        self.assertEqual(install(ARGS.installer), INSTALLED)
        self.assertInstalled(player, ARGS.plugin, ARGS.version)


    def test_a_folder_setup_cannot_write_fails_and_changes_nothing(self):
        # what stands in the way: a path under the player's folder that is a file where
        # setup needs a folder, or a folder where it writes a file
        cases = [
            ("Plugins", "file"),
            ("Plugins/in_ossel.dll.new", "folder"),
            ("Plugins/in_ossel.dll", "folder"),
        ]
        for path, kind in cases:
            with self.subTest(path=path, kind=kind):
                self.setUp()
                player = Player("Blocked", plugins_folder=False)
                target = os.path.join(player.path, *path.split("/"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                if kind == "file":
                    with open(target, "wb") as f:
                        f.write(b"not a folder")
                else:
                    os.makedirs(target)
                before = snapshot(player.path)
                WINE.reg_set_default(PLAYER_KEY, player.win)
                self.assertEqual(install(ARGS.installer), REFUSED)
                self.assertEqual(snapshot(player.path), before)
                self.assertIsNone(WINE.reg_query(UNINSTALL_KEY))


class ReleaseArchive(InstallTestCase):
    def test_archive_holds_the_programs_the_readme_and_the_licences(self):
        out = os.path.join(ARGS.work, "unzipped")
        shutil.rmtree(out, ignore_errors=True)
        with zipfile.ZipFile(ARGS.release_zip) as z:
            self.assertIsNone(z.testzip())
            names = {n for n in z.namelist() if not n.endswith("/")}
            z.extractall(out)
        root = ARGS.release_name + "/"
        expected = {root + n for n in (
            "in_ossel.dll", "ossel-decode.exe", "README.txt",
            "licences/id3lib-COPYING.txt", "licences/id3lib-fixes.patch",
            "licences/zlib.txt", "licences/mingw-w64.txt",
            "relink/relink.sh", "relink/in_ossel.def", "relink/in_ossel.res",
            "relink/libossel_plugin_core.a", "relink/libossel_plugin_portable.a",
            "relink/libossel_decoder.a", "relink/libossel_frame_reader.a")}
        self.assertEqual(names, expected)
        top = os.path.join(out, ARGS.release_name)
        self.assertEqual(sha256(os.path.join(top, "in_ossel.dll")), sha256(ARGS.plugin))
        self.assertEqual(sha256(os.path.join(top, "ossel-decode.exe")), sha256(ARGS.decoder))
        for name in names:
            if name.endswith((".txt", ".patch", ".def")):
                with open(os.path.join(out, name), "rb") as f:
                    text = f.read()
                self.assertGreater(len(text), 100, name)
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), f"{name}: not CR LF")
        with open(os.path.join(top, "README.txt"), encoding="utf-8") as f:
            readme = f.read()
        self.assertIn(f"Ossel {ARGS.version}", readme)
        self.assertNotRegex(readme, r"@[A-Z_]+@")
        self.assertRegex(readme, r"Debian's source package id3lib3\.8\.3,\s+version 3\.8\.3-\d+")
        self.assertIn("[Tellmar AAC Player]", readme)
        with open(os.path.join(top, "licences", "id3lib-COPYING.txt"), "rb") as f:
            self.assertIn(b"GNU LIBRARY GENERAL PUBLIC LICENSE", f.read())

    def test_relink_kit_makes_a_plugin_that_plays(self):
        """The archive's object code, linked again with id3lib and zlib as the README
        says, gives a plug-in that plays: a user can relink against a changed id3lib."""
        out = os.path.join(ARGS.work, "relink")
        shutil.rmtree(out, ignore_errors=True)
        with zipfile.ZipFile(ARGS.release_zip) as z:
            z.extractall(out)
        kit = os.path.join(out, ARGS.release_name, "relink")
        env = dict(os.environ, CXX=ARGS.cxx)
        r = subprocess.run(["sh", os.path.join(kit, "relink.sh"), ARGS.id3lib, ARGS.zlib],
                           env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        relinked = os.path.join(kit, "in_ossel.dll")
        self.assertEqual(versioninfo.read(relinked).strings.get("FileVersion"), ARGS.version)
        player = Player("Relinked")
        shutil.copyfile(relinked, player.dll)
        self.assertPlays(player, 16)


def main():
    global hostlib, WINE
    argv = parse_args()
    sys.path.insert(0, ARGS.host_tests)
    import hostlib as imported
    hostlib = imported
    missing = [p for p in (ARGS.installer, ARGS.previous_installer, ARGS.release_zip)
               if not os.path.exists(p)]
    if missing:
        print(f"not built: {', '.join(missing)} (makensis and zip come from scripts/setup)",
              file=sys.stderr)
        return 1
    os.makedirs(ARGS.work, exist_ok=True)
    WINE = Wine(ARGS.work)
    WINE.start()
    try:
        program = unittest.main(argv=argv, verbosity=2, exit=False)
    finally:
        WINE.stop()
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
