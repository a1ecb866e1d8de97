"""The process tree as /proc shows it, for the benchmarks that sum over a program's processes."""
import os


def proc_table():
    """pid -> (ppid, start time, CPU ticks of reaped children, comm, exe)."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        try:
            exe = os.readlink(f"/proc/{name}/exe")
        except OSError:
            exe = ""
        # fields[0] is stat field 3: cutime and cstime are fields 16 and 17, starttime 22.
        table[int(name)] = (int(fields[1]), fields[19], int(fields[13]) + int(fields[14]), comm, exe)
    return table


def tree(root, table):
    """The pids of root and its descendants."""
    children = {}
    for pid, (ppid, *_rest) in table.items():
        children.setdefault(ppid, []).append(pid)
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        if pid in table:
            out.append(pid)
            todo.extend(children.get(pid, []))
    return out
