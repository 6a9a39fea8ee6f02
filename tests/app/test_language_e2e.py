"""End to end: the installer's language step. SetLanguage, beside the
program, writes the UI language into a fresh program folder's registry hive;
the program then starts in that language, and keeps it over a restart."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, os.path.dirname(__file__))
from automation import Program  # noqa: E402
from program_copy import ProgramCopy  # noqa: E402

EXE = os.environ.get("QELM2_EXE", "")
SETLANG = os.environ.get("QELM2_SETLANG", "")
LOGIN = "CLoginDlg"
ENGLISH = {"Username", "Password", "Login"}
CHINESE = {"用户名", "密码", "登录"}


class LanguageEndToEnd(unittest.TestCase):
    def setUp(self):
        self.copy = ProgramCopy(EXE)
        self.addCleanup(self.copy.cleanup)
        self.tool = self.copy.path("SetLanguage")
        shutil.copy2(SETLANG, self.tool)

    def set_language(self, *args):
        # As an installer runs it: the hive beside the tool, no data folder given.
        env = {k: v for k, v in os.environ.items() if k != "QELM2_DATA"}
        return subprocess.run([self.tool, *args], env=env, capture_output=True, text=True, timeout=60)

    def login_texts(self):
        """The texts of the login window's controls, read once it shows."""
        with Program(self.copy.exe, data_dir=self.copy.dir) as app:
            window = app.wait_for(lambda: (lambda w: w if w and w["visible"] else None)(app.window(LOGIN)),
                                  what="the login window")
            return {c["text"] for c in window["controls"] if c.get("text")}

    def assertSpeaks(self, texts, language, other):
        self.assertTrue(language <= texts, texts)
        self.assertFalse(other & texts, texts)

    def test_language_chosen_before_a_start_holds_over_restarts(self):
        self.assertSpeaks(self.login_texts(), CHINESE, ENGLISH)  # nothing chosen: Chinese
        done = self.set_language("English")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertSpeaks(self.login_texts(), ENGLISH, CHINESE)
        self.assertSpeaks(self.login_texts(), ENGLISH, CHINESE)  # a restart keeps it
        done = self.set_language("chinese")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertSpeaks(self.login_texts(), CHINESE, ENGLISH)

    def test_a_wrong_argument_changes_nothing(self):
        self.assertEqual(self.set_language("English").returncode, 0)
        with open(self.copy.path("Registry.xml"), "rb") as f:
            before = f.read()
        for args in ((), ("Klingon",), ("English", "Chinese")):
            done = self.set_language(*args)
            self.assertEqual(done.returncode, 2, args)
            self.assertIn("usage:", done.stderr)
        with open(self.copy.path("Registry.xml"), "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertSpeaks(self.login_texts(), ENGLISH, CHINESE)


if __name__ == "__main__":
    unittest.main()
