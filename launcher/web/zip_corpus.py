#!/usr/bin/env python3
"""Writes the zip archives of the unpacking tests into <folder>.

  zip_corpus.py <folder> <token>

<folder>/hostile/<case>.zip  archives every unpack must refuse (names that
                             would land outside the target carry <token>)
<folder>/empty.zip           an archive without entries
<folder>/good.zip            a tree packed by the `zip` command, with the
                             tree itself in <folder>/tree

Python's zipfile writes most archives; the rest are made by editing bytes.
"""
import os
import stat
import struct
import subprocess
import sys
import tarfile
import zipfile
import zlib

folder, token = sys.argv[1], sys.argv[2]
hostile = os.path.join(folder, "hostile")
os.makedirs(hostile, exist_ok=True)


def write(name, entries):
    """entries: (name, data) or (ZipInfo, data)."""
    path = os.path.join(hostile, name + ".zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry, data in entries:
            archive.writestr(entry, data)
    return path


def unix(name, mode, data=b""):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = mode << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info, data


def replace_all(path, old, new):
    data = open(path, "rb").read()
    assert data.count(old) >= 2, (path, old)
    open(path, "wb").write(data.replace(old, new))


def central_headers(data):
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        yield at
        at = data.find(b"PK\x01\x02", at + 4)


def edit_headers(path, local_offset, central_offset, value):
    """Sets a 2-byte field of the first local header and of every central header."""
    data = bytearray(open(path, "rb").read())
    struct.pack_into("<H", data, local_offset, value)
    for at in list(central_headers(bytes(data))):
        struct.pack_into("<H", data, at + central_offset, value)
    open(path, "wb").write(bytes(data))


write("dotdot", [("../x-" + token, b"x")])
write("nested_dotdot", [("a/../../x-" + token, b"x")])
write("backslash_dotdot", [("..\\..\\x-" + token, b"x")])
write("absolute", [("/etc/qvzip-" + token, b"x")])
write("drive", [("C:\\x-" + token, b"x")])
write("link_then_file", [unix("link", stat.S_IFLNK | 0o777, b"/tmp"), ("link/x-" + token, b"x")])
write("link_up", [unix("up", stat.S_IFLNK | 0o777, b".."), ("up/x-" + token, b"x")])
write("device", [unix("dev", stat.S_IFCHR | 0o644)])
write("block_device", [unix("blk", stat.S_IFBLK | 0o644)])
write("fifo", [unix("fifo", stat.S_IFIFO | 0o644)])
write("socket", [unix("sock", stat.S_IFSOCK | 0o644)])
write("setuid", [unix("tool", stat.S_IFREG | 0o4755, b"#!/bin/sh\n")])
write("setgid_folder", [unix("shared/", stat.S_IFDIR | 0o2775)])
write("case", [("A", b"1"), ("a", b"2")])
write("file_then_folder", [("a", b"1"), ("a/b", b"2")])
write("folder_then_file", [("a/b", b"1"), ("a", b"2")])
write("duplicate", [("f", b"1"), ("f", b"2")])
write("line_feed", [("a\nb", b"x")])
write("escape", [("a\x1b[2Jb", b"x")])
write("deep", [("d/" * 80 + "f", b"x")])
write("long_name", [("n" * 300, b"x")])
write("only_dots", [("./", b"")])

path = write("non_utf8", [("nonutf8_XX", b"x")])
replace_all(path, b"nonutf8_XX", b"nonutf8_\xff\xfe")

# Traditional encryption, by the `zip` command, and the encryption flag set
# on an ordinary entry.
secret = os.path.join(folder, "secret.txt")
open(secret, "wb").write(b"secret content\n" * 10)
subprocess.run(["zip", "-q", "-j", "-P", "pass", os.path.join(hostile, "encrypted.zip"), secret], check=True)
path = write("encrypted_flag", [("f", b"plain content " * 10)])
edit_headers(path, 6, 8, 1)

path = write("bad_crc", [("f", b"checked content " * 64)])
crc = struct.pack("<I", zlib.crc32(b"checked content " * 64))
replace_all(path, crc, struct.pack("<I", zlib.crc32(b"checked content " * 64) ^ 0x5A5A5A5A))

path = write("unknown_method", [("f", b"content " * 64)])
edit_headers(path, 8, 10, 77)

# An entry whose body holds more than its header declares.
path = os.path.join(hostile, "longer_than_declared.zip")
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
    archive.writestr("f", b"0123456789" * 10)
data = bytearray(open(path, "rb").read())
struct.pack_into("<I", data, 22, 10)  # local header: uncompressed size
for at in list(central_headers(bytes(data))):
    struct.pack_into("<I", data, at + 24, 10)
open(path, "wb").write(bytes(data))

with tarfile.open(os.path.join(hostile, "hard_link.tar"), "w") as archive:
    info = tarfile.TarInfo("f")
    info.size = 1
    import io
    archive.addfile(info, io.BytesIO(b"x"))
    link = tarfile.TarInfo("hard")
    link.type = tarfile.LNKTYPE
    link.linkname = "f"
    archive.addfile(link)
open(os.path.join(hostile, "not_an_archive.zip"), "wb").write(b"this is not a zip archive\n" * 4)

# 10 GiB of zeros in one deflated entry of about 10 MB: one deflate block
# sequence for 64 MiB of zeros, ended by a full flush so that it stands
# alone, repeated; the sizes travel in zip64 fields.
size = 10 << 30
chunk = 64 << 20
compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
block = compressor.compress(b"\0" * chunk) + compressor.flush(zlib.Z_FULL_FLUSH)
repeats = size // chunk
stream_size = len(block) * repeats + 2
name = b"zeros"
with open(os.path.join(hostile, "bomb.zip"), "wb") as out:
    extra = struct.pack("<HHQQ", 1, 16, size, stream_size)
    out.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 8, 0, 0x21, 0, 0xFFFFFFFF, 0xFFFFFFFF, len(name),
                          len(extra)) + name + extra)
    for _ in range(repeats):
        out.write(block)
    out.write(b"\x03\x00")  # the final, empty block
    directory = out.tell()
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 8, 0, 0x21, 0, 0xFFFFFFFF, 0xFFFFFFFF,
                          len(name), len(extra), 0, 0, 0, 0, 0) + name + extra
    out.write(central)
    out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), directory, 0))

# More entries than an unpack takes (2 000 000): one entry, whose zip64 end
# of central directory declares 2 000 001.
many = os.path.join(hostile, "many.zip")
with zipfile.ZipFile(many, "w", zipfile.ZIP_STORED) as archive:
    archive.writestr("e000000", b"")
data = open(many, "rb").read()
directory_size, directory = struct.unpack("<II", data[-10:-2])
record = len(data) - 22
open(many, "wb").write(
    data[:record] + struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 2000001, 2000001, directory_size, directory) +
    struct.pack("<IIQI", 0x07064B50, 0, record, 1) +
    struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0))

with zipfile.ZipFile(os.path.join(folder, "empty.zip"), "w"):
    pass

# The good tree, packed by `zip` from inside it.
tree = os.path.join(folder, "tree")
for sub in ("bin", "docs/deep/er", "empty", "caf\u00e9"):
    os.makedirs(os.path.join(tree, sub), exist_ok=True)
open(os.path.join(tree, "bin", "setup"), "wb").write(b"#!/bin/sh\necho setup\n")
os.chmod(os.path.join(tree, "bin", "setup"), 0o755)
open(os.path.join(tree, "docs", "readme.txt"), "wb").write(b"read me\n" * 1000)
open(os.path.join(tree, "docs", "deep", "er", "random.bin"), "wb").write(os.urandom(300000))
open(os.path.join(tree, "caf\u00e9", "men\u00fc.txt"), "wb").write("caf\u00e9\n".encode())
open(os.path.join(tree, "zero.bin"), "wb").write(b"")
subprocess.run(["zip", "-q", "-r", os.path.join(folder, "good.zip"), "."], cwd=tree, check=True)
