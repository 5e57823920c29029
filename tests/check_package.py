#!/usr/bin/env python3
"""Builds the Windows product's ZIP with CPack and checks what it holds:
one top folder with zel-tunnel.exe (the build's own bytes), the extension
folder exactly as the build copied it (its third-party modules
included), and the user text; nothing else, and
in particular no Tunnel.ps1.

usage: check_package.py CPACK BUILD_DIR ZIP EXTENSION_DIR
"""

import hashlib
import json
import os
import subprocess
import sys
import zipfile


def digest(data):
    return hashlib.sha256(data).hexdigest()


def main():
    cpack, build_dir, zip_path, ext_dir = sys.argv[1:5]
    if os.path.exists(zip_path):
        os.remove(zip_path)
    subprocess.run([cpack, "-G", "ZIP", "--config",
                    os.path.join(build_dir, "CPackConfig.cmake")],
                   cwd=build_dir, check=True, stdout=subprocess.DEVNULL)
    if not os.path.isfile(zip_path):
        sys.exit(f"cpack made no {zip_path}")

    top = os.path.basename(zip_path)[: -len(".zip")]
    expected = {
        f"{top}/zel-tunnel.exe": open(os.path.join(build_dir, "zel-tunnel.exe"), "rb").read(),
        f"{top}/README.txt": None,
    }
    for folder, _, files in os.walk(ext_dir):
        for name in files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, ext_dir).replace(os.sep, "/")
            expected[f"{top}/extension/{rel}"] = open(path, "rb").read()

    problems = []
    with zipfile.ZipFile(zip_path) as archive:
        members = {i.filename: i for i in archive.infolist() if not i.is_dir()}
        for name in sorted(set(members) - set(expected)):
            problems.append(f"unexpected member {name}")
        for name in sorted(set(expected) - set(members)):
            problems.append(f"missing {name}")
        for name, data in expected.items():
            if name in members and data is not None and digest(archive.read(name)) != digest(data):
                problems.append(f"{name} differs from the build's copy")
        if any(n.lower().endswith("tunnel.ps1") for n in members):
            problems.append("Tunnel.ps1 must not be in the archive")
        manifest = json.loads(archive.read(f"{top}/extension/manifest.json"))
        if not top.startswith(f"zel-tunnel-{manifest['version']}-"):
            problems.append(f"archive {top} is not named for version {manifest['version']}")
        text = archive.read(f"{top}/README.txt").decode("utf-8")
        for needed in ("Tunnel.ps1", "Load unpacked", "browser-token.txt"):
            if needed not in text:
                problems.append(f"README.txt does not mention {needed}")
    if problems:
        sys.exit("\n".join(problems))
    print(f"{zip_path}: {len(members)} files, as expected")


if __name__ == "__main__":
    main()
