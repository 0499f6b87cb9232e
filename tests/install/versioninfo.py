"""Reads the version resource (VERSIONINFO) of a Windows PE file: the fixed file and
product version numbers and the strings of its first string table."""

import struct
from dataclasses import dataclass, field

RT_VERSION = 16
FIXED_SIGNATURE = 0xFEEF04BD
# Index of the resource table among the optional header's data directories.
RESOURCE_DIRECTORY = 2


@dataclass
class VersionInfo:
    file_version: tuple
    product_version: tuple
    language: str = ""  # the string table's key, such as "041104b0"
    strings: dict = field(default_factory=dict)


def _u16(data, pos):
    return struct.unpack_from("<H", data, pos)[0]


def _u32(data, pos):
    return struct.unpack_from("<I", data, pos)[0]


def _sections(data):
    if data[:2] != b"MZ":
        raise ValueError("not an MZ executable")
    pe = _u32(data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    coff = pe + 4
    count, optional_size = _u16(data, coff + 2), _u16(data, coff + 16)
    optional = coff + 20
    magic = _u16(data, optional)
    directories = optional + {0x10B: 96, 0x20B: 112}[magic]
    rva, size = struct.unpack_from("<II", data, directories + 8 * RESOURCE_DIRECTORY)
    table = optional + optional_size
    sections = []
    for i in range(count):
        s = table + 40 * i
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from(
            "<IIII", data, s + 8)
        sections.append((virtual_address, max(virtual_size, raw_size), raw_pointer))
    return rva, size, sections


def _offset(sections, rva):
    for address, size, raw in sections:
        if address <= rva < address + size:
            return raw + rva - address
    raise ValueError(f"RVA {rva:#x} lies in no section")


def _first_entry(data, directory, want_id=None):
    """The offset field of the directory's entry with the ID (or its first entry)."""
    named, ids = _u16(data, directory + 12), _u16(data, directory + 14)
    for i in range(named + ids):
        name, target = struct.unpack_from("<II", data, directory + 16 + 8 * i)
        if want_id is None or (not name & 0x80000000 and name == want_id):
            return target
    return None


def _version_resource(data):
    rva, size, sections = _sections(data)
    if size == 0:
        return None
    base = _offset(sections, rva)
    target = _first_entry(data, base, RT_VERSION)
    for _ in range(2):  # name, then language
        if target is None or not target & 0x80000000:
            return None
        target = _first_entry(data, base + (target & 0x7FFFFFFF))
    if target is None or target & 0x80000000:
        return None
    data_rva, data_size = struct.unpack_from("<II", data, base + target)
    start = _offset(sections, data_rva)
    return data[start:start + data_size]


def _align(pos):
    return (pos + 3) & ~3


def _block(res, pos):
    """One block (wLength, wValueLength, wType, szKey, value, children) at pos."""
    length, value_length, kind = struct.unpack_from("<HHH", res, pos)
    end = pos + length
    k = pos + 6
    while res[k:k + 2] != b"\0\0":
        k += 2
    key = res[pos + 6:k].decode("utf-16-le")
    p = _align(k + 2)
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = res[p:p + value_bytes]
    p = _align(p + value_bytes)
    children = []
    while p + 6 <= end:
        child = _block(res, p)
        children.append(child)
        p = _align(child[3])
    return key, value, children, end


def read(path):
    """The version resource of the file at path, or None when it has none."""
    with open(path, "rb") as f:
        data = f.read()
    res = _version_resource(data)
    if res is None:
        return None
    key, fixed, children, _ = _block(res, 0)
    if key != "VS_VERSION_INFO" or len(fixed) < 52 or _u32(fixed, 0) != FIXED_SIGNATURE:
        raise ValueError(f"{path}: malformed VS_VERSION_INFO")
    ms, ls, pms, pls = struct.unpack_from("<IIII", fixed, 8)
    info = VersionInfo((ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF),
                       (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF))
    for child_key, _, tables, _ in children:
        if child_key != "StringFileInfo" or not tables:
            continue
        info.language = tables[0][0]
        for name, value, _, _ in tables[0][2]:
            info.strings[name] = value.decode("utf-16-le").rstrip("\0")
    return info
