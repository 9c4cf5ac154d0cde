"""The installed tree: `cmake --install` into a temporary DESTDIR, then the program run from there.

Usage: install_test.py BUILD_DIR SOURCE_DIR VERSION APP_ID CMAKE

The tree holds the program, the window module, the front end, the launcher entry, the icon, the
metadata and the manual page, and nothing of the tests or the stand-in service. The installed
program reports the project's version, finds its window module and serves its installed front end;
the desktop entry and the metadata pass their validators, and the manual page renders without a
warning and describes every subcommand, option and environment variable that the program has.
"""

import gzip
import json
import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.request

BUILD, SOURCE, VERSION, APP_ID, CMAKE = sys.argv[1:6]
# Where `cmake --install` puts files: the build's configured prefix, below DESTDIR.
PREFIX_PATTERN = re.compile(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", re.M)

# Every file that the tree must hold, relative to the prefix; a window module only in window builds.
EXPECTED = [
    "bin/velmora",
    "share/velmora/ui/index.html",
    "share/velmora/ui/app.js",
    "share/velmora/ui/app.css",
    f"share/applications/{APP_ID}.desktop",
    f"share/metainfo/{APP_ID}.metainfo.xml",
    f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
    *[f"share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in (16, 24, 32, 48, 64, 128, 256)],
    "share/man/man1/velmora.1.gz",
    "share/doc/velmora/copyright",
    "share/doc/velmora/changelog.gz",
]
MODULE = "lib/velmora/libvelmora-window.so"
# The folders that installed files may lie in, and nowhere else.
ALLOWED = ("bin/velmora", "lib/velmora/", "share/velmora/ui/", "share/applications/",
           "share/icons/hicolor/", "share/metainfo/", "share/man/man1/", "share/doc/velmora/")


def prefix_of(build):
    cache = pathlib.Path(build, "CMakeCache.txt").read_text(encoding="utf-8")
    return PREFIX_PATTERN.search(cache).group(1)


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kwargs)


def png_size(path):
    data = path.read_bytes()[:24]
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", data[16:24])


class Serving:
    """The installed program while it serves (or falls back to serving); SIGTERM ends it on exit."""

    def __init__(self, args, env):
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, text=True, env=env)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise


def get(url):
    # Straight to the loopback server, whatever proxy the environment names.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url, timeout=30) as answer:
        return answer.status, answer.read()


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix="velmora-install-"))
        destdir = cls.scratch / "dest"
        done = run([CMAKE, "--install", BUILD], env={**os.environ, "DESTDIR": str(destdir)})
        if done.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + done.stdout + done.stderr)
        cls.root = pathlib.Path(str(destdir) + prefix_of(BUILD))
        cls.program = cls.root / "bin" / "velmora"
        cls.env = {**os.environ, "VELMORA_DATA_DIR": str(cls.scratch / "data")}
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            cls.env.pop(name, None)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def installed(self):
        return sorted(str(p.relative_to(self.root)) for p in self.root.rglob("*") if not p.is_dir())

    def velmora(self, *args, env=None):
        return run([str(self.program), *args], env=env or self.env)

    def test_tree_holds_the_application_and_nothing_else(self):
        files = self.installed()
        for path in EXPECTED:
            self.assertIn(path, files)
        for path in files:
            self.assertTrue(path.startswith(ALLOWED), path)
            self.assertNotRegex(path.lower(), r"fake|test|local-config", path)
        for path in files:
            if path.endswith(".png"):
                size = int(pathlib.PurePath(path).parts[3].split("x")[0])
                self.assertEqual(png_size(self.root / path), (size, size), path)
        # No run path into the build tree: the installed program uses the system's libraries.
        dynamic = run(["readelf", "-d", str(self.program)]).stdout
        self.assertNotIn(BUILD, dynamic)

    def test_program_carries_no_stand_in_service(self):
        # The build tree's program links the demo's fake service, and its symbols show it; the
        # installed one has neither, and its demo says so.
        built = pathlib.Path(BUILD, "velmora").read_bytes()
        installed = self.program.read_bytes()
        if b"fake_qzone" in built:
            self.assertNotIn(b"fake_qzone", installed)
        demo = self.velmora("demo")
        self.assertEqual(demo.returncode, 1, demo.stdout + demo.stderr)
        answer = json.loads(demo.stdout)
        self.assertEqual(answer["error"], "ValueError")
        self.assertIn("scripts/run demo", answer["message"])

    def test_version_is_the_projects(self):
        done = self.velmora("--version")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), f"velmora {VERSION}")

    def test_serve_shows_the_installed_front_end(self):
        # A mark in the installed copy only: what is served must come from the installed tree.
        ui = self.root / "share/velmora/ui"
        script = ui / "app.js"
        script.write_bytes(script.read_bytes() + b"\n/* the installed copy */\n")
        data = self.scratch / "serve-data"
        with Serving([str(self.program), "serve", "--data-dir", str(data)], self.env) as server:
            line = server.process.stdout.readline()
            url = json.loads(line)["url"]
            status, page = get(url)
            self.assertEqual(status, 200)
            self.assertEqual(page, (ui / "index.html").read_bytes())
            status, served = get(url.rstrip("/") + "/assets/app.js")
            self.assertEqual(status, 200)
            self.assertEqual(served, script.read_bytes())

    def test_window_module_is_found_where_it_is_installed(self):
        if not (self.root / MODULE).exists():
            self.skipTest("a build without the window")
        # A display that cannot be opened: the program loads its module first, and only then
        # finds no display and serves instead. A module it could not find would be named.
        env = {**self.env, "DISPLAY": ":65000", "VELMORA_DATA_DIR": str(self.scratch / "window")}
        with Serving([str(self.program)], env) as program:
            err = program.process.stderr.readline()
            self.assertTrue(err.startswith("无法打开图形显示"), err)

    def test_desktop_entry_and_metadata_pass_their_validators(self):
        entry = self.root / f"share/applications/{APP_ID}.desktop"
        metainfo = self.root / f"share/metainfo/{APP_ID}.metainfo.xml"
        for command in (["desktop-file-validate", str(entry)],
                        ["appstreamcli", "validate", "--no-net", "--no-color", str(metainfo)]):
            with self.subTest(command=command[0]):
                done = run(command)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                if command[0] == "desktop-file-validate":
                    self.assertEqual(done.stdout + done.stderr, "")
        keys = dict(line.split("=", 1) for line in entry.read_text(encoding="utf-8").splitlines()
                    if "=" in line)
        for key, value in (("Exec", "velmora"), ("Icon", APP_ID), ("StartupWMClass", APP_ID)):
            with self.subTest(key=key):
                self.assertEqual(keys.get(key), value)
        self.assertIn("Name[zh_CN]", keys)
        self.assertIn("Comment[zh_CN]", keys)
        text = metainfo.read_text(encoding="utf-8")
        self.assertIn(f'<release version="{VERSION}"', text)
        self.assertIn(f"<launchable type=\"desktop-id\">{APP_ID}.desktop</launchable>", text)

    def test_manual_page_renders_without_warnings(self):
        page = self.root / "share/man/man1/velmora.1.gz"
        env = {**os.environ, "LC_ALL": "C.UTF-8", "MANWIDTH": "80"}
        done = run(["man", "--warnings", "-E", "UTF-8", "-l", str(page)], env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertIn(f"Velmora {VERSION}", done.stdout)

    def test_manual_page_describes_every_command_option_and_variable(self):
        source = gzip.decompress((self.root / "share/man/man1/velmora.1.gz").read_bytes())
        sections = manual_sections(source.decode("utf-8").replace("\\-", "-"))
        for option in options(self.velmora("--help").stdout):
            self.assertIn(option, sections["OPTIONS"])
        for command in subcommands(self.velmora("--help").stdout):
            body = sections.get(f"velmora {command}", "")
            with self.subTest(command=command):
                self.assertTrue(body, f"no section for velmora {command}")
                for option in options(self.velmora(command, "--help").stdout):
                    self.assertIn(option, body)
        entries = inspect_entries(sections.get("velmora inspect", ""))
        for what in subcommands(self.velmora("inspect", "--help").stdout):
            with self.subTest(inspect=what):
                self.assertIn(what, sorted(entries))
                for option in options(self.velmora("inspect", what, "--help").stdout):
                    self.assertIn(option, entries[what])
        for name in environment_variables():
            with self.subTest(variable=name):
                self.assertIn(name, sections["ENVIRONMENT"])


# ---- What the program's help and its sources name, and where the manual page says it. ----

def help_block(text, title):
    """The lines of one block of CLI11's help ("Options:", "Subcommands:", "Positionals:")."""
    lines, inside = [], False
    for line in text.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            inside = line == title + ":"
        elif inside and line.strip():
            lines.append(line)
    return lines


def subcommands(help_text):
    return [line.split()[0] for line in help_block(help_text, "Subcommands") if line.startswith("  ")
            and not line.startswith("   ")]


def options(help_text):
    """The long options (--help aside) and the positionals of one help text."""
    found = []
    for line in help_block(help_text, "Options"):
        if line.startswith("  -"):
            found += [name for name in line.split()[0].split(",")
                      if name.startswith("--") and name != "--help"]
    found += [line.split()[0] for line in help_block(help_text, "Positionals")
              if line.startswith("  ") and not line.startswith("   ")]
    return found


def manual_sections(source):
    """Each .SH and .SS heading of the page, with the text up to the next heading."""
    sections, heading = {}, None
    for line in source.splitlines():
        if line.startswith((".SH ", ".SS ")):
            heading = line[4:].strip().strip('"')
            sections[heading] = ""
        elif heading is not None:
            sections[heading] += line + "\n"
    return sections


def inspect_entries(section):
    """The entries of the inspect section: the name that a .TP item opens with, and its text."""
    entries = {}
    for item in section.split(".TP\n")[1:]:
        first = item.split("\n", 1)[0]
        words = first.split(None, 1)[1].replace('"', " ").split() if " " in first else []
        if words:
            entries[words[0]] = item
    return entries


def environment_variables():
    """The variables that the program's own code reads (HOME aside, which every program reads)."""
    names = set()
    for folder in ("app", "collect", "export", "read", "archive", "records", "media", "protocol",
                   "core"):
        for path in pathlib.Path(SOURCE, folder).glob("*.cpp"):
            names.update(re.findall(r'getenv\("([A-Z_]+)"\)', path.read_text(encoding="utf-8")))
    return sorted(names - {"HOME"})


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
