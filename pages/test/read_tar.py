# Lists a tar archive (plain or gzip) as Python's tarfile reads it, one
# member per line: name (hex), type, mode (octal), size, mtime, data (hex;
# for links the link name). Warnings are errors: run with -W error.
import sys
import tarfile

with tarfile.open(sys.argv[1], "r:*", encoding="utf-8", errors="surrogateescape") as tar:
    for m in tar.getmembers():
        name = m.name.encode("utf-8", "surrogateescape").hex()
        data = b""
        if m.isfile():
            data = tar.extractfile(m).read()
        print(name, m.type.decode(), oct(m.mode), m.size, m.mtime, data.hex())
