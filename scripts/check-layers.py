#!/usr/bin/env python3
"""Checks that every include in src/ runs down the layers.

Each folder of src/ has a layer; a file may include headers of its own
folder and of folders in lower layers, never of a higher layer or of
another folder of its own layer. include/zem32.h is open to all.

    api                      zemStatistics, zemDebug
    compose  smtp  pop3      the protocols and composition
    engine  decode  shared   the state machine, MIME decoding, login pieces
    codec                    MD5/HMAC, base64, quoted-printable
    frame                    channel record, registry, texts, log
    platform                 sockets, files, time, threads, TLS

The channel record (frame/channel.h) holds parts declared by the subsystems
that own them, each in its folder's record.h: frame/channel.h may include a
record.h, and a record.h includes only the platform layer.
"""
import os
import re
import sys

LAYERS = [
    ["platform"],
    ["frame"],
    ["codec"],
    ["engine", "decode", "shared"],
    ["compose", "smtp", "pop3"],
    ["api"],
]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
PUBLIC = {"zem32.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def target_folder(src, folder, path):
    """The folder of src/ an include names, or None for the public header."""
    if path in PUBLIC:
        return None
    resolved = os.path.normpath(os.path.join(src, folder, path))
    if os.path.exists(resolved):
        return os.path.relpath(resolved, src).split(os.sep)[0]
    # include paths are relative to src/
    return path.split("/")[0] if "/" in path else folder


def self_test():
    """The check finds an arrow up and one between peers, and passes one down."""
    import tempfile
    cases = [
        ("engine", "a.cpp", '#include "pop3/x.h"', 1),
        ("smtp", "b.cpp", '#include "pop3/x.h"', 1),
        ("frame", "c.cpp", '#include "../engine/y.h"', 1),
        ("pop3", "d.cpp", '#include "engine/y.h"\n#include "zem32.h"\n#include "x.h"', 0),
        ("frame", "channel.h", '#include "pop3/record.h"', 0),
        ("frame", "text.h", '#include "pop3/record.h"', 1),
        ("pop3", "record.h", '#include "engine/y.h"', 1),
    ]
    failed = 0
    for folder, name, text, want in cases:
        with tempfile.TemporaryDirectory() as root:
            for f in ("engine", "pop3", "smtp", "frame"):
                os.makedirs(os.path.join(root, f))
            open(os.path.join(root, "engine", "y.h"), "w").close()
            open(os.path.join(root, "pop3", "x.h"), "w").close()
            if name != "record.h":
                open(os.path.join(root, "pop3", "record.h"), "w").close()
            with open(os.path.join(root, folder, name), "w") as f:
                f.write(text + "\n")
            got = len(check(root)[0])
            if got != want:
                print(f"self-test: {folder}/{name} gave {got} problems, not {want}")
                failed += 1
    print("self-test", "failed" if failed else "passed")
    return 1 if failed else 0


def check(src):
    """The includes against the layer order, one text per problem.""" if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    problems = []
    checked = 0
    for folder in sorted(os.listdir(src)):
        directory = os.path.join(src, folder)
        if not os.path.isdir(directory):
            continue
        if folder not in RANK:
            problems.append(f"src/{folder}/ has no layer: add it to LAYERS in {__file__} and to the README")
            continue
        for name in sorted(os.listdir(directory)):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(directory, name), encoding="utf-8") as f:
                text = f.read()
            for path in INCLUDE.findall(text):
                checked += 1
                to = target_folder(src, folder, path)
                if name == "record.h" and to != "platform":
                    problems.append(f"src/{folder}/record.h: includes \"{path}\"; a part of the record includes only the platform")
                    continue
                if to is None or to == folder:
                    continue
                if folder == "frame" and name == "channel.h" and os.path.basename(path) == "record.h":
                    continue   # the record holds the subsystems' parts
                if to not in RANK:
                    problems.append(f"src/{folder}/{name}: includes \"{path}\" of no known layer")
                elif RANK[to] >= RANK[folder]:
                    kind = "a peer" if RANK[to] == RANK[folder] else "a higher layer"
                    problems.append(f"src/{folder}/{name}: includes \"{path}\" of {kind} ({to})")
    return problems, checked


def main():
    if sys.argv[1:2] == ["--self-test"]:
        return self_test()
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    problems, checked = check(os.path.normpath(src))
    for p in problems:
        print(p)
    print(f"{checked} includes checked, {len(problems)} against the layer order")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
