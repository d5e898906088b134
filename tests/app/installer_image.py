#!/usr/bin/env python3
"""The installer's image, read back from the built file:

    installer_image.py <installer.exe> <embedded archive>

- the embedded archive lies whole in one section whose data starts on a page
  boundary in the file, so that the archive can be mapped where it lies;
- the stub (the installer without the archive) stays under 1 MiB.
"""
import struct
import sys

PAGE = 4096
STUB_LIMIT = 1 << 20


def main():
    installer = open(sys.argv[1], "rb").read()
    archive = open(sys.argv[2], "rb").read()
    failures = []

    at = installer.find(archive)
    if at < 0:
        raise SystemExit("the embedded archive is not in the installer")
    pe = struct.unpack_from("<I", installer, 0x3C)[0]
    if installer[pe:pe + 4] != b"PE\0\0":
        raise SystemExit("no PE header")
    sections, optional_size = struct.unpack_from("<H12xH", installer, pe + 6)
    table = pe + 24 + optional_size
    holder = None
    for i in range(sections):
        name, _, rva, raw_size, raw_at = struct.unpack_from("<8sIIII", installer, table + 40 * i)
        if raw_at <= at and at + len(archive) <= raw_at + raw_size:
            holder = (name.rstrip(b"\0").decode(), rva, raw_at)
    if holder is None:
        failures.append("no section holds the whole archive")
    else:
        name, rva, raw_at = holder
        if raw_at % PAGE != 0:
            failures.append(f"section {name} starts at file offset {raw_at:#x}, not on a page boundary")

    stub = len(installer) - len(archive)
    if stub >= STUB_LIMIT:
        failures.append(f"the stub has {stub} bytes, not under {STUB_LIMIT}")
    for f in failures:
        print(f)
    if failures:
        raise SystemExit(1)
    print(f"archive in section {holder[0]} at file offset {at:#x}; stub {stub} bytes")


if __name__ == "__main__":
    main()
