"""An independent reading of an archive's times with Python's sqlite3 and zoneinfo.

Two uses:
  timeline_oracle.py --expect DB   prints what the timeline and the statistics must show for the
                                   archive file DB (display times, bases, years, counters);
  timeline_oracle.py VELMORA       builds a small archive with dates around the Asia/Shanghai
                                   daylight saving years 1986-91, runs `velmora inspect timeline`
                                   and `velmora inspect stats` on it and compares.
"""

import json
import os
import sqlite3
import subprocess
import sys
import tempfile
from datetime import datetime
from urllib.parse import urlsplit
from zoneinfo import ZoneInfo

SHANGHAI = ZoneInfo("Asia/Shanghai")
PHOTO_DOMAINS = ("qpic.cn", "photo.store.qq.com")
INTERACTION_SOURCES = ("history", "mobile", "deep-history", "related-history")


def timestamp(value):
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        try:
            whole = int(value)
        except (OverflowError, ValueError):
            return None
        return whole if whole > 0 else None
    if not isinstance(value, str) or not value:
        return None
    if all("0" <= c <= "9" for c in value):
        whole = int(value)
        return whole if whole > 0 else None
    try:
        return int(datetime.fromisoformat(value).timestamp())
    except (ValueError, OverflowError, OSError):
        return None


def shown(seconds):
    try:
        return datetime.fromtimestamp(seconds, SHANGHAI)
    except (ValueError, OverflowError, OSError):
        return None


def is_photo(url):
    if not isinstance(url, str):
        return False
    url = url.strip()
    if url.startswith("//"):
        url = "https:" + url
    parts = urlsplit(url)
    host = (parts.hostname or "").lower()
    if parts.scheme.lower() not in ("http", "https") or not host or "/ac/" in parts.path:
        return False
    if parts.username is not None or parts.password is not None:
        return False
    return any(host == d or host.endswith("." + d) for d in PHOTO_DOMAINS)


def kept(candidates):
    try:
        values = json.loads(candidates)
    except ValueError:
        return False
    return isinstance(values, list) and any(is_photo(v) for v in values)


def iso_date(text):
    if not text:
        return "未知"
    try:
        return datetime.fromisoformat(text).astimezone(SHANGHAI).strftime("%Y-%m-%d")
    except (ValueError, OverflowError, OSError):
        return "未知"


def expect(path):
    db = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
    records = {}
    for post_id, source, payload in db.execute(
            "SELECT post_id, source, payload FROM evidence ORDER BY id"):
        records.setdefault(post_id, []).append((source, json.loads(payload)))
    posts = []
    for post_id, published_at in db.execute("SELECT id, published_at FROM posts"):
        published = timestamp(published_at)
        if published is not None and (published == 0 or shown(published) is None):
            published = None
        interactions = [t for t in (timestamp(r.get("interaction_time"))
                                    for _, r in records.get(post_id, []))
                        if t is not None and shown(t) is not None]
        effective = published if published is not None else min(interactions, default=None)
        post = {"id": post_id, "sort_time": 0, "date": "时间待确认", "year": "未知",
                "time_basis": "published" if published is not None
                else "interaction" if interactions else "unknown"}
        if effective is not None:
            local = shown(effective)
            post.update(sort_time=effective, date=local.strftime("%Y年%m月%d日 %H:%M"),
                        year=local.strftime("%Y"))
        posts.append(post)
    posts.sort(key=lambda p: (p["date"] == "时间待确认", -p["sort_time"], p["id"]))
    years = sorted({p["year"] for p in posts if p["year"] != "未知"}, reverse=True)

    count, dated, first, last = db.execute(
        "SELECT count(*), count(published_at), min(published_at), max(published_at) FROM posts"
    ).fetchone()
    states = [state for state, candidates in db.execute("SELECT state, candidates FROM media")
              if kept(candidates)]
    interaction = []
    for source_records in records.values():
        for source, record in source_records:
            value = record.get("interaction_time")
            if source not in INTERACTION_SOURCES:
                continue
            if value in (None, "", 0) or isinstance(value, bool):
                continue
            if not isinstance(value, (int, float, str)):
                continue
            if isinstance(value, str) and not all("0" <= c <= "9" for c in value):
                continue
            if int(value) > 0:
                interaction.append(int(value))
    earliest = min(interaction, default=None)
    local = shown(earliest) if earliest is not None else None
    stats = {
        "posts": count,
        "unknown_time": count - dated,
        "earliest": iso_date(first),
        "latest": iso_date(last),
        "earliest_interaction": local.strftime("%Y-%m-%d") if local else "未知",
        "photos_saved": states.count("saved"),
        "photos_found": len(states),
        "photos_failed": states.count("failed"),
        "photos_pending": states.count("pending"),
    }
    db.close()
    return {"posts": posts, "years": years, "stats": stats}


SCHEMA = """
CREATE TABLE posts (id TEXT PRIMARY KEY, source_id TEXT UNIQUE, content TEXT NOT NULL,
  published_at TEXT, created_at TEXT NOT NULL);
CREATE TABLE evidence (id INTEGER PRIMARY KEY, post_id TEXT NOT NULL REFERENCES posts(id),
  source TEXT NOT NULL, record_key TEXT NOT NULL, payload TEXT NOT NULL,
  UNIQUE(source, record_key));
CREATE TABLE media (id TEXT PRIMARY KEY, post_id TEXT NOT NULL REFERENCES posts(id),
  position INTEGER NOT NULL, candidates TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'pending',
  local_path TEXT, sha256 TEXT, error TEXT, width INTEGER, height INTEGER, byte_size INTEGER,
  quality_checked TEXT, UNIQUE(post_id, position));
"""


def build(folder):
    db = sqlite3.connect(os.path.join(folder, "archive.sqlite3"))
    db.executescript(SCHEMA)
    published = [
        "1986-05-04T01:59:59+08:00", "1986-05-04T03:00:00+09:00", "1986-09-14T01:30:00+09:00",
        "1986-09-14T01:30:00+08:00", "1988-04-17T02:30:00+08:00", "1991-09-15T00:59:59+09:00",
        "2019-03-08T07:06:40+08:00", "2019-03-07T23:06:40+00:00", "1969-12-31T12:00:00-05:00",
        "2024-02-29T16:00:00.999999+00:00",
    ]
    interactions = [515527199, "515527200", 527014799, 527014800, "671565600", 684867599,
                    1552000000, "0", "12ab", 1600000000000, 1e9 + 0.75]
    n = 0
    for text in published:
        n += 1
        db.execute("INSERT INTO posts VALUES (?, ?, 'x', ?, '2024-01-01T00:00:00+00:00')",
                   ("%032x" % n, str(n), text))
    for value in interactions:
        n += 1
        post_id = "%032x" % n
        db.execute("INSERT INTO posts VALUES (?, ?, 'x', NULL, '2024-01-01T00:00:00+00:00')",
                   (post_id, str(n)))
        db.execute("INSERT INTO evidence (post_id, source, record_key, payload) VALUES "
                   "(?, 'history', ?, ?)",
                   (post_id, str(n), json.dumps({"source": "history", "interaction_time": value},
                                                ensure_ascii=False)))
    db.execute("INSERT INTO media (id, post_id, position, candidates, state) VALUES "
               "('m1', ?, 0, '[\"https://a.qpic.cn/x\"]', 'saved'), "
               "('m2', ?, 1, '[\"https://example.com/x\"]', 'failed')",
               ("%032x" % 1, "%032x" % 1))
    db.commit()
    db.close()


def main():
    if sys.argv[1] == "--expect":
        print(json.dumps(expect(sys.argv[2]), ensure_ascii=False))
        return 0
    velmora = sys.argv[1]
    probe = subprocess.run([velmora, "inspect", "timeline", "--help"], capture_output=True)
    if probe.returncode != 0:
        print("skipped: this build has no `velmora inspect timeline`")
        return 0
    with tempfile.TemporaryDirectory() as folder:
        build(folder)
        want = expect(os.path.join(folder, "archive.sqlite3"))
        for zone in ("Asia/Shanghai", "America/New_York", "UTC"):
            env = dict(os.environ, TZ=zone)
            page = json.loads(subprocess.run(
                [velmora, "inspect", "timeline", "--account-dir", folder, "--limit", "1000"],
                check=True, capture_output=True, env=env).stdout)
            got = [{k: p[k] for k in ("id", "sort_time", "date", "year", "time_basis")}
                   for p in page["posts"]]
            if got != want["posts"] or page["years"] != want["years"]:
                print("timeline differs under TZ=" + zone)
                print(json.dumps(got, ensure_ascii=False))
                print(json.dumps(want["posts"], ensure_ascii=False))
                return 1
            stats = json.loads(subprocess.run(
                [velmora, "inspect", "stats", "--account-dir", folder],
                check=True, capture_output=True, env=env).stdout)
            if stats != want["stats"]:
                print("statistics differ under TZ=" + zone, stats, want["stats"])
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
