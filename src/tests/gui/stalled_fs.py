#!/usr/bin/env python3
"""stalled_fs.py MOUNTPOINT: a file system that stops answering at the step a file's name asks
for, as a dead network share does. Runs until it is killed.
- stalled.png answers stat but never an opening;
- read-*.png (any such name) answers stat and openings, never a read;
- lookup-* (any such name) never answers its lookup (stat);
- any other name is an ordinary file kept in memory (missing until written), whose writes go at
  WRITE_RATE bytes a second, as on a slow share."""
import errno
import stat
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations  # Debian's python3-fusepy

WRITE_RATE = 2 << 20


def never():
    threading.Event().wait()


class Stalled(Operations):
    def __init__(self):
        self.files = {}
        self.mutex = threading.Lock()

    def attrs(self, mode, size):
        now = time.time()
        return dict(st_mode=mode, st_nlink=1, st_size=size, st_ctime=now, st_mtime=now, st_atime=now)

    def getattr(self, path, fh=None):
        name = path[1:]
        if path == "/":
            return self.attrs(stat.S_IFDIR | 0o755, 0)
        if name.startswith("lookup-"):
            never()
        if name == "stalled.png" or (name.startswith("read-") and name.endswith(".png")):
            return self.attrs(stat.S_IFREG | 0o644, 1024)
        with self.mutex:
            if name in self.files:
                return self.attrs(stat.S_IFREG | 0o644, len(self.files[name]))
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        with self.mutex:
            return [".", "..", "stalled.png"] + list(self.files)

    def open(self, path, flags):
        if path == "/stalled.png":
            never()
        return 0

    def create(self, path, mode, fi=None):
        with self.mutex:
            self.files[path[1:]] = b""
        return 0

    def truncate(self, path, length, fh=None):
        with self.mutex:
            data = self.files.get(path[1:], b"")
            self.files[path[1:]] = data[:length].ljust(length, b"\0")

    def read(self, path, size, offset, fh):
        if path[1:].startswith("read-"):
            never()
        with self.mutex:
            return self.files.get(path[1:], b"")[offset : offset + size]

    def write(self, path, data, offset, fh):
        time.sleep(len(data) / WRITE_RATE)
        with self.mutex:
            old = self.files.get(path[1:], b"")
            self.files[path[1:]] = old[:offset].ljust(offset, b"\0") + data + old[offset + len(data) :]
        return len(data)


FUSE(Stalled(), sys.argv[1], foreground=True, nothreads=False, big_writes=True)
