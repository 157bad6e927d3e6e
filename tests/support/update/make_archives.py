#!/usr/bin/python3
"""Crafted update archives for the extraction tests.

usage: make_archives.py OUTDIR OUTSIDE_DIR
OUTSIDE_DIR is an absolute directory outside the extraction root: the target of the hostile
entries. Writes good.tar.gz and good.zip (which must install; their quorvia.portable names version
1.3.0) and one archive per attack, named after it; each hostile archive starts with a harmless
ok.txt, so a refusal must stop the rest. old.tar.gz brings version 1.2.8, nomarker.tar.gz names no
version, bomb.zip is a few KB that unpack to 4 MiB of zeros.
"""
import io, os, stat, sys, tarfile, zipfile

out, outside = sys.argv[1], os.path.abspath(sys.argv[2])
os.makedirs(out, exist_ok=True)


def tgz(name, members):
    with tarfile.open(os.path.join(out, name), "w:gz") as t:
        for m in members:
            info = tarfile.TarInfo(m[0])
            kind = m[1]
            if kind == "file":
                data = m[2].encode()
                info.size = len(data)
                info.mode = m[3] if len(m) > 3 else 0o644
                t.addfile(info, io.BytesIO(data))
                continue
            info.type = {"dir": tarfile.DIRTYPE, "sym": tarfile.SYMTYPE, "hard": tarfile.LNKTYPE,
                         "chr": tarfile.CHRTYPE, "fifo": tarfile.FIFOTYPE}[kind]
            info.mode = 0o755 if kind == "dir" else 0o644
            if kind in ("sym", "hard"):
                info.linkname = m[2]
            if kind == "chr":
                info.devmajor, info.devminor = 1, 3
            t.addfile(info)


def zp(name, members, compression=zipfile.ZIP_STORED):
    with zipfile.ZipFile(os.path.join(out, name), "w", compression) as z:
        for m in members:
            if m[1] == "file":
                z.writestr(m[0], m[2])
            else:
                info = zipfile.ZipInfo(m[0])
                info.create_system = 3
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(info, m[2])


tgz("good.tar.gz", [("quorvia-1.3.0", "dir"), ("quorvia-1.3.0/quorvia", "file", "bin", 0o755),
                    ("quorvia-1.3.0/quorvia.portable", "file", "1.3.0\n"),
                    ("quorvia-1.3.0/config", "file", "new config"), ("quorvia-1.3.0/lib", "dir"),
                    ("quorvia-1.3.0/lib/a.so", "file", "so"), ("quorvia-1.3.0/lib/cur.so", "sym", "a.so"),
                    ("quorvia-1.3.0/lib/same.so", "hard", "quorvia-1.3.0/lib/a.so")])
zp("good.zip", [("quorvia-1.3.0/quorvia", "file", "bin"), ("quorvia-1.3.0/quorvia.portable", "file", "1.3.0\n"),
                ("quorvia-1.3.0/logs/x", "file", "log")])
tgz("old.tar.gz", [("quorvia-1.2.8/quorvia", "file", "older bin", 0o755),
                   ("quorvia-1.2.8/quorvia.portable", "file", "1.2.8\n")])
tgz("nomarker.tar.gz", [("quorvia-1.3.0/quorvia", "file", "bin", 0o755)])
zp("bomb.zip", [("quorvia-1.3.0/zeros", "file", "\0" * (4 << 20))], zipfile.ZIP_DEFLATED)
ok = ("ok.txt", "file", "ok")
tgz("dotdot.tar.gz", [ok, ("../escape.txt", "file", "x")])
tgz("dotdot2.tar.gz", [ok, ("d/../../escape2.txt", "file", "x")])
tgz("abs.tar.gz", [ok, (outside + "/abs.txt", "file", "x")])
tgz("symout.tar.gz", [ok, ("link", "sym", outside)])
tgz("symrel.tar.gz", [ok, ("link", "sym", "../../outside")])
tgz("symthrough.tar.gz", [ok, ("link", "sym", "sub"), ("sub", "dir"), ("link/pwned.txt", "file", "x")])
tgz("symchain.tar.gz", [ok, ("b", "sym", "c/.."), ("c", "sym", ".")])
tgz("hard.tar.gz", [ok, ("hl", "hard", outside + "/victim.txt")])
tgz("hardrel.tar.gz", [ok, ("hl", "hard", "../outside/victim.txt")])
tgz("dev.tar.gz", [ok, ("null2", "chr")])
tgz("fifo.tar.gz", [ok, ("pipe", "fifo")])
tgz("suid.tar.gz", [ok, ("s.bin", "file", "x", 0o4755)])
tgz("sgid.tar.gz", [ok, ("g.bin", "file", "x", 0o2755)])
zp("dotdot.zip", [ok, ("../escape_zip.txt", "file", "x")])
zp("abs.zip", [ok, (outside + "/abszip.txt", "file", "x")])
zp("symout.zip", [ok, ("link", "sym", outside)])
zp("backslash.zip", [ok, ("..\\escape_bs.txt", "file", "x")])
with open(os.path.join(out, "broken.tar.gz"), "wb") as f:
    data = open(os.path.join(out, "good.tar.gz"), "rb").read()
    f.write(data[: len(data) // 2])
with open(os.path.join(out, "empty.tar.gz"), "wb") as f:
    with tarfile.open(fileobj=f, mode="w:gz"):
        pass
