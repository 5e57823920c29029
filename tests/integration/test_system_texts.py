"""System error texts on a Russian system. With LC_ALL=ru_RU.UTF-8 (under
Wine: code pages 866 and 1251, Russian system messages) the relay's
"BIND_BUSY: " line and its log lines about busy ports stay English, in
UTF-8, on one line each."""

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


class RussianSystem(zel.LabCase):
    squid = False

    def holder(self, port):
        sock = zel.ns_socket(self.lab.client_ns)
        sock.bind(("127.0.0.1", port))
        sock.listen(8)
        self.addCleanup(sock.close)
        return sock

    def stderr_bytes(self, relay):
        with open(relay.stderr_path, "rb") as f:
            return f.read()

    def test_busy_port_texts(self):
        cases = [
            (RELAY_PORT, "", "BIND_BUSY: "),
            (CONTROL_PORT, LOG_STAMP, "Health check unavailable: "),
            (SOCKS_PORT, LOG_STAMP, "SOCKS5 unavailable: "),
        ]
        for port, stamp, head in cases:
            with self.subTest(port=port):
                sock = self.holder(port)
                relay = start_relay(self.lab, env=RUSSIAN, stdin=subprocess.DEVNULL)
                self.addCleanup(relay.kill)
                status = relay.wait(START_TIMEOUT)
                self.assertEqual(status, 1 if port == RELAY_PORT else 0)
                raw = self.stderr_bytes(relay)
                text = raw.decode("utf-8")  # strict: fails on any other byte
                self.assertRegex(text, f"^{stamp}{head}listen tcp4 127.0.0.1:{port}: bind: "
                                       r"[ -~]+\n$")
                description = text.rstrip("\n").rsplit(": ", 1)[1]
                self.assertFalse(description.endswith("."), description)
                sock.close()
                time.sleep(0.2)


if __name__ == "__main__":
    unittest.main()
