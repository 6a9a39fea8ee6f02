#!/usr/bin/env python3
"""Every path the documents name must exist in the source tree.

Checks the spans in backticks of each Markdown file given (relative to the
source folder). A span that starts with a folder or file of the tree's top
("controls/pull/stream_pull.h", "media/rtsp_events.*", "tests/<folder>/",
"controls/avi/avi_{file,record}.h") must match a file or folder; a bare
source file name ("avi_file.h") must be the name of some file. "<...>" and
"*" match anything; each choice of "{a,b}" must match; a name without an
extension may name the program built from a source of that name. The
folders of the first code block (the Map's layer diagram) are checked too.
Prints every name that matches nothing, and fails when there is one.

usage: doc_paths_check.py <source folder> <doc.md>...
"""
import fnmatch
import glob
import os
import re
import sys

SOURCE_EXTS = ('.h', '.cpp', '.c', '.py', '.sh', '.cmake', '.md', '.supp')


def expand_braces(text):
    m = re.search(r'\{([^{}]*)\}', text)
    if not m:
        return [text]
    out = []
    for alt in m.group(1).split(','):
        out.extend(expand_braces(text[:m.start()] + alt + text[m.end():]))
    return out


def exists(root, pattern):
    """A file or folder matches; a name without an extension may also be a
    program's, made from the source of that name ("bench/playback_bench")."""
    if glob.glob(os.path.join(root, pattern)):
        return True
    last = pattern.rstrip('/').split('/')[-1]
    return '.' not in last and bool(glob.glob(os.path.join(root, pattern + '.*')))


def top_entries(root):
    return {e for e in os.listdir(root)
            if not e.startswith('build') and (not e.startswith('.') or e == '.ci')}


def all_names(root):
    names = set()
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not d.startswith('build') and d != '.git']
        names.update(filenames)
    return names


def candidates(doc_text):
    spans = re.findall(r'`([^`\n]+)`', doc_text)
    blocks = re.findall(r'```\n(.*?)```', doc_text, re.S)
    if blocks:
        spans += [m.group(1) for m in re.finditer(r'^(\S+/)\s', blocks[0], re.M)]
    return spans


def missing_in(root, doc, tops, names):
    bad = []
    for span in candidates(open(os.path.join(root, doc), encoding='utf-8').read()):
        span = span.strip()
        if ' ' in span or span.startswith('-'):
            continue
        path = span[2:] if span.startswith('./') else span
        pattern = re.sub(r'<[^<>]*>', '*', path)
        if '/' in path:
            if path.split('/')[0] not in tops:
                continue
            found = all(exists(root, p) for p in expand_braces(pattern))
        elif path.endswith(SOURCE_EXTS + ('.*',)) and not path.startswith('.'):
            found = all(any(fnmatch.fnmatch(n, p) for n in names) for p in expand_braces(pattern))
        else:
            continue
        if not found:
            bad.append(span)
    return bad


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    root = argv[1]
    tops, names = top_entries(root), all_names(root)
    failed = False
    for doc in argv[2:]:
        for span in sorted(set(missing_in(root, doc, tops, names))):
            print(f'{doc}: `{span}` names nothing in the tree')
            failed = True
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
