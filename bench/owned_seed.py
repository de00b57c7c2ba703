#!/usr/bin/env python3
"""Owned repositories by the thousand, for the benchmarks at scale.

    owned_seed.py DB OWNED COUNT TEMPLATE SECRET COOKIE

Into the database DB (made by a start of the server, so its tables are
there): users 1 "admin" and 2 "owner", COUNT repositories of user 2 named
r0, r1, ..., every access public (issues off), and a session of user 2
whose cookie is written to the file COOKIE (and one of user 1 to
COOKIE.admin), signed with the hex SECRET the server is started with. Each repository's folder under OWNED is made of
links to the files of the bare repository TEMPLATE: thousands of them cost
one repository's disk. The rows go straight into SQLite, as start-up at
20,000 repositories would otherwise be timed by the forms.
"""
import hashlib
import hmac
import os
import random
import sqlite3
import struct
import sys
import time

db, owned, count, template, secret, cookie = sys.argv[1:7]
count = int(count)
ULID_DIGITS = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def ulid():
    return "0" + "".join(random.choice(ULID_DIGITS) for _ in range(25))


now = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())
conn = sqlite3.connect(db, timeout=30)
for uid, name in ((1, "admin"), (2, "owner")):
    conn.execute("insert into users (id, uuid, provider, snowflake, name, joined_on, last_updated) "
                 "values (?, ?, 'test', ?, ?, ?, ?)", (uid, ulid(), str(uid), name, now, now))

layout = []
for root, dirs, files in os.walk(template):
    rel = os.path.relpath(root, template)
    layout += [(os.path.normpath(os.path.join(rel, d)), None) for d in dirs]
    layout += [(os.path.normpath(os.path.join(rel, f)), os.path.join(root, f)) for f in files]

columns = ("id", "uuid", "owner", "created_on", "name", "description", "access_git_webui", "access_git_proto",
           "last_updated", "access_git_proto_push", "access_issues", "access_issues_submit", "access_issues_comment",
           "access_readme")
insert = "insert into repositories (%s) values (%s)" % (", ".join(columns), ", ".join("?" * len(columns)))
for i in range(count):
    uuid = ulid()
    conn.execute(insert, (i + 1, uuid, 2, now, "r%d" % i, "repository %d" % i, "public", "public", now, "public",
                          "off", "off", "off", "public"))
    folder = os.path.join(owned, uuid)
    os.mkdir(folder)
    for rel, source in layout:
        if source is None:
            os.mkdir(os.path.join(folder, rel))
        else:
            os.link(source, os.path.join(folder, rel))

def session(session_id, user, path):
    """A session of `user`, whose cookie is written to the file `path`."""
    session_uuid = ulid()
    conn.execute("insert into sessions (id, uuid, user, ip_hash, last_updated) values (?, ?, ?, 'x', ?)",
                 (session_id, session_uuid, user, now))
    mac = hmac.new(bytes.fromhex(secret),
                   struct.pack("<Q", session_id) + session_uuid.encode() + struct.pack("<Q", user), hashlib.sha256)
    with open(path, "w") as out:
        out.write("SessionID=%d.%s" % (session_id, mac.hexdigest()))


session(1, 2, cookie)
# Only the administrator makes repositories through the form.
session(2, 1, cookie + ".admin")
conn.commit()
conn.close()
