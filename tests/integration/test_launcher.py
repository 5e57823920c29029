"""The launcher, run as a browser or a user would start it, against a fake
powershell.exe that reports the arguments it received."""
import os
import re
import shutil
import signal
import contextlib
import subprocess
import tempfile
import time
import unittest

import zel

FAKE_PS = os.environ.get("ZEL_FAKE_PS", "")
TOKEN = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9"
DASH_TOKEN = "-bcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9"  # 1 token in 64
FIXED = ["-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy", "Bypass", "-File"]
PREFIX = "Не удалось открыть клиент: "
CAPTION = "З.Е.Л. // TUNNEL"
SCRIPT_ERROR = "Ошибка сценария"


def wine_string(escaped):
    """A string as Wine's debug channels print it (L"..." contents)."""
    simple = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}
    return re.sub(r'\\([nrt"\\]|[0-9a-fA-F]{4})',
                  lambda m: simple.get(m.group(1)) or chr(int(m.group(1), 16)), escaped)


SHOTS = os.path.join(zel.BUILD_DIR, "launcher-screenshots")


@contextlib.contextmanager
def virtual_display():
    """An Xvfb server on a free display number; yields ":N"."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp"], pass_fds=(write,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    try:
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        yield ":" + number
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=10)


def x_tool(display, *args, timeout=30):
    done = subprocess.run(list(args), env=dict(os.environ, DISPLAY=display), timeout=timeout,
                          stdin=subprocess.DEVNULL, capture_output=True, check=True)
    return done.stdout


# Wine's relay trace of the error box: owner, text, "..." when Wine cut the
# text short, caption and type.
MESSAGE_BOX_CALL = re.compile(
    r'Call user32\.MessageBoxW\(([0-9a-f]+),[0-9a-f]+ L"((?:[^"\\]|\\.)*)"(\.\.\.)?,'
    r'[0-9a-f]+ L"((?:[^"\\]|\\.)*)",([0-9a-f]+)\)')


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
            # The relay trace (see box) is cut down to the error box's call.
            zel.run(["wine", "reg", "add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude",
                     "/t", "REG_SZ", "/d", "user32.MessageBoxW", "/f"],
                    env=dict(os.environ, **cls.prefix.env), stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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

    def launch(self, *args, preexec_fn=None, **fake):
        """Runs the copied binary; returns (status, stderr, arguments that
        PowerShell received or None when it was not started). Keyword
        arguments are added to its environment."""
        if os.path.exists(self.args_file):
            os.remove(self.args_file)
        env = dict(os.environ)
        env.update(self.env)
        env.update({k: str(v) for k, v in fake.items()})
        cmd = zel.binary_command(list(args), self.exe)
        # Output goes to files: Wine's background processes keep inherited
        # pipes open, so waiting for their end could hang.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as errf:
            proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=errf, start_new_session=True,
                                    preexec_fn=preexec_fn)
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
            (("zel-tunnel://join/" + TOKEN,), base + ["-InviteToken:" + TOKEN]),
            (("zel-tunnel://join/" + TOKEN + "/",), base + ["-InviteToken:" + TOKEN]),
            # A token that begins with "-" rides with its parameter name too.
            (("zel-tunnel://join/" + DASH_TOKEN,), base + ["-InviteToken:" + DASH_TOKEN]),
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

    def test_exact_command_line(self):
        if not zel.WINE:
            self.skipTest("a POSIX child receives an argument vector, not a command line")
        line_file = os.path.join(self.prefix.path, "drive_c", "ps-cmdline.txt")
        powershell = "C:\\windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"
        fixed = (powershell + " -NoProfile -NonInteractive -STA -ExecutionPolicy Bypass"
                 ' -File "C:\\Zel App\\Tunnel.ps1"')
        cases = [
            ((), fixed),
            (("zel-tunnel://start/",), fixed + " -BrowserLaunch"),
            (("zel-tunnel://join/" + TOKEN,), fixed + " -InviteToken:" + TOKEN),
            (("zel-tunnel://join/" + DASH_TOKEN + "/",), fixed + " -InviteToken:" + DASH_TOKEN),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                if os.path.exists(line_file):
                    os.remove(line_file)
                status, _, _ = self.launch(*args, FAKE_PS_CMDLINE="C:\\ps-cmdline.txt")
                self.assertEqual(status, 0)
                with open(line_file, "rb") as f:
                    self.assertEqual(f.read().decode(), expected)

    def box(self, **fake):
        """Runs a failing launch; returns (status, the error box's text).
        Under Wine the text is taken from the relay trace of MessageBoxW
        (without a display the box returns at once); the POSIX build writes
        it to standard error."""
        if not zel.WINE:
            status, err, _ = self.launch(**fake)
            return status, err
        env = dict(fake, WINEDEBUG="+relay")
        saved = {k: os.environ.pop(k) for k in ("DISPLAY", "WAYLAND_DISPLAY") if k in os.environ}
        try:
            status, err, _ = self.launch(**env)
        finally:
            os.environ.update(saved)
        calls = MESSAGE_BOX_CALL.findall(err.decode("utf-8", "replace"))
        self.assertEqual(len(calls), 1, "one MessageBoxW call in the relay trace")
        owner, text, cut, caption, box_type = calls[0]
        self.assertFalse(cut, "Wine's trace shows only the start of a long text")
        self.assertEqual((int(owner, 16), wine_string(caption), int(box_type, 16)),
                         (0, CAPTION, 0x10))
        return status, wine_string(text)

    def test_box_text_on_a_russian_system(self):
        # Windows PowerShell writes redirected output in the OEM code page;
        # output that is not UTF-8 is read in it (Wine takes its code pages
        # from LC_ALL: 866 for ru_RU, 437 for en_US).
        cp866 = SCRIPT_ERROR.encode("cp866")
        cases = [
            ("ru_RU.UTF-8", SCRIPT_ERROR.encode(), SCRIPT_ERROR),
            ("ru_RU.UTF-8", cp866, SCRIPT_ERROR),
            ("en_US.UTF-8", cp866, cp866.decode("cp437")),
        ]
        for locale, output, wine_text in cases:
            with self.subTest(locale=locale, output=output):
                status, text = self.box(LC_ALL=locale, FAKE_PS_EXIT=2,
                                        FAKE_PS_OUTPUT_HEX=("\r\n".encode() + output + b"\r\n").hex())
                self.assertEqual(status, 1)
                head = PREFIX + "exit status 2\n"
                if zel.WINE:
                    self.assertEqual(text, head + wine_text)
                else:  # the stand-in box passes the bytes on as they are
                    self.assertEqual(text, head.encode() + output)

    def test_box_on_screen(self):
        # The box on a (virtual) display of a Russian system, as Windows 10
        # draws it: with a visual theme (Wine's Light), at 100 % and 150 %
        # scaling. It opens with its caption, Enter presses its OK button,
        # and the launcher then ends with status 1. The screenshots are kept
        # in ZEL_BUILD_DIR/launcher-screenshots.
        if not zel.WINE:
            self.skipTest("the POSIX build writes the box's text to standard error")
        for tool in ("Xvfb", "xdotool", "import"):
            if not shutil.which(tool):
                raise RuntimeError(f"{tool} is missing (scripts/setup.sh installs it)")
        os.makedirs(SHOTS, exist_ok=True)
        theme = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\ThemeManager"
        settings = [(theme, "ThemeActive", "REG_SZ", "1"),
                    (theme, "DllName", "REG_SZ",
                     "C:\\windows\\resources\\themes\\light\\light.msstyles"),
                    (theme, "ColorName", "REG_SZ", "Blue"),
                    (theme, "SizeName", "REG_SZ", "NormalSize")]
        output = ("\r\n" + SCRIPT_ERROR + ": файл Tunnel.ps1 не найден\r\n").encode("cp866")
        # A prefix of its own, whose every program sees the display: Wine's
        # desktop process, once started without one, would keep the box
        # off the screen.
        with virtual_display() as display:
            prefix = zel.WinePrefix(f"launch-screen-{os.getpid()}", None)
            try:
                drive_c = os.path.join(prefix.path, "drive_c")
                exe = os.path.join(drive_c, "Zel App", os.path.basename(zel.BIN))
                ps_dir = os.path.join(drive_c, "windows", "system32", "WindowsPowerShell", "v1.0")
                os.makedirs(os.path.dirname(exe))
                os.makedirs(ps_dir, exist_ok=True)
                shutil.copy2(zel.BIN, exe)
                shutil.copy2(FAKE_PS, os.path.join(ps_dir, "powershell.exe"))
                env = dict(os.environ, **prefix.env, DISPLAY=display, LC_ALL="ru_RU.UTF-8")
                for dpi, shot in ((96, "error-box-ru.png"), (144, "error-box-ru-150.png")):
                    with self.subTest(dpi=dpi):
                        for key, name, kind, value in settings + [
                                ("HKCU\\Control Panel\\Desktop", "LogPixels", "REG_DWORD", str(dpi))]:
                            zel.run(["wine", "reg", "add", key, "/v", name, "/t", kind, "/d", value,
                                     "/f"], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        self.box_on_screen(display, exe, os.path.join(SHOTS, shot),
                                           dict(env, FAKE_PS_EXIT="2", FAKE_PS_OUTPUT_HEX=output.hex()))
            finally:
                prefix.close()

    def box_on_screen(self, display, exe, shot, env):
        proc = subprocess.Popen(zel.binary_command([], exe), env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            window = x_tool(display, "xdotool", "search", "--sync", "--onlyvisible",
                            "--name", "TUNNEL", timeout=120).split()[0].decode()
            caption = x_tool(display, "xdotool", "getwindowname", window)
            self.assertEqual(caption.decode().rstrip("\n"), CAPTION)
            time.sleep(1)  # mapped first, painted right after
            x_tool(display, "import", "-window", window, shot)
            self.assertIsNone(proc.poll(), "the launcher waits while its box is open")
            x_tool(display, "xdotool", "windowfocus", "--sync", window, "key", "Return")
            self.assertEqual(proc.wait(timeout=60), 1)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()

    def test_exit_status_unreadable(self):
        if zel.WINE:
            self.skipTest("Wine offers no way to make GetExitCodeProcess fail; "
                          "launchResult's unit test covers that path")
        # With SIGCHLD ignored the child is reaped by the kernel, so waiting
        # for its status fails after its output has been read.
        status, err, received = self.launch(
            FAKE_PS_EXIT=0, FAKE_PS_OUTPUT="said this\n",
            preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
        self.assertEqual(status, 1)
        self.assertIsNotNone(received)
        self.assertEqual(err.decode(), PREFIX + "wait: No child processes\nsaid this")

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
