"""Reads a logs archive the way support would, as a peer of the tray's writer.

Usage: logs_archive_check.py ARCHIVE

Prints one line per entry, read from the raw ustar headers of the gzip stream
and checked against Python's tarfile:
    prefix|name|size|mode|uid/gid|uname/gname|mtime|checksum|data
where checksum is "ok" when the stored checksum is the sum of the header with
eight spaces in its field, and data is the file's bytes (escaped) up to 64
bytes, else their count. A last line tells the archive's length and whether it
ends with two zero blocks. Any disagreement with tarfile exits with 1.
"""
import gzip
import sys
import tarfile


def main():
    path = sys.argv[1]
    data = gzip.open(path).read()
    members = tarfile.open(path, mode="r:gz").getmembers()
    offset = 0
    index = 0
    while offset + 512 <= len(data):
        header = data[offset:offset + 512]
        if header == bytes(512):
            break
        name = header[0:100].split(b"\0")[0].decode()
        prefix = header[345:500].split(b"\0")[0].decode()
        size = int(header[124:135], 8)
        mode = header[100:108].decode("latin-1").rstrip("\0")
        uid = int(header[108:115], 8)
        gid = int(header[116:123], 8)
        uname = header[265:297].split(b"\0")[0].decode()
        gname = header[297:329].split(b"\0")[0].decode()
        mtime = int(header[136:147], 8)
        stored = header[148:156]
        computed = sum(header[:148]) + 8 * 32 + sum(header[156:])
        checksum = "ok" if stored == b"%06o\0 " % computed else "bad"
        body = data[offset + 512:offset + 512 + size]
        shown = repr(body)[2:-1] if size <= 64 else str(len(body))
        member = members[index]
        whole = prefix + "/" + name if prefix else name
        if (member.name != whole or member.size != size or member.mode != 0o644 or member.uid != 0
                or member.gid != 0 or member.uname != "root" or member.mtime != 0 or not member.isreg()):
            print("tarfile disagrees on", whole, file=sys.stderr)
            return 1
        print(f"{prefix}|{name}|{size}|{mode}|{uid}/{gid}|{uname}/{gname}|{mtime}|{checksum}|{shown}")
        offset += 512 + (size + 511) // 512 * 512
        index += 1
    if index != len(members):
        print("tarfile found", len(members), "entries", file=sys.stderr)
        return 1
    tail = data[offset:]
    print(f"length={len(data)} end={'zero' if tail == bytes(1024) else 'other'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
