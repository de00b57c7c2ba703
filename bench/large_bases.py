#!/usr/bin/env python3
"""A repository of small objects on large bases, as a push can bring it:
one base of BASE_MIB MiB for each kind (a commit, a tree, a blob), or
BASES of each, and a history of COMMITS small commits, each with its own
small tree and README, every one of them stored as a delta on a base of
its kind. The bases compress to almost nothing, so the whole pack is a
push of some hundred KB; whoever reads one small object rebuilds its
large base first. Every TAG_EVERY-th commit has a tag.

    large_bases.py REPO COMMITS BASE_MIB BASES TAG_EVERY

REPO is made as a bare repository on branch main. git's own pack-objects
never stores an object as a delta on one thousands of times its size: the
pack is written here, byte by byte, and git's index-pack takes it,
resolving and hashing every object. Prints the pack's size and what it
holds."""
import hashlib
import os
import subprocess
import sys
import zlib

IDENTITY = b"Bench <bench@example.org>"


def object_id(kind, content):
    return hashlib.sha1(b"%s %d\0" % (kind, len(content)) + content).digest()


def varint(size):
    # A delta's sizes: seven bits a byte, least significant first.
    out = bytearray()
    while True:
        out.append((size & 0x7F) | (0x80 if size >= 0x80 else 0))
        size >>= 7
        if size == 0:
            return bytes(out)


def entry_header(kind, size):
    out = bytearray([kind << 4 | (size & 15)])
    size >>= 4
    while size:
        out[-1] |= 0x80
        out.append(size & 0x7F)
        size >>= 7
    return bytes(out)


def ofs_distance(distance):
    out = bytearray([distance & 0x7F])
    distance >>= 7
    while distance:
        distance -= 1
        out.insert(0, 0x80 | (distance & 0x7F))
        distance >>= 7
    return bytes(out)


def delta(base, target):
    """target as a copy of the prefix it shares with base, then inserts."""
    shared = 0
    while shared < min(len(target), len(base), 255) and base[shared] == target[shared]:
        shared += 1
    out = bytearray(varint(len(base)) + varint(len(target)))
    if shared:
        out += bytes([0x80 | 0x10, shared])  # offset 0, one size byte
    rest = target[shared:]
    for at in range(0, len(rest), 127):
        piece = rest[at:at + 127]
        out.append(len(piece))
        out += piece
    return bytes(out)


def filled(head, line, size):
    body = line * ((size - len(head)) // len(line) + 1)
    return head + body[: size - len(head)]


def main():
    repo, commits, base_mib, bases, tag_every = sys.argv[1], *map(int, sys.argv[2:])
    size = base_mib << 20
    env = dict(os.environ)
    subprocess.run(["git", "init", "-q", "--bare", "-b", "main", repo], check=True, env=env)

    empty_blob = b""
    empty_tree = b""
    empty_blob_id = object_id(b"blob", empty_blob)
    empty_tree_id = object_id(b"tree", empty_tree)
    stamp = b"1700000000 +0000"

    blob_bases, tree_bases, commit_bases = [], [], []
    for b in range(bases):
        # Each base begins as its small objects do, so a delta copies a
        # little of it, as a delta a client computes would; the rest is
        # long runs of one byte, which deflate shrinks a thousandfold.
        blob_bases.append(filled(b"# bases\n\nbase %d\n" % b, b"x" * 65535 + b"\n", size))
        # A tree of a thousand entries or so with long names, each the
        # empty blob: valid, and it compresses as the others do.
        entries = []
        total = 0
        i = 0
        while total < size:
            name = b"%07d-%d-" % (i, b) + b"x" * 65000
            entry = b"100644 " + name + b"\0" + empty_blob_id
            entries.append(entry)
            total += len(entry)
            i += 1
        tree_bases.append(b"".join(entries))
        head = b"tree %s\nauthor %s %s\ncommitter %s %s\n\nthe large base %d\n" % (
            empty_tree_id.hex().encode(), IDENTITY, stamp, IDENTITY, stamp, b)
        commit_bases.append(filled(head, b"x" * 65535 + b"\n", size))

    pack = bytearray(b"PACK" + (2).to_bytes(4, "big") + (2 + 3 * bases + 3 * commits).to_bytes(4, "big"))
    pack += entry_header(3, 0) + zlib.compress(empty_blob, 9)
    pack += entry_header(2, 0) + zlib.compress(empty_tree, 9)
    offsets = {}
    for kind, kind_no, group in ((b"blob", 3, blob_bases), (b"tree", 2, tree_bases), (b"commit", 1, commit_bases)):
        for b, content in enumerate(group):
            offsets[(kind, b)] = len(pack)
            pack += entry_header(kind_no, len(content)) + zlib.compress(content, 9)
    base_bytes = len(pack)

    def add_delta(kind, b, base, content):
        d = delta(base, content)
        at = len(pack)
        pack.extend(entry_header(6, len(d)) + ofs_distance(at - offsets[(kind, b)]) + zlib.compress(d, 9))
        return object_id(kind, content)

    parent = None
    refs = []
    for i in range(commits):
        b = i % bases
        readme = b"# bases\n\nversion %d of the README: a small file over a large base.\n" % i
        readme_id = add_delta(b"blob", b, blob_bases[b], readme)
        tree = b"100644 README\0" + readme_id
        tree_id = add_delta(b"tree", b, tree_bases[b], tree)
        when = b"%d +0000" % (1700000000 + 60 * i)
        commit = b"tree %s\n" % tree_id.hex().encode()
        if parent:
            commit += b"parent %s\n" % parent.hex().encode()
        commit += b"author %s %s\ncommitter %s %s\n\nversion %d of the README\n" % (IDENTITY, when, IDENTITY, when, i)
        parent = add_delta(b"commit", b, commit_bases[b], commit)
        if tag_every > 0 and i % tag_every == tag_every - 1:
            refs.append(b"create refs/tags/v%d %s\n" % (i, parent.hex().encode()))
    refs.append(b"create refs/heads/main %s\n" % parent.hex().encode())
    pack += hashlib.sha1(pack).digest()

    name = os.path.join(repo, "objects", "pack", "pack-%s.pack" % hashlib.sha1(pack).hexdigest())
    with open(name, "wb") as f:
        f.write(pack)
    subprocess.run(["git", "index-pack", name], check=True, env=env, stdout=subprocess.DEVNULL)
    subprocess.run(["git", "-C", repo, "update-ref", "--stdin"], input=b"".join(refs), check=True, env=env)
    print("%d commits over %d base(s) of %d MiB a kind, %d tags: a pack of %d KB (the bases %d KB)"
          % (commits, bases, base_mib, len(refs) - 1, len(pack) // 1000, base_bytes // 1000))


main()
