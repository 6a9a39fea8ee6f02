"""End to end: the installer's language step. SetLanguage, beside the
program, writes the UI language into a fresh program folder's registry hive;
the program then starts in that language, and keeps it over a restart."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from e2e_case import PLAIN_SCREEN, E2ECase  # noqa: E402
import e2e_app as e2e  # noqa: E402

LOGIN = e2e.LOGIN
ENGLISH = {"Username", "Password", "Login"}
CHINESE = {"用户名", "密码", "登录"}


class LanguageEndToEnd(E2ECase):
    def setUp(self):
        self.private_copy()

    def login_texts(self):
        """The texts of the login window's controls, read once it shows."""
        with self.start(env=PLAIN_SCREEN) as app:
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
            done = self.set_language(*args, check=False)
            self.assertEqual(done.returncode, 2, args)
            self.assertIn("usage:", done.stderr)
        with open(self.copy.path("Registry.xml"), "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertSpeaks(self.login_texts(), ENGLISH, CHINESE)


if __name__ == "__main__":
    unittest.main()
