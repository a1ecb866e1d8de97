#!/usr/bin/env python3
"""stalled_fs.py MOUNTPOINT: a file system whose one file, stalled.png, answers stat but never an
opening (what a dead network share looks like). Runs until it is killed."""
import errno
import stat
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations  # Debian's python3-fusepy


class Stalled(Operations):
    def getattr(self, path, fh=None):
        now = time.time()
        times = dict(st_ctime=now, st_mtime=now, st_atime=now)
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_size=0, **times)
        if path == "/stalled.png":
            return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=1024, **times)
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "stalled.png"]

    def open(self, path, flags):
        threading.Event().wait()


FUSE(Stalled(), sys.argv[1], foreground=True, nothreads=False)
