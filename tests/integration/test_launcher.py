"""The launcher, run as a browser or a user would start it, against a fake
powershell.exe that reports the arguments it received."""
import os
import shutil
import subprocess
import tempfile
import unittest

import zel

FAKE_PS = os.environ.get("ZEL_FAKE_PS", "")
TOKEN = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9"
FIXED = ["-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy", "Bypass", "-File"]
PREFIX = "Не удалось открыть клиент: "


class Launcher(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-launch-")
        cls.prefix = None
        if zel.WINE:
            cls.prefix = zel.WinePrefix(f"launch-{os.getpid()}", None)
            drive_c = os.path.join(cls.prefix.path, "drive_c")
            cls.app_dir = os.path.join(drive_c, "Zel App")
            cls.script_path = "C:\\Zel App\\Tunnel.ps1"
            ps_dir = os.path.join(drive_c, "windows", "system32", "WindowsPowerShell", "v1.0")
            cls.args_file = os.path.join(drive_c, "ps-args.txt")
            cls.env = dict(cls.prefix.env, FAKE_PS_ARGS="C:\\ps-args.txt")
        else:
            cls.app_dir = os.path.join(cls.tmp, "Zel App")
            cls.script_path = os.path.join(cls.app_dir, "Tunnel.ps1")
            system_root = os.path.join(cls.tmp, "Windows")
            ps_dir = os.path.join(system_root, "System32", "WindowsPowerShell", "v1.0")
            cls.args_file = os.path.join(cls.tmp, "ps-args.txt")
            cls.env = {"SystemRoot": system_root, "FAKE_PS_ARGS": cls.args_file}
        os.makedirs(cls.app_dir, exist_ok=True)
        os.makedirs(ps_dir, exist_ok=True)
        cls.exe = os.path.join(cls.app_dir, os.path.basename(zel.BIN))
        shutil.copy2(zel.BIN, cls.exe)
        cls.powershell = os.path.join(ps_dir, "powershell.exe")
        shutil.copy2(FAKE_PS, cls.powershell)

    @classmethod
    def tearDownClass(cls):
        if cls.prefix:
            cls.prefix.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def launch(self, *args, **fake):
        """Runs the copied binary; returns (status, stderr, arguments that
        PowerShell received or None when it was not started)."""
        if os.path.exists(self.args_file):
            os.remove(self.args_file)
        env = dict(os.environ, **self.env, **{k: str(v) for k, v in fake.items()})
        cmd = zel.binary_command(list(args), self.exe)
        # Output goes to files: Wine's background processes keep inherited
        # pipes open, so waiting for their end could hang.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as errf:
            proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=errf, start_new_session=True)
            status = proc.wait(timeout=120)
            errf.seek(0)
            stderr = errf.read()
        received = None
        if os.path.exists(self.args_file):
            with open(self.args_file, "rb") as f:
                lines = f.read().decode().splitlines()
            received = [line[1:-1] for line in lines]
        return status, stderr, received

    def test_invocation_forms(self):
        base = FIXED + [self.script_path]
        started = [
            ((), base),
            (("zel-tunnel://start/",), base + ["-BrowserLaunch"]),
            (("zel-tunnel://join/" + TOKEN,), base + ["-InviteToken", TOKEN]),
            (("zel-tunnel://join/" + TOKEN + "/",), base + ["-InviteToken", TOKEN]),
        ]
        for args, expected in started:
            with self.subTest(args=args):
                status, err, received = self.launch(*args)
                self.assertEqual(status, 0)
                self.assertEqual(received, expected)
                self.assertEqual(err, b"")
        ignored = [
            ("zel-tunnel://start",), ("zel-tunnel://start/x",), ("ZEL-TUNNEL://START/",),
            ("zel-tunnel://join/" + TOKEN[:42],), ("zel-tunnel://join/" + TOKEN + "a",),
            ("zel-tunnel://join/" + TOKEN[:42] + "=",), ("zel-tunnel://join/" + TOKEN[:42] + ".",),
            ("zel-tunnel://join/" + TOKEN + "//",), ("zel-tunnel://join/" + TOKEN + "\n",),
            ("--relay", "x"), ("--RELAY",), ("zel-tunnel://start/", "zel-tunnel://start/"),
        ]
        for args in ignored:
            with self.subTest(args=args):
                status, err, received = self.launch(*args)
                self.assertEqual((status, received, err), (0, None, b""))

    def test_failed_script(self):
        # Output and error streams arrive as one stream in write order.
        status, err, received = self.launch(FAKE_PS_EXIT=2, FAKE_PS_OUTPUT=" \r\n oops",
                                            FAKE_PS_STDERR=" again\n\t ")
        self.assertEqual(status, 1)
        self.assertIsNotNone(received)
        if not zel.WINE:  # the Windows build shows it in a message box
            self.assertEqual(err.decode(), PREFIX + "exit status 2\noops again")
        status, err, _ = self.launch(FAKE_PS_EXIT=0, FAKE_PS_OUTPUT="lines\nmore\n")
        self.assertEqual((status, err), (0, b""))
        if zel.WINE:
            for code in (65535, 65536):
                with self.subTest(code=code):
                    status, _, received = self.launch(FAKE_PS_EXIT=code)
                    self.assertEqual(status, 1)
                    self.assertIsNotNone(received)

    def test_powershell_missing(self):
        hidden = self.powershell + ".away"
        os.rename(self.powershell, hidden)
        try:
            status, err, received = self.launch()
        finally:
            os.rename(hidden, self.powershell)
        self.assertEqual(status, 1)
        self.assertIsNone(received)
        if not zel.WINE:
            text = err.decode()
            self.assertTrue(text.startswith(PREFIX), text)
            self.assertTrue(text.endswith("\n"), text)
            self.assertIn("powershell.exe", text)


if __name__ == "__main__":
    unittest.main()
