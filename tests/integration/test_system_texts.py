"""System error texts on a Russian system. With LC_ALL=ru_RU.UTF-8 (under
Wine: code pages 866 and 1251, and Russian system messages) the relay's
"BIND_BUSY: " line and its log lines stay English, in UTF-8, one line each."""

import glob
import os
import re
import shutil
import subprocess
import time
import unittest

import zel
from zel import CONTROL_PORT, RELAY_PORT, SOCKS_PORT, start_relay

START_TIMEOUT = 60 if zel.WINE else 15
RUSSIAN = {"LC_ALL": "ru_RU.UTF-8"}
LOG_STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def setUpModule():
    zel.require_lab()


def listen_text(port):
    return re.escape(f"listen tcp4 127.0.0.1:{port}: bind: ")


class RussianSystem(zel.LabCase):
    squid = False

    def config_root(self):
        """The user's configuration directory the relay will use."""
        if zel.WINE:
            found = [f for f in glob.glob(os.path.join(
                self.lab.prefix.path, "drive_c", "users", "*", "AppData", "Roaming"))
                if "/Public/" not in f]
            self.assertEqual(len(found), 1, found)
            return found[0], {}
        root = os.path.join(self.lab.tmp, "config")
        return root, {"XDG_CONFIG_HOME": root}

    def take_port(self, port):
        sock = zel.ns_socket(self.lab.client_ns)
        sock.bind(("127.0.0.1", port))
        sock.listen(8)
        return sock.close

    def block_config_folder(self):
        """A file where the configuration folder belongs: the system's
        "already exists" error, a text that Wine has in Russian too."""
        root, env = self.config_root()
        os.makedirs(root, exist_ok=True)
        path = os.path.join(root, "ZEL Tunnel")
        shutil.rmtree(path, ignore_errors=True)  # made by an earlier relay
        with open(path, "w") as f:
            f.write("in the way\n")
        return lambda: os.remove(path), env

    def test_error_texts(self):
        cases = [
            ("relay port taken", 1, "BIND_BUSY: " + listen_text(RELAY_PORT)),
            ("control port taken", 0, LOG_STAMP + "Health check unavailable: "
             + listen_text(CONTROL_PORT)),
            ("SOCKS port taken", 0, LOG_STAMP + "SOCKS5 unavailable: " + listen_text(SOCKS_PORT)),
            ("configuration folder blocked", 0,
             LOG_STAMP + "Domain sync unavailable: create folder .*ZEL Tunnel: "),
        ]
        ports = {"relay port taken": RELAY_PORT, "control port taken": CONTROL_PORT,
                 "SOCKS port taken": SOCKS_PORT}
        for what, expected_status, head in cases:
            with self.subTest(what):
                env = dict(RUSSIAN)
                if what in ports:
                    undo = self.take_port(ports[what])
                else:
                    undo, config_env = self.block_config_folder()
                    env.update(config_env)
                try:
                    relay = start_relay(self.lab, env=env, stdin=subprocess.DEVNULL)
                    self.addCleanup(relay.kill)
                    status = relay.wait(START_TIMEOUT)
                    with open(relay.stderr_path, "rb") as f:
                        raw = f.read()
                finally:
                    undo()
                self.assertEqual(status, expected_status, raw)
                text = raw.decode("utf-8")  # strict: any other byte fails here
                self.assertRegex(text, f"^{head}[ -~]+\n$")
                # The system's description: printable ASCII (English, or the
                # numeric form where the system has no text), no final stop.
                description = text.rstrip("\n").rsplit(": ", 1)[1]
                self.assertFalse(description.endswith("."), description)
                time.sleep(0.2)


if __name__ == "__main__":
    unittest.main()
