#!/usr/bin/env python3
"""Builds the Windows product's ZIP (the build's zel_package target, without
a certificate) and checks what it holds: one top folder named for the
product's version with zel-tunnel.exe (the build's own bytes), the
extension folder exactly as the build copied it (its third-party modules
included), the user text with the version, and SHA256SUMS that matches
every other file; nothing else, and in particular no Tunnel.ps1. Then it
packs again after touching every input and expects the same bytes, with
every entry at the commit's time.

usage: check_package.py CMAKE BUILD_DIR ZIP EXTENSION_DIR VERSION
"""

import hashlib
import os
import subprocess
import sys
import time
import zipfile

SIGNING = ("ZEL_SIGN_PKCS12", "ZEL_SIGN_PASSWORD_FILE", "ZEL_SIGN_TIMESTAMP_URL")


def digest(data):
    return hashlib.sha256(data).hexdigest()


def build_package(cmake, build_dir, zip_path):
    """Runs the package target; returns what it printed."""
    if os.path.exists(zip_path):
        os.remove(zip_path)
    env = {k: v for k, v in os.environ.items() if k not in SIGNING + ("SOURCE_DATE_EPOCH",)}
    done = subprocess.run([cmake, "--build", build_dir, "--target", "zel_package"],
                          env=env, capture_output=True, text=True)
    if done.returncode != 0 or not os.path.isfile(zip_path):
        sys.exit(f"the package target failed:\n{done.stdout}{done.stderr}")
    return done.stdout


def checksum_problems(archive, top, members):
    """SHA256SUMS lists every other file once, with its checksum."""
    problems = []
    listed = {}
    for line in archive.read(f"{top}/SHA256SUMS").decode("ascii").splitlines():
        checksum, sep, name = line.partition("  ")
        if not sep or len(checksum) != 64 or name in listed:
            problems.append(f"SHA256SUMS: bad line {line!r}")
            continue
        listed[name] = checksum
    files = {m[len(top) + 1:] for m in members} - {"SHA256SUMS"}
    for name in sorted(files ^ set(listed)):
        problems.append(f"SHA256SUMS and the archive disagree about {name}")
    for name in sorted(files & set(listed)):
        if digest(archive.read(f"{top}/{name}")) != listed[name]:
            problems.append(f"SHA256SUMS: wrong checksum for {name}")
    return problems


def main():
    cmake, build_dir, zip_path, ext_dir, version = sys.argv[1:6]
    said = build_package(cmake, build_dir, zip_path)
    if said.count("is not signed") != 1:
        sys.exit(f"an unsigned package must say so in one line:\n{said}")

    top = os.path.basename(zip_path)[: -len(".zip")]
    problems = []
    if top != f"zel-tunnel-{version}-windows":
        problems.append(f"archive {top} is not named for version {version}")
    expected = {
        f"{top}/zel-tunnel.exe": open(os.path.join(build_dir, "zel-tunnel.exe"), "rb").read(),
        f"{top}/README.txt": None,
        f"{top}/SHA256SUMS": None,
    }
    for folder, _, files in os.walk(ext_dir):
        for name in files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, ext_dir).replace(os.sep, "/")
            expected[f"{top}/extension/{rel}"] = open(path, "rb").read()

    with zipfile.ZipFile(zip_path) as archive:
        infos = archive.infolist()
        members = {i.filename: i for i in infos if not i.is_dir()}
        for name in sorted(set(members) - set(expected)):
            problems.append(f"unexpected member {name}")
        for name in sorted(set(expected) - set(members)):
            problems.append(f"missing {name}")
        for name, data in expected.items():
            if name in members and data is not None and digest(archive.read(name)) != digest(data):
                problems.append(f"{name} differs from the build's copy")
        if any(n.lower().endswith("tunnel.ps1") for n in members):
            problems.append("Tunnel.ps1 must not be in the archive")
        text = archive.read(f"{top}/README.txt").decode("utf-8")
        for needed in ("Tunnel.ps1", "Load unpacked", "browser-token.txt",
                       "certutil -hashfile", "Get-FileHash", f"ZEL Tunnel {version} для Windows",
                       f"ZEL Tunnel {version} for Windows"):
            if needed not in text:
                problems.append(f"README.txt does not mention {needed}")
        problems += checksum_problems(archive, top, members)

        names = [i.filename for i in infos]
        if names != sorted(names):
            problems.append("entries are not in byte order of their names")
        commit_time = int(subprocess.run(
            ["git", "-C", os.path.dirname(os.path.abspath(__file__)), "log", "-1", "--format=%ct"],
            check=True, capture_output=True, text=True).stdout)
        stamp = time.gmtime(commit_time)[:6]
        stamp = stamp[:5] + (stamp[5] // 2 * 2,)  # ZIP keeps even seconds
        for info in infos:
            if info.date_time != stamp:
                problems.append(f"{info.filename} is dated {info.date_time}, not the commit's {stamp}")
                break

    # Other times on every input change no byte of the archive. The inputs
    # get their own times back, so that the build is not misled.
    first = open(zip_path, "rb").read()
    inputs = [os.path.join(build_dir, "zel-tunnel.exe"),
              os.path.join(build_dir, "package-files", "README.txt")]
    inputs += [os.path.join(folder, name) for folder, _, files in os.walk(ext_dir) for name in files]
    saved = {path: os.stat(path) for path in inputs}
    try:
        for n, path in enumerate(inputs):
            os.utime(path, (saved[path].st_atime, saved[path].st_mtime + 3600 + n))
        build_package(cmake, build_dir, zip_path)
    finally:
        for path, st in saved.items():
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    if open(zip_path, "rb").read() != first:
        problems.append("a second run over the same files gave other bytes")

    if problems:
        sys.exit("\n".join(problems))
    print(f"{zip_path}: {len(members)} files, as expected")


if __name__ == "__main__":
    main()
