#!/usr/bin/env python3
"""Fails when two sources of one library give the same private name to something.

The sources of a library compile in batches (a unity build): names in an anonymous namespace, or
declared static at namespace scope, are private to a source file only while that file compiles
alone. Two files of one library that both define `update::(anonymous)::system_error` build today
and fail (or, worse, pick the other file's helper) once a change of the file list puts them into
one batch. This check names every such pair, whatever the batches are.

Usage: check_private_names.py STAMP SOURCE...   (STAMP is written when no clash is found)
"""
import collections
import json
import subprocess
import sys

# Type aliases are left out: declaring one alias twice for the same type is allowed.
KINDS = {"function", "variable", "struct", "class", "union", "enum"}
# GoogleTest's test macros read as functions to ctags; what they define is named by their
# arguments, which GoogleTest keeps apart itself.
TEST_MACROS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P", "INSTANTIATE_TEST_SUITE_P",
               "TYPED_TEST_SUITE", "REGISTER_TYPED_TEST_SUITE_P", "INSTANTIATE_TYPED_TEST_SUITE_P"}


def private_names(sources):
    out = subprocess.run(
        ["ctags", "--languages=C++", "--fields=+sp", "--fields-C++=+{properties}",
         "--output-format=json", "-o", "-", *sources],
        check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag" or tag.get("kind") not in KINDS:
            continue
        scope = [part for part in tag.get("scope", "").split("::") if part]
        if tag["name"] in TEST_MACROS or TEST_MACROS.intersection(scope):
            continue
        anonymous = any(part.startswith("__anon") for part in scope)
        file_static = "static" in tag.get("properties", "") and tag.get("scopeKind") in (None, "namespace")
        if not (anonymous or file_static):
            continue
        # Functions and variables inside a private class are reached through the class: only
        # the class's own name is counted.
        if tag.get("scopeKind") in ("class", "struct", "union"):
            continue
        named = [part for part in scope if not part.startswith("__anon")]
        yield "::".join(named + [tag["name"]]), tag["path"]


def main():
    stamp, sources = sys.argv[1], [s for s in sys.argv[2:] if s.endswith((".cpp", ".cc", ".c"))]
    places = collections.defaultdict(set)
    for name, path in private_names(sources):
        places[name].add(path)
    clashes = {name: sorted(paths) for name, paths in places.items() if len(paths) > 1}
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
