#!/usr/bin/env python3
"""Reads the resources back from the built installer with icoutils' wrestool
and checks the icon groups, the version block and the absence of a manifest.

    check_resources.py WRESTOOL INSTALLER.exe ICON_DIR PRODUCT_VERSION

ICON_DIR holds the committed korvalendo-<size>.png images the icons must be.
"""

import re
import struct
import subprocess
import sys
import unittest
from pathlib import Path

WRESTOOL, INSTALLER, ICON_DIR, PRODUCT_VERSION = sys.argv[1:5]

SIZES = (16, 20, 24, 32, 40, 48, 64, 96, 128, 256)
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
EN_US = 1033
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def listing():
    """{(type, name): [language, ...]} of every resource in the installer."""
    out = subprocess.run([WRESTOOL, "-l", INSTALLER], check=True,
                         capture_output=True, text=True).stdout
    resources = {}
    for line in out.splitlines():
        m = re.match(r"--type=(\S+) --name=(\S+) --language=(\d+) ", line)
        if not m:
            raise AssertionError(f"unreadable wrestool line: {line!r}")
        kind, name = m.group(1), m.group(2)
        kind = int(kind) if kind.isdigit() else kind
        name = int(name) if name.isdigit() else name
        resources.setdefault((kind, name), []).append(int(m.group(3)))
    return resources


def raw(kind, name, language):
    return subprocess.run(
        [WRESTOOL, "-x", "--raw", f"--type={kind}", f"--name={name}",
         f"--language={language}", INSTALLER],
        check=True, capture_output=True).stdout


def png_header(data):
    """(width, height, bit depth, colour type) from a PNG's IHDR."""
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        raise AssertionError("not a PNG image")
    return struct.unpack(">IIBB", data[16:26])


def align4(n):
    return (n + 3) & ~3


def version_node(data, offset):
    """One node of a version block: (key, type, value bytes, children), end."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    pos = offset + 6
    key_end = pos
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[pos:key_end].decode("utf-16-le")
    pos = align4(key_end + 2)
    size = value_length * 2 if kind == 1 else value_length
    value = data[pos:pos + size]
    pos = align4(pos + size)
    children = []
    while pos < end:
        child, child_end = version_node(data, pos)
        children.append(child)
        pos = align4(child_end)
    return (key, kind, value, children), end


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.resources = listing()

    def test_two_identical_icon_groups_of_ten_png_images(self):
        groups = {name: langs for (kind, name), langs in self.resources.items()
                  if kind == RT_GROUP_ICON}
        self.assertEqual(groups, {1: [EN_US], 32512: [EN_US]})
        icons = {name: langs for (kind, name), langs in self.resources.items()
                 if kind == RT_ICON}
        images = {}
        used = set()
        for group in (1, 32512):
            data = raw(RT_GROUP_ICON, group, EN_US)
            reserved, kind, count = struct.unpack_from("<HHH", data, 0)
            self.assertEqual((reserved, kind, count), (0, 1, len(SIZES)), f"group {group}")
            self.assertEqual(len(data), 6 + 14 * count, f"group {group}")
            images[group] = {}
            for k in range(count):
                width, height, colours, res, planes, bits, size, icon_id = struct.unpack_from(
                    "<BBBBHHIH", data, 6 + 14 * k)
                side = width or 256
                where = f"group {group}, entry {k} ({side} px)"
                self.assertEqual((width, height, colours, res, planes, bits),
                                 (width, width, 0, 0, 1, 32), where)
                self.assertNotIn(side, images[group], f"{where}: a second image of that size")
                self.assertEqual(icons.get(icon_id), [EN_US], f"{where}: icon {icon_id}")
                used.add(icon_id)
                image = raw(RT_ICON, icon_id, EN_US)
                self.assertEqual(len(image), size, where)
                self.assertEqual(png_header(image), (side, side, 8, 6), f"{where}: 8-bit RGBA PNG")
                committed = (Path(ICON_DIR) / f"korvalendo-{side}.png").read_bytes()
                self.assertEqual(image, committed, f"{where}: not korvalendo-{side}.png")
                images[group][side] = image
            self.assertEqual(sorted(images[group]), list(SIZES), f"group {group}")
        self.assertEqual(images[1], images[32512])
        self.assertEqual(set(icons), used, "icon images outside both groups")

    def test_version_block(self):
        versions = {name: langs for (kind, name), langs in self.resources.items()
                    if kind == RT_VERSION}
        self.assertEqual(versions, {1: [EN_US]})
        data = raw(RT_VERSION, 1, EN_US)
        (key, _, fixed, children), end = version_node(data, 0)
        self.assertEqual(key, "VS_VERSION_INFO")
        self.assertEqual(end, len(data))

        fields = struct.unpack("<13I", fixed)
        self.assertEqual(fields[0], 0xFEEF04BD, "VS_FIXEDFILEINFO signature")
        major, minor, patch = (int(p) for p in PRODUCT_VERSION.split("."))
        ms, ls = major << 16 | minor, patch << 16 | 0
        self.assertEqual(fields[2:4], (ms, ls), "file version")
        self.assertEqual(fields[4:6], (ms, ls), "product version")
        self.assertEqual(fields[7], 0, "file flags")

        blocks = {child[0]: child for child in children}
        self.assertEqual(sorted(blocks), ["StringFileInfo", "VarFileInfo"])
        tables = blocks["StringFileInfo"][3]
        self.assertEqual([t[0] for t in tables], ["00000000"])
        strings = {}
        for name, kind, value, _ in tables[0][3]:
            self.assertEqual(kind, 1, name)
            self.assertNotIn(name, strings)
            strings[name] = value.decode("utf-16-le").rstrip("\0")
        file_name = f"KorvaLendo-Setup-{PRODUCT_VERSION}.exe"
        self.assertEqual(strings, {
            "CompanyName": "Dovremark",
            "FileDescription": "KorvaLendo Setup",
            "FileVersion": f"{PRODUCT_VERSION}.0",
            "InternalName": file_name,
            "OriginalFilename": file_name,
            "ProductName": "KorvaLendo Setup",
            "ProductVersion": PRODUCT_VERSION,
        })
        variables = blocks["VarFileInfo"][3]
        self.assertEqual([(v[0], v[2]) for v in variables],
                         [("Translation", struct.pack("<HH", 0, 0))])

    def test_no_manifest(self):
        manifests = [key for key in self.resources if key[0] in (RT_MANIFEST, "manifest")]
        self.assertEqual(manifests, [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
