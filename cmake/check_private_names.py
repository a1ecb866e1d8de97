#!/usr/bin/env python3
"""Fails when two sources of one library give the same private name to something.

The sources of a library compile in batches (a unity build): names in an anonymous namespace,
declared static at namespace scope, or constants at namespace scope (const and constexpr give
them internal linkage without a word), are private to a source file only while that file
compiles alone; so are the enumerators of a private unscoped enumeration, and the macros a
source file defines run on into the files after it in its batch. Two files of one library that
both define `update::(anonymous)::system_error` build today and fail (or, worse, pick the other
file's helper) once a change of the file list puts them into one batch; two files that define
one macro differently compile with a warning, and the second file silently takes the first one's
value. Type aliases (`using Clock = ...;`, `typedef`) at namespace scope in a source are the
file's own as well: declaring one alias twice for the same type is allowed, but two files that
alias one name to different types fail to compile together, so those are named too. This check
names every such pair, whatever the batches are.

Usage: check_private_names.py STAMP SOURCE...   (STAMP is written when no clash is found)
"""
import collections
import json
import re
import subprocess
import sys

KINDS = {"function", "variable", "struct", "class", "union", "enum", "enumerator", "macro"}
# Type aliases count only where two files alias one name to different types.
ALIAS = "typedef"
# GoogleTest's test macros read as functions to ctags; what they define is named by their
# arguments, which GoogleTest keeps apart itself.
TEST_MACROS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P", "INSTANTIATE_TEST_SUITE_P",
               "TYPED_TEST_SUITE", "REGISTER_TYPED_TEST_SUITE_P", "INSTANTIATE_TYPED_TEST_SUITE_P"}


def without_template_arguments(text):
    out, depth = [], 0
    for c in text:
        depth += c == "<"
        if depth == 0:
            out.append(c)
        depth -= c == ">" and depth > 0
    return "".join(out)


def is_constant(tag):
    """Whether a namespace-scope variable is a constant, which has internal linkage unless it
    is declared inline or extern."""
    properties = tag.get("properties", "").split(",")
    if "inline" in properties or "extern" in properties:
        return False
    pattern = tag.get("pattern", "")
    before_name = pattern[:pattern.find(tag["name"])] if tag["name"] in pattern else pattern
    if re.search(r"\bconstexpr\b", before_name):
        return True
    declared = without_template_arguments(tag.get("typeref", "").removeprefix("typename:")).strip()
    if declared.endswith(" const"):
        return True
    # A pointer or a reference to const is not itself a constant.
    return declared.startswith("const ") and "*" not in declared and "&" not in declared


def aliased_type(tag, texts):
    """What an alias stands for, without white space: ctags' reading of the type where it has
    one, else the text after `using NAME =` up to the `;` (ctags gives no type for some forms,
    function types among them), else the whole typedef."""
    typeref = tag.get("typeref", "")
    if typeref.startswith("typename:"):
        return re.sub(r"\s+", "", typeref.removeprefix("typename:"))
    path = tag["path"]
    if path not in texts:
        with open(path, encoding="utf-8", errors="replace") as f:
            texts[path] = f.read().splitlines(keepends=True)
    rest = "".join(texts[path][max(tag.get("line", 1) - 1, 0):])
    name = re.escape(tag["name"])
    found = re.search(r"\busing\s+" + name + r"\s*=\s*([^;]*);", rest) or \
        re.search(r"\b(typedef\b[^;]*\b" + name + r"\b[^;]*);", rest)
    return re.sub(r"\s+", "", found.group(1)) if found else rest.splitlines()[0].strip()


def private_names(sources):
    """Yields (name, path, aliased type or None) for each name private to a source."""
    out = subprocess.run(
        ["ctags", "--languages=C++", "--fields=+spn", "--fields-C++=+{properties}",
         "--output-format=json", "-o", "-", *sources],
        check=True, capture_output=True, text=True).stdout
    tags = [json.loads(line) for line in out.splitlines()]
    tags = [tag for tag in tags if tag.get("_type") == "tag"]
    texts = {}
    # Enumerations by their full name, to tell the scoped ones (their enumerators are reached
    # through them) from the others (their enumerators belong to the enclosing scope).
    enums = {(tag["path"], "::".join(filter(None, [tag.get("scope", ""), tag["name"]]))): tag
             for tag in tags if tag.get("kind") == "enum"}
    for tag in tags:
        if tag.get("kind") not in KINDS and tag.get("kind") != ALIAS:
            continue
        if tag["kind"] == "macro":
            # A macro defined in a source reaches every later file of its batch.
            yield tag["name"], tag["path"], None
            continue
        scope = [part for part in tag.get("scope", "").split("::") if part]
        if tag["name"] in TEST_MACROS or TEST_MACROS.intersection(scope):
            continue
        if tag["kind"] == ALIAS:
            # At namespace scope, named or not, an alias in a source is that file's own; those
            # in functions and classes are reached through them.
            if tag.get("scopeKind") in (None, "namespace"):
                named = [part for part in scope if not part.startswith("__anon")]
                yield "::".join(named + [tag["name"]]), tag["path"], aliased_type(tag, texts)
            continue
        if tag["kind"] == "enumerator":
            enum = enums.get((tag["path"], tag.get("scope", "")))
            if enum is None or "scopedenum" in enum.get("properties", "") or \
                    enum.get("scopeKind") not in (None, "namespace"):
                continue
            scope = scope[:-1]
        anonymous = any(part.startswith("__anon") for part in scope)
        at_namespace_scope = tag.get("scopeKind") in (None, "namespace", "enum")
        file_static = "static" in tag.get("properties", "") and at_namespace_scope
        constant = tag["kind"] == "variable" and at_namespace_scope and is_constant(tag)
        if not (anonymous or file_static or constant):
            continue
        # Functions and variables inside a private class are reached through the class: only
        # the class's own name is counted.
        if tag.get("scopeKind") in ("class", "struct", "union"):
            continue
        named = [part for part in scope if not part.startswith("__anon")]
        yield "::".join(named + [tag["name"]]), tag["path"], None


def main():
    stamp, sources = sys.argv[1], [s for s in sys.argv[2:] if s.endswith((".cpp", ".cc", ".c"))]
    places = collections.defaultdict(set)
    # What each name stands for: None for anything but an alias, else the aliased type.
    meanings = collections.defaultdict(set)
    for name, path, aliased in private_names(sources):
        places[name].add(path)
        meanings[name].add(aliased)
    # Files that alias one name to one type agree; anything else named in two files clashes.
    clashes = {name: sorted(paths) for name, paths in places.items()
               if len(paths) > 1 and (None in meanings[name] or len(meanings[name]) > 1)}
    if clashes:
        print("Sources of one library compile together in batches, so a private name must be unique "
              "in its library; these are defined in more than one file:", file=sys.stderr)
        for name, paths in sorted(clashes.items()):
            print(f"  {name}: {', '.join(paths)}", file=sys.stderr)
        return 1
    with open(stamp, "w") as f:
        f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
