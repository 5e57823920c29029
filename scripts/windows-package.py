#!/usr/bin/env python3
"""Writes the Windows package, zel-tunnel-<version>-windows.zip: one top
folder with zel-tunnel.exe, the extension folder, README.txt and SHA256SUMS
(the SHA-256 of every other file, as `sha256sum -c` reads it).

Two runs over the same files give the same bytes: entries in byte order of
their names, every entry with the same time, SOURCE_DATE_EPOCH when it is
set, otherwise the time of the source tree's current commit, and fixed
attributes and compression.

Signing. When ZEL_SIGN_PKCS12 names a PKCS#12 file, the exe is signed with
osslsigncode before it is packed (the build's own exe stays unsigned);
ZEL_SIGN_PASSWORD_FILE must then name the file that holds its password, which
osslsigncode reads itself, so the password appears on no command line. With
ZEL_SIGN_TIMESTAMP_URL set, the signature is timestamped by that RFC 3161
server. A signature is not reproducible (it carries the signing time); the
exe under it is (see README.md).

usage: windows-package.py --version V --exe EXE --extension DIR
                          --readme README.txt --source SRC_DIR --out ZIP
"""

import argparse
import datetime
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

# ZIP times are DOS times: nothing before 1980 fits.
ZIP_EPOCH = 315532800  # 1980-01-01 00:00:00 UTC


def fail(message):
    sys.exit(f"windows-package: {message}")


def source_date_epoch(source_dir):
    """SOURCE_DATE_EPOCH, else the commit time of the source tree's HEAD."""
    given = os.environ.get("SOURCE_DATE_EPOCH", "")
    if given:
        if not given.isdigit():
            fail(f"SOURCE_DATE_EPOCH is not a number of seconds: {given!r}")
        return int(given)
    try:
        out = subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"],
                             check=True, capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError) as e:
        fail(f"no SOURCE_DATE_EPOCH and no commit time from git in {source_dir}: {e}")
    return int(out)


def sign(exe, workdir):
    """The exe to pack: a signed copy when a certificate is named, else the
    exe itself. Prints one line either way."""
    pkcs12 = os.environ.get("ZEL_SIGN_PKCS12", "")
    if not pkcs12:
        print("zel-tunnel.exe is not signed: ZEL_SIGN_PKCS12 names no certificate")
        return exe
    password_file = os.environ.get("ZEL_SIGN_PASSWORD_FILE", "")
    if not password_file:
        fail("ZEL_SIGN_PKCS12 is set but ZEL_SIGN_PASSWORD_FILE names no password file")
    for what, path in (("ZEL_SIGN_PKCS12", pkcs12), ("ZEL_SIGN_PASSWORD_FILE", password_file)):
        if not os.path.isfile(path):
            fail(f"{what}: no file {path}")
    tool = shutil.which("osslsigncode")
    if not tool:
        fail("osslsigncode is not installed (Debian package osslsigncode)")
    signed = os.path.join(workdir, "zel-tunnel.exe")
    cmd = [tool, "sign", "-pkcs12", pkcs12, "-readpass", password_file,
           "-h", "sha256", "-n", "ZEL Tunnel", "-in", exe, "-out", signed]
    timestamp_url = os.environ.get("ZEL_SIGN_TIMESTAMP_URL", "")
    if timestamp_url:
        cmd[-4:-4] = ["-ts", timestamp_url]
    result = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"osslsigncode failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    stamped = f", timestamped by {timestamp_url}" if timestamp_url else ", without a timestamp"
    print(f"zel-tunnel.exe signed with {pkcs12}{stamped}")
    return signed


def package_files(exe, extension_dir, readme):
    """{path inside the top folder: file on disk}."""
    files = {"zel-tunnel.exe": exe, "README.txt": readme}
    for folder, dirs, names in os.walk(extension_dir):
        dirs.sort()
        for name in names:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, extension_dir).replace(os.sep, "/")
            files[f"extension/{rel}"] = path
    return files


def sha256sums(contents):
    lines = [f"{hashlib.sha256(data).hexdigest()}  {name}\n"
             for name, data in sorted(contents.items())]
    return "".join(lines).encode("ascii")


def write_zip(out, top, contents, epoch):
    stamp = datetime.datetime.fromtimestamp(max(epoch, ZIP_EPOCH), datetime.timezone.utc)
    date_time = stamp.timetuple()[:6]
    tmp = out + ".tmp"
    with zipfile.ZipFile(tmp, "w") as archive:
        for name in sorted(contents):
            info = zipfile.ZipInfo(f"{top}/{name}", date_time=date_time)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the mode below means one thing
            info.external_attr = 0o100644 << 16
            archive.writestr(info, contents[name], compresslevel=9)
    os.replace(tmp, out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name in ("version", "exe", "extension", "readme", "source", "out"):
        parser.add_argument(f"--{name}", required=True)
    args = parser.parse_args()

    top = f"zel-tunnel-{args.version}-windows"
    if os.path.basename(args.out) != f"{top}.zip":
        fail(f"the package for version {args.version} is named {top}.zip, not {args.out}")
    epoch = source_date_epoch(args.source)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="zel-package-") as workdir:
        exe = sign(args.exe, workdir)
        contents = {}
        for name, path in package_files(exe, args.extension, args.readme).items():
            with open(path, "rb") as f:
                contents[name] = f.read()
        contents["SHA256SUMS"] = sha256sums(contents)
        write_zip(args.out, top, contents, epoch)
    with open(args.out, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    print(f"{digest}  {args.out}")


if __name__ == "__main__":
    main()
