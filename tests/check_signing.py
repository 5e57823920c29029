#!/usr/bin/env python3
"""The package step with a certificate: a throwaway CA and a code-signing
certificate issued by it, made here with openssl, are handed to the package
command through the environment. Checks that
- the packed exe carries a signature that osslsigncode verifies against
  that CA, and not against another one;
- SHA256SUMS holds the signed exe's checksum, and the build's own exe is
  left unsigned;
- the password appears in nothing the package step prints;
- a certificate without its password file stops the package step;
- the signed exe, unpacked, still runs under Wine: relay mode in a lab
  prints its readiness line and ends when its standard input ends.

usage: check_signing.py PACKAGE_COMMAND... (without --out)
"""

import hashlib
import os
import secrets
import subprocess
import sys
import tempfile
import zipfile

EXTENSIONS = """basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
"""


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(name, cwd):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", f"/CN={name}", "-keyout", f"{name}.key", "-out", f"{name}.pem",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=cwd)
    return os.path.join(cwd, f"{name}.pem")


def make_signer(ca, password_file, cwd):
    """A PKCS#12 file with a code-signing certificate issued by `ca`."""
    with open(os.path.join(cwd, "signer.ext"), "w") as f:
        f.write(EXTENSIONS)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=ZEL Tunnel test signer",
            "-keyout", "signer.key", "-out", "signer.csr", cwd=cwd)
    openssl("x509", "-req", "-in", "signer.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-days", "2", "-extfile", "signer.ext", "-out", "signer.pem", cwd=cwd)
    openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem",
            "-certfile", f"{ca}.pem", "-out", "signer.p12",
            "-passout", f"file:{password_file}", cwd=cwd)
    return os.path.join(cwd, "signer.p12")


def package(command, out, **env):
    full = {k: v for k, v in os.environ.items() if not k.startswith("ZEL_SIGN_")}
    full.update(env)
    return subprocess.run([*command, "--out", out], env=full, capture_output=True, text=True)


def verify(exe, ca_file):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", ca_file, "-in", exe],
                          capture_output=True, text=True)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run_under_wine(exe):
    """Relay mode of the unpacked exe in a lab without Squid: its readiness
    line and exit status, standard input being empty."""
    os.environ["ZEL_BIN"] = exe
    import zel  # reads ZEL_BIN
    if os.geteuid() != 0:
        sys.exit("the lab needs root")
    with zel.Lab(squid=False) as lab:
        done = zel.run_binary(["--relay"], lab=lab, timeout=180)
    return done.status, done.stdout, done.stderr


def main():
    command = sys.argv[1:]
    version = command[command.index("--version") + 1]
    build_exe = command[command.index("--exe") + 1]
    top = f"zel-tunnel-{version}-windows"
    unsigned = sha256(build_exe)
    problems = []
    with tempfile.TemporaryDirectory(prefix="zel-signing-") as tmp:
        password = secrets.token_hex(16)
        password_file = os.path.join(tmp, "password.txt")
        with open(password_file, "w") as f:
            f.write(password + "\n")
        make_ca("ca", tmp)
        other_ca = make_ca("other-ca", tmp)
        p12 = make_signer("ca", password_file, tmp)
        out = os.path.join(tmp, "out", f"{top}.zip")

        refused = package(command, out, ZEL_SIGN_PKCS12=p12)
        if refused.returncode == 0 or os.path.exists(out):
            problems.append("a certificate without a password file did not stop the package step")

        done = package(command, out, ZEL_SIGN_PKCS12=p12, ZEL_SIGN_PASSWORD_FILE=password_file)
        said = done.stdout + done.stderr
        if done.returncode != 0:
            sys.exit(f"signed package step failed:\n{said}")
        if password in said:
            problems.append("the package step printed the password")
        if "signed with" not in said or "not signed" in said:
            problems.append(f"the package step did not say it signed:\n{said}")

        unpacked = os.path.join(tmp, "unpacked")
        with zipfile.ZipFile(out) as archive:
            archive.extractall(unpacked)
        exe = os.path.join(unpacked, top, "zel-tunnel.exe")
        with open(os.path.join(unpacked, top, "SHA256SUMS")) as f:
            sums = dict(reversed(line.rstrip("\n").split("  ", 1)) for line in f)
        if sums.get("zel-tunnel.exe") != sha256(exe):
            problems.append("SHA256SUMS does not hold the signed exe's checksum")
        if sha256(exe) == unsigned:
            problems.append("the packed exe is the build's unsigned exe")
        if sha256(build_exe) != unsigned:
            problems.append("signing changed the build's own exe")

        good = verify(exe, os.path.join(tmp, "ca.pem"))
        if good.returncode != 0:
            problems.append(f"osslsigncode verify against the signer's CA failed:\n"
                            f"{good.stdout}{good.stderr}")
        if verify(exe, other_ca).returncode == 0:
            problems.append("the signature verified against a CA that did not issue it")

        status, stdout, stderr = run_under_wine(exe)
        if (status, stdout) != (0, b"READY\n"):
            problems.append(f"the signed exe in relay mode: status {status}, "
                            f"stdout {stdout!r}, stderr {stderr[-2000:]!r}")
    if problems:
        sys.exit("\n".join(problems))
    print("signed, verified against its CA, and READY under Wine")


if __name__ == "__main__":
    main()
