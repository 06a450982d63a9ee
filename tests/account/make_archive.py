#!/usr/bin/env python3
"""Writes a .tar.gz from a JSON list of entries, for the updater's archive tests.

Each entry: {"name", "type": file|dir|symlink|hardlink|chr|blk|fifo, "data", "target", "mode",
"size"}. "size" on a file writes a header that states that size with no data after it (a member
too large to hold); {"type": "many", "count": N} adds N empty files under many/.
usage: make_archive.py OUT.tar.gz < entries.json
       make_archive.py --many < {"OUT.tar.gz": entries, ...}   (one start for many archives)
"""
import io
import json
import sys
import tarfile

TYPES = {
    "file": tarfile.REGTYPE,
    "dir": tarfile.DIRTYPE,
    "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE,
    "chr": tarfile.CHRTYPE,
    "blk": tarfile.BLKTYPE,
    "fifo": tarfile.FIFOTYPE,
}


def main():
    spec = json.load(sys.stdin)
    jobs = spec.items() if sys.argv[1] == "--many" else [(sys.argv[1], spec)]
    for out, entries in jobs:
        write(out, entries)


def write(out, entries):
    with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as tar:
        for e in entries:
            if e["type"] == "many":
                for i in range(e["count"]):
                    info = tarfile.TarInfo(f"many/{i}")
                    tar.addfile(info, io.BytesIO(b""))
                continue
            info = tarfile.TarInfo(e["name"])
            info.type = TYPES[e["type"]]
            info.mode = int(e.get("mode", "0755" if e["type"] in ("dir",) else "0644"), 8)
            if "target" in e:
                info.linkname = e["target"]
            if e["type"] == "file" and "size" in e:
                # The header alone: the stated size with no bytes behind it.
                info.size = e["size"]
                tar.fileobj.write(info.tobuf(tar.format, tar.encoding, tar.errors))
                continue
            data = e.get("data", "").encode()
            info.size = len(data) if e["type"] == "file" else 0
            tar.addfile(info, io.BytesIO(data) if e["type"] == "file" else None)


main()
