#!/usr/bin/env python3
"""The trusted OpenPGP key table, written at build time as a C++ source.

    pgp_key_table.py OUTPUT.cc [KEYFILE]

KEYFILE is the deployment's public key as `gpg --export` or
`gpg --export --armor` writes it (or any OpenPGP transferable public key).
Its primary key must be a version-4 RSA key with a 4096-bit modulus, and
the key that signs the commits: a signature by a signing subkey names the
subkey's id, which the table does not hold. The key is written as one
new-format public-key packet (528 bytes for the usual exponent) under its
key id, the last 8 bytes of its fingerprint. Without KEYFILE the table is
empty, and no OpenPGP signature is judged.

A file holding secret-key material is refused: a key whose private half
travels with the build could sign commits the site shows as verified.
"""

import base64
import hashlib
import sys

PUBLIC_KEY, SECRET_KEY, SECRET_SUBKEY = 6, 5, 7


class KeyFileError(Exception):
    pass


def crc24(data):
    crc = 0xB704CE
    for byte in data:
        crc ^= byte << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def dearmor(text):
    """The bytes of an ASCII-armored block, its checksum checked when present."""
    lines = text.decode("ascii", "strict").replace("\r", "").split("\n")
    try:
        begin = next(i for i, l in enumerate(lines) if l.startswith("-----BEGIN PGP "))
        end = next(i for i, l in enumerate(lines) if i > begin and l.startswith("-----END PGP "))
    except StopIteration:
        raise KeyFileError("no complete armor block (BEGIN and END lines)")
    kind = lines[begin][len("-----BEGIN PGP "):].rstrip("-")
    if kind == "PRIVATE KEY BLOCK":
        raise KeyFileError("the file holds a private key block; give the public key alone")
    if kind != "PUBLIC KEY BLOCK":
        raise KeyFileError(f"the armor holds a {kind}, not a PUBLIC KEY BLOCK")
    body = lines[begin + 1:end]
    # Armor headers run to the first empty line.
    if "" in body:
        body = body[body.index("") + 1:]
    checksum = None
    data = []
    for line in body:
        line = line.strip()
        if line.startswith("="):
            checksum = line[1:]
        elif line:
            data.append(line)
    try:
        raw = base64.b64decode("".join(data), validate=True)
    except ValueError as e:
        raise KeyFileError(f"the armor's base64 does not decode: {e}")
    if checksum is not None:
        want = int.from_bytes(base64.b64decode(checksum), "big")
        if crc24(raw) != want:
            raise KeyFileError("the armor checksum does not match its data")
    return raw


def packets(data):
    """(tag, body) for every packet, old and new header formats."""
    pos = 0
    while pos < len(data):
        first = data[pos]
        pos += 1
        if not first & 0x80:
            raise KeyFileError(f"byte {pos - 1} is not a packet header")
        if first & 0x40:
            tag = first & 0x3F
            if pos >= len(data):
                raise KeyFileError("a packet header is cut short")
            o = data[pos]
            if o < 192:
                length, pos = o, pos + 1
            elif o < 224:
                if pos + 1 >= len(data):
                    raise KeyFileError("a packet header is cut short")
                length, pos = ((o - 192) << 8) + data[pos + 1] + 192, pos + 2
            elif o == 255:
                length, pos = int.from_bytes(data[pos + 1:pos + 5], "big"), pos + 5
            else:
                raise KeyFileError("partial packet lengths have no place in a key")
        else:
            tag = (first >> 2) & 0x0F
            size = {0: 1, 1: 2, 2: 4}.get(first & 3)
            if size is None:
                length, size = len(data) - pos, 0
            else:
                length = int.from_bytes(data[pos:pos + size], "big")
            pos += size
        if pos + length > len(data):
            raise KeyFileError("a packet runs past the end of the file")
        yield tag, data[pos:pos + length]
        pos += length


def read_mpi(body, pos):
    if pos + 2 > len(body):
        raise KeyFileError("the key's integers are cut short")
    bits = int.from_bytes(body[pos:pos + 2], "big")
    n = (bits + 7) // 8
    if pos + 2 + n > len(body):
        raise KeyFileError("the key's integers are cut short")
    return bits, body[pos + 2:pos + 2 + n], pos + 2 + n


def key_entry(data):
    """(key id text, new-format packet) of the file's primary key."""
    if data.lstrip().startswith(b"-----BEGIN"):
        data = dearmor(data)
    found = list(packets(data))
    if any(tag in (SECRET_KEY, SECRET_SUBKEY) for tag, _ in found):
        raise KeyFileError("the file holds secret-key packets; give the public key alone")
    if not found or found[0][0] != PUBLIC_KEY:
        raise KeyFileError("the file does not start with a public-key packet")
    body = found[0][1]
    if len(body) < 6 or body[0] != 4:
        raise KeyFileError("the primary key is not a version-4 key")
    if body[5] != 1:
        raise KeyFileError(f"the primary key's algorithm is {body[5]}, not RSA (1)")
    bits, n, pos = read_mpi(body, 6)
    _, e, pos = read_mpi(body, pos)
    if pos != len(body):
        raise KeyFileError("the public-key packet holds bytes after its integers")
    if bits != 4096 or len(n) != 512 or not e:
        raise KeyFileError(f"the RSA modulus has {bits} bits; the table holds a 4096-bit key")
    length = len(body)
    if not 192 <= length < 8384:
        raise KeyFileError("unexpected public-key packet size")
    header = bytes([0xC6, ((length - 192) >> 8) + 192, (length - 192) & 0xFF])
    fingerprint = hashlib.sha1(bytes([0x99]) + length.to_bytes(2, "big") + body).digest()
    return fingerprint[12:].hex().upper(), header + body


def source(entries):
    # The key file's path stays out of the text: a path ending in a
    # backslash would carry the comment over the next line.
    out = [
        "// Written by signatures/pgp_key_table.py at build time from the file named by MK_TRUSTED_PGP_KEY.",
        "#include \"signatures/signature.h\"",
        "",
        "namespace mk {",
        "",
    ]
    if entries:
        out.append("namespace {")
        out.append("const TrustedPgpKey kBuiltIn[] = {")
        for keyid, packet in entries:
            literal = "".join(f"\\x{b:02x}" for b in packet)
            chunks = [literal[i:i + 96] for i in range(0, len(literal), 96)]
            out.append(f"    {{\"{keyid}\",")
            out.append(f"     std::string_view(")
            out.extend(f"         \"{c}\"" for c in chunks)
            out.append(f"         , {len(packet)})}},")
        out.append("};")
        out.append("}  // namespace")
        out.append("")
        out.append("std::span<const TrustedPgpKey> builtInPgpKeys() { return kBuiltIn; }")
    else:
        out.append("std::span<const TrustedPgpKey> builtInPgpKeys() { return {}; }")
    out += ["", "}  // namespace mk", ""]
    return "\n".join(out)


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    output = argv[1]
    entries = []
    if len(argv) == 3 and argv[2]:
        origin = argv[2]
        try:
            with open(origin, "rb") as f:
                entries.append(key_entry(f.read()))
        except (OSError, UnicodeDecodeError, KeyFileError) as e:
            print(f"pgp_key_table.py: {origin}: {e}", file=sys.stderr)
            return 1
    with open(output, "w", encoding="utf-8") as f:
        f.write(source(entries))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
