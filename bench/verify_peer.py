#!/usr/bin/python3
"""The Python peer of `velmora verify`'s photo check, a floor for bench/scale.

Reads every saved photo row of an account's archive in table order, hashes the file with hashlib
and fully decodes it with Pillow, on one thread, and prints one JSON line with what it found.
Run it with Debian's interpreter, which has Pillow (python3-pil; `scripts/setup --bench`):

    /usr/bin/python3 bench/verify_peer.py DATA_ROOT/10001
"""
import hashlib
import io
import json
import os
import sqlite3
import sys

from PIL import Image


def main():
    account = sys.argv[1]
    db = sqlite3.connect(f"file:{os.path.join(account, 'archive.sqlite3')}?mode=ro", uri=True)
    checked = damaged = 0
    for local_path, digest in db.execute(
            "SELECT local_path, sha256 FROM media WHERE state = 'saved' ORDER BY rowid"):
        checked += 1
        try:
            with open(os.path.join(account, local_path), "rb") as f:
                data = f.read()
            if hashlib.sha256(data).hexdigest() != digest:
                damaged += 1
                continue
            with Image.open(io.BytesIO(data)) as image:
                image.load()
        except Exception:  # any failure is a damaged photo, as verify counts it
            damaged += 1
    print(json.dumps({"checked": checked, "damaged": damaged}))


if __name__ == "__main__":
    main()
