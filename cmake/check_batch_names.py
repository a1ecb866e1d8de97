#!/usr/bin/env python3
"""Fails when two sources of one target define the same file-local name in the same namespace.

    check_batch_names.py TARGET SOURCE...

A target's sources compile in batches (unity builds, see Toolchain.cmake): whichever files land
in one batch share one translation unit, so a name private to a file (inside `namespace {`, or a
`static` function or variable at namespace scope) must be unique among all files of the target
that share its namespace, not only among those of today's batch. Prints each clash as
"FILE:LINE: NAME also defined in FILE:LINE" and exits with status 1; silent otherwise.

The reading is lexical: comments, strings and preprocessor lines are skipped, braces are
counted, and at namespace scope a name is taken from a function definition, a variable or
constant, or a type (aliases may be repeated and are left out).
"""
import re
import sys

IDENT = r"[A-Za-z_]\w*"
TYPE_KEYWORDS = {"struct", "class", "enum", "union"}
NOT_NAMES = {"if", "for", "while", "switch", "return", "sizeof", "decltype", "alignof", "static_assert",
             "operator", "namespace", "template", "typename", "requires", "noexcept", "throw", "catch"}


def strip(text):
    """The text with comments, string and character literals and preprocessor lines blanked."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and not (text[i] == "\n" and text[i - 1] != "\\"):
                i += 1
            continue
        if c == "\n":
            at_line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("".join("\n" if ch == "\n" else " " for ch in text[i:end]))
            i = end
            continue
        raw = re.match(r'R"([^(\s]*)\(', text[i:i + 20])
        if raw:
            end = text.find(")" + raw.group(1) + '"', i)
            end = n if end < 0 else end + len(raw.group(1)) + 2
            out.append("".join("\n" if ch == "\n" else " " for ch in text[i:end]))
            i = end
            continue
        if c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def private_names(path):
    """(namespace, name, line) of every file-local name defined at namespace scope."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = strip(f.read())
    found = []
    # Each open brace: ("ns", name) for a namespace, ("other",) for anything else.
    stack = []
    statement = []  # text of the current statement at namespace scope
    statement_line = 1
    line = 1

    def namespace_path():
        return "::".join(entry[1] for entry in stack if entry[0] == "ns" and entry[1])

    def at_namespace_scope():
        return all(entry[0] == "ns" for entry in stack)

    def in_anonymous():
        return any(entry[0] == "ns" and entry[1] == "" for entry in stack)

    def take(decl, end):
        """Records the name a statement at namespace scope defines, when it is file-local."""
        decl = " ".join(decl.split())
        if not decl or decl.startswith(("using namespace", "extern ", "friend ", "template <>")):
            return
        is_static = re.match(r"(?:inline\s+|constexpr\s+)*static\b", decl) is not None
        if not (in_anonymous() or is_static):
            return
        decl = re.sub(r"^template\s*<.*?>\s*", "", decl)
        # Aliases may be repeated (the same alias twice is no error); a namespace alias is not a
        # definition.
        if re.match(r"(using|typedef|namespace)\b", decl):
            return
        kind = re.match(r"(?:struct|class|enum(?:\s+class)?|union)\s+(" + IDENT + r")", decl)
        if kind and end == "{":
            found.append((namespace_path(), kind.group(1), statement_line))
            return
        if kind:
            return  # a declaration only
        # A function: the identifier before the first "(" at nesting depth zero.
        head = decl.split("=", 1)[0] if "(" not in decl.split("=", 1)[0] else decl
        call = re.search(r"(" + IDENT + r")\s*\(", head)
        if call and re.fullmatch(r"[A-Z][A-Z0-9_]*", call.group(1)) and decl.startswith(call.group(1)):
            return  # a macro's use (TEST_F(...) {...})
        if call and call.group(1) not in NOT_NAMES and "=" not in head[:call.start()]:
            if end == "{":  # a definition; a declaration alone defines nothing
                found.append((namespace_path(), call.group(1), statement_line))
            return
        # A variable or constant: the last identifier before "=", "{" or ";".
        before = re.split(r"[={;\[]", decl, maxsplit=1)[0].strip()
        names = re.findall(IDENT, before)
        if len(names) >= 2 and names[-1] not in NOT_NAMES:
            found.append((namespace_path(), names[-1], statement_line))

    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
        if at_namespace_scope():
            if c == "{":
                decl = "".join(statement).strip()
                ns = re.fullmatch(r"(?:inline\s+)?namespace\s*(" + IDENT + r"(?:::" + IDENT + r")*)?", decl)
                if ns:
                    stack.append(("ns", ns.group(1) or ""))
                else:
                    if not decl.startswith("extern \"C\"") and not decl.startswith('extern " "'):
                        take(decl, "{")
                    stack.append(("other",))
                statement = []
                i += 1
                continue
            if c == ";":
                take("".join(statement), ";")
                statement = []
                i += 1
                continue
            if c == "}":
                if stack:
                    stack.pop()
                statement = []
                i += 1
                continue
            if statement or not c.isspace():
                if not statement:
                    statement_line = line
                statement.append(c)
        else:
            if c == "{":
                stack.append(("other",))
            elif c == "}":
                stack.pop()
                if at_namespace_scope():
                    statement = []
        i += 1
    return found


def main():
    target, sources = sys.argv[1], sys.argv[2:]
    seen = {}
    clashes = []
    for source in sources:
        if not source.endswith((".cpp", ".cc", ".cxx")):
            continue
        for namespace, name, line in private_names(source):
            key = (namespace, name)
            where = seen.get(key)
            if where and where[0] != source:
                clashes.append(f"{source}:{line}: {name} also defined in {where[0]}:{where[1]}")
            elif not where:
                seen[key] = (source, line)
    if clashes:
        print(f"{target}: file-local names that a batched compile can put together:", file=sys.stderr)
        for clash in clashes:
            print("  " + clash, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
