#!/usr/bin/env python3
"""Checks that the libraries' includes follow their links.

A source of one library may include a header of its own library or of a
library it links, directly or through others; anything else would build only
because every folder sees the whole tree. The libraries, their sources and
their links come from the build (layers.txt, written by qelm2_write_layers).

usage: layering_check.py <build dir>/layers.txt <source dir>
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_layers(path):
    """{target: (sources, deps)} with $<LINK_ONLY:x> unwrapped."""
    layers = {}
    for line in open(path, encoding='utf-8'):
        line = line.strip()
        if not line:
            continue
        name, _dir, srcs, deps = line.split('|')
        deps = [re.sub(r'^\$<LINK_ONLY:(.*)>$', r'\1', d) for d in deps.split(',') if d]
        layers[name] = ([s for s in srcs.split(',') if s], deps)
    return layers


def owners(layers, root):
    """Header path (relative to the source dir) -> the library it belongs to:
    the library of its .cpp where it has one, else the library listing it."""
    owner, by_code = {}, {}
    for name, (srcs, _) in layers.items():
        for s in srcs:
            rel = os.path.relpath(s, root)
            owner.setdefault(rel, name)
            if rel.endswith('.cpp'):
                by_code[rel[:-4] + '.h'] = name
    owner.update(by_code)
    return owner


def closure(layers, name, seen=None):
    seen = set() if seen is None else seen
    for d in layers.get(name, ((), ()))[1]:
        if d not in seen:
            seen.add(d)
            closure(layers, d, seen)
    return seen


def violations(layers, root):
    owner = owners(layers, root)
    found = []
    for name, (srcs, _) in layers.items():
        reach = closure(layers, name) | {name}
        for s in srcs:
            text = open(s, encoding='utf-8', errors='replace').read()
            for inc in INCLUDE.findall(text):
                lib = owner.get(inc)
                if lib and lib not in reach:
                    found.append(f'{os.path.relpath(s, root)} ({name}) includes {inc} ({lib}), '
                                 f'which {name} does not link')
    return found


def main():
    layers = read_layers(sys.argv[1])
    found = violations(layers, sys.argv[2])
    for f in found:
        print(f)
    print(f'{len(layers)} libraries checked, {len(found)} includes against their links')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
