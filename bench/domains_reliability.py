#!/usr/bin/env python3
"""Reliability checks of the domain list file, run by hand as root:

  bench/domains_reliability.py crash [--rounds 200] BIN
  bench/domains_reliability.py concurrency [--clients 8] [--names 50] BIN
  bench/domains_reliability.py stall [--edits 100] [--dir DIR] [--slow-fsync MS] BIN

BIN is the relay binary; an .exe runs under Wine (in the lab's own prefix).

crash: a client edits the list without pause (add, remove and merge on a
pool of names, one request at a time) while the relay is killed with SIGKILL
at a random moment. After each kill the file must be one compact JSON object
of booleans equal to the state after some prefix of the edits sent, holding
at least every edit answered 200; then the relay is started again on the
same folder. Prints the counts of rounds, edits answered, edits in flight at
the kill and whether they landed, and leftover temporary files. An edit
answered with anything but 200 is a failure and ends the check.

concurrency: CLIENTS connections add NAMES distinct names each, all at once;
afterwards every name must be listed and stored. Prints the time taken.

stall: how long storing the domain list keeps the relay from serving anyone
else. A second connection asks "/health?extension-version=1" without pause
and records each round trip, first alone, then while one client makes EDITS
edits one after another. Prints the longest and the 99th-percentile round
trip in both phases and the edits' median time. The configuration folder
lies on a real disk (DIR, default /var/tmp), where the flush to stable
storage costs what it costs; for the exe it lies in the Wine prefix. With
--slow-fsync MS (Linux build only) bench/slow_fsync.c is preloaded into the
relay and every flush takes MS milliseconds longer, as on a slow disk.
"""

import argparse
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import struct
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from bench_binary import configure  # noqa: E402


def start(zel, lab, env):
    relay = zel.start_relay(lab, env=env)
    line = relay.readiness(60 if zel.WINE else 15)
    if line != b"READY\n":
        raise SystemExit(f"relay not ready: {line!r}; stderr: {relay.stderr_text()!r}")
    return relay


def apply(state, edit):
    action, names = edit["action"], edit["domains"]
    out = dict(state)
    for name in names:
        if action == "merge":
            out.setdefault(name, True)
        else:
            out[name] = action == "add"
    return out


def check_file(path, states, answered):
    """The index into `states` that the file matches, or an error text.
    states[i] is the state after the first i edits sent."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        raw = None
    if raw is None:
        return (0, None) if answered == 0 and not states[0] else (None, "file missing")
    try:
        data = json.loads(raw)
    except ValueError as e:
        return None, f"not JSON ({e}): {raw[:80]!r}"
    if not isinstance(data, dict) or not all(isinstance(v, bool) for v in data.values()):
        return None, f"not an object of booleans: {raw[:80]!r}"
    if raw != json.dumps(data, sort_keys=True, separators=(",", ":")).encode():
        return None, f"not in the compact sorted form: {raw[:80]!r}"
    for i in range(len(states) - 1, answered - 1, -1):
        if states[i] == data:
            return i, None
    return None, f"matches no state from edit {answered} on"


def crash(args):
    configure(args.binary)
    import zel
    from test_domains import Client, config_dir, config_env

    rng = random.Random(args.seed)
    pool = [f"n{i}.crash.test" for i in range(300)]
    stats = dict(rounds=0, answered=0, in_flight=0, landed=0, leftovers=0, failures=0)
    with zel.Lab(squid=False) as lab:
        env = config_env(lab)
        folder = config_dir(lab)
        path = os.path.join(folder, "domains.json")
        state = {}
        for round_no in range(args.rounds):
            relay = start(zel, lab, env)
            with open(os.path.join(folder, "browser-token.txt")) as f:
                token = f.read()
            states = [state]
            answered = [0]
            stop = threading.Event()
            client = Client(lab.client_ns, timeout=10)
            refused = []

            pick = random.Random(rng.random())

            def editor():
                try:
                    while not stop.is_set():
                        action = pick.choice(("add", "remove", "merge"))
                        count = pick.randint(1, 20) if action == "merge" else 1
                        edit = {"action": action, "domains": pick.sample(pool, count)}
                        states.append(apply(states[-1], edit))
                        r = client.request("POST", token=token, body=edit)
                        if r.status != 200:
                            refused.append(f"edit {len(states) - 1} answered {r.status}")
                            return
                        answered[0] = len(states) - 1
                except (OSError, EOFError, TimeoutError, IndexError, ValueError):
                    pass  # the relay was killed under the request

            thread = threading.Thread(target=editor)
            thread.start()
            time.sleep(rng.uniform(0.0, args.window))
            relay.proc.kill()
            relay.wait(15)
            stop.set()
            # Reset our side, so that no TIME_WAIT keeps the next relay
            # (under Wine) from binding the control port.
            client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()
            thread.join(15)
            relay.kill()

            index, error = check_file(path, states, answered[0])
            if refused and not error:
                error = refused[0]
            stats["rounds"] += 1
            stats["answered"] += answered[0]
            sent = len(states) - 1
            if sent > answered[0]:
                stats["in_flight"] += 1
                if index is not None and index > answered[0]:
                    stats["landed"] += 1
            if error:
                stats["failures"] += 1
                print(f"round {round_no}: {error}", flush=True)
                break
            state = states[index]
            for name in os.listdir(folder):
                if name.startswith(".tunnel-"):
                    stats["leftovers"] += 1
                    os.remove(os.path.join(folder, name))
            if round_no % 20 == 19:
                print(f"{round_no + 1} rounds: {stats}", flush=True)
    print("crash:", stats)
    return 1 if stats["failures"] else 0


def concurrency(args):
    configure(args.binary)
    import zel
    from test_domains import Client, config_dir, config_env

    with zel.Lab(squid=False) as lab:
        relay = start(zel, lab, config_env(lab))
        folder = config_dir(lab)
        with open(os.path.join(folder, "browser-token.txt")) as f:
            token = f.read()
        errors = []
        go = threading.Barrier(args.clients)

        def editor(n):
            try:
                with Client(lab.client_ns, timeout=60) as c:
                    go.wait()
                    for i in range(args.names):
                        r = c.request("POST", token=token,
                                      body={"action": "add", "domains": [f"c{n}-{i}.load.test"]})
                        if r.status != 200:
                            errors.append(f"client {n} edit {i}: {r.status}")
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(f"client {n}: {e!r}")

        threads = [threading.Thread(target=editor, args=(n,)) for n in range(args.clients)]
        began = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(600)
        took = time.monotonic() - began
        with Client(lab.client_ns) as c:
            listed = json.loads(c.request("GET", token=token).body)
        with open(os.path.join(folder, "domains.json")) as f:
            stored = json.load(f)
        relay.kill()
    want = {f"c{n}-{i}.load.test" for n in range(args.clients) for i in range(args.names)}
    missing_listed = want - set(listed)
    missing_stored = {n for n in want if stored.get(n) is not True}
    print(f"concurrency: {args.clients} clients x {args.names} adds in {took:.2f} s "
          f"({len(want) / took:.0f} edits/s); listed {len(want) - len(missing_listed)}/{len(want)}, "
          f"stored {len(want) - len(missing_stored)}/{len(want)}, errors {len(errors)}")
    for e in errors[:10]:
        print("  ", e)
    return 0 if not (errors or missing_listed or missing_stored) else 1


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else float("nan")


def stall(args):
    configure(args.binary)
    import zel
    from test_domains import Client, config_dir

    with zel.Lab(squid=False) as lab:
        folder_root = tempfile.mkdtemp(prefix="zel-stall-", dir=args.dir)
        try:
            env = {} if zel.WINE else {"XDG_CONFIG_HOME": folder_root}
            if args.slow_fsync:
                if zel.WINE:
                    raise SystemExit("--slow-fsync is for the Linux build")
                shim = os.path.join(folder_root, "slow_fsync.so")
                subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim,
                                os.path.join(ROOT, "bench", "slow_fsync.c"), "-ldl"], check=True)
                env.update(LD_PRELOAD=shim, SLOW_FSYNC_MS=str(args.slow_fsync))
            relay = start(zel, lab, env)
            folder = config_dir(lab) if zel.WINE else os.path.join(folder_root, "ZEL Tunnel")
            with open(os.path.join(folder, "browser-token.txt")) as f:
                token = f.read()
            phase = ["alone"]
            rtts = {"alone": [], "edits": []}
            stop = threading.Event()

            def pinger():
                with Client(lab.client_ns, timeout=30) as c:
                    while not stop.is_set():
                        began = time.monotonic()
                        c.request("GET", path="/health?extension-version=1")
                        rtts[phase[0]].append(time.monotonic() - began)

            thread = threading.Thread(target=pinger)
            thread.start()
            time.sleep(2.0)
            phase[0] = "edits"
            edit_times, failures = [], 0
            with Client(lab.client_ns, timeout=60) as c:
                for i in range(args.edits):
                    began = time.monotonic()
                    r = c.request("POST", token=token,
                                  body={"action": "add", "domains": [f"s{i}.stall.test"]})
                    edit_times.append(time.monotonic() - began)
                    failures += r.status != 200
            stop.set()
            thread.join(30)
            relay.kill()
        finally:
            shutil.rmtree(folder_root, ignore_errors=True)

    def ms(v):
        return f"{v * 1000:.1f} ms"

    slow = f", every flush {args.slow_fsync} ms slower" if args.slow_fsync else ""
    print(f"stall ({args.binary}, folder on {args.dir if not zel.WINE else 'the Wine prefix'}{slow}): "
          f"{args.edits} edits, median {ms(statistics.median(edit_times))}, failures {failures}")
    for name in ("alone", "edits"):
        v = rtts[name]
        print(f"  health round trips {name:5}: n={len(v)} max {ms(max(v))} p99 {ms(percentile(v, 0.99))} "
              f"median {ms(statistics.median(v))}, over 20 ms: {sum(1 for x in v if x > 0.02)}")
    return 1 if failures else 0


def main():
    if os.geteuid() != 0:
        raise SystemExit("run as root: the lab needs network namespaces")
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="check", required=True)
    c = sub.add_parser("crash")
    c.add_argument("--rounds", type=int, default=200)
    c.add_argument("--window", type=float, default=0.5, help="kill within this many seconds")
    c.add_argument("--seed", type=int, default=None)
    c.add_argument("binary")
    k = sub.add_parser("concurrency")
    k.add_argument("--clients", type=int, default=8)
    k.add_argument("--names", type=int, default=50)
    k.add_argument("binary")
    st = sub.add_parser("stall")
    st.add_argument("--edits", type=int, default=100)
    st.add_argument("--dir", default="/var/tmp", help="where the configuration folder is made")
    st.add_argument("--slow-fsync", type=int, default=0, metavar="MS")
    st.add_argument("binary")
    args = p.parse_args()
    sys.exit({"crash": crash, "concurrency": concurrency, "stall": stall}[args.check](args))


if __name__ == "__main__":
    main()
