"""Callers in a browser: `gantry-board listen --web PORT` serves a terminal
page whose WebSocket reaches the board's telnet port. Headless Chromium (from
Debian, driven by chromedriver through python3-selenium) opens the page,
types the answers, sees the closing screen; the form it drew is compared
cell by cell (text, colours, bold) with the same form drawn by pyte for a
telnet caller, and a screenshot of it is kept."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

from callers import Listener, TelnetCaller, free_port
from harness import ANSWERS, BUILD, DISPLAY_PATH, FIELDS, FORM_ROWS, LAST_FIELD, SOURCE, Board, form_shown

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:  # scripts/test.sh installs python3-selenium
    webdriver = None

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
ARTIFACTS = os.path.join(BUILD, "e2e-artifacts")
PAGE_LOAD_SECONDS = 20
SCRIPT_SECONDS = 10

# The screen as the page's xterm.js holds it: per cell the character, the
# palette index of foreground and background (or -1 for the default) and
# bold.
READ_SCREEN = """
const buf = window.loresieve.term.buffer.active;
const rows = [];
for (let y = 0; y < 25; y++) {
  const line = buf.getLine(buf.viewportY + y);
  const cells = [];
  for (let x = 0; x < 80; x++) {
    const c = line.getCell(x);
    cells.push([c.getChars() || " ",
                c.isFgDefault() ? -1 : c.getFgColor(),
                c.isBgDefault() ? -1 : c.getBgColor(),
                c.isBold() ? 1 : 0]);
  }
  rows.push(cells);
}
return {rows: rows, x: buf.cursorX + 1, y: buf.cursorY + 1,
        open: window.loresieve.socket.readyState === WebSocket.OPEN,
        closed: window.loresieve.socket.readyState === WebSocket.CLOSED};
"""

PYTE_COLOURS = {"default": -1, "black": 0, "red": 1, "green": 2, "brown": 3, "blue": 4,
                "magenta": 5, "cyan": 6, "white": 7}


def pyte_cells(screen):
    """pyte's screen in the same form as READ_SCREEN's rows."""
    rows = []
    for y in range(25):
        line = screen.screen.buffer[y]
        rows.append([[line[x].data, PYTE_COLOURS.get(line[x].fg, line[x].fg),
                      PYTE_COLOURS.get(line[x].bg, line[x].bg), 1 if line[x].bold else 0]
                     for x in range(80)])
    return rows


def chromium_options(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1024,768", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root with it
    return options


def web_listener(board, charset="cp437"):
    """The board for one call, by telnet or from a browser."""
    return Listener(board, web=True, nodes=2, charset=charset, name="WEB GUEST", display_path=DISPLAY_PATH)


@unittest.skipIf(webdriver is None, "python3-selenium is not installed (scripts/test.sh installs it)")
class WebCallers(unittest.TestCase):
    def setUp(self):
        self.board = Board()
        self.profile = tempfile.mkdtemp(prefix="loresieve-chromium-")
        self.driver = None
        self.listener = None

    def tearDown(self):
        if self.driver:
            self.driver.quit()
        if self.listener:
            self.listener.close()
        shutil.rmtree(self.profile, ignore_errors=True)
        self.board.cleanup()

    def open_browser(self):
        if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
            self.skipTest("chromium and chromium-driver are not installed (scripts/test.sh installs them)")
        try:
            self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER),
                                           options=chromium_options(self.profile))
        except WebDriverException as e:
            self.skipTest("headless Chromium cannot run here: %s" % e.msg)
        self.driver.set_page_load_timeout(PAGE_LOAD_SECONDS)
        self.driver.set_script_timeout(SCRIPT_SECONDS)

    def screen(self):
        return self.driver.execute_script(READ_SCREEN)

    def text(self, s):
        return ["".join(cell[0] for cell in row) for row in s["rows"]]

    def wait_for(self, pred, timeout=15, what=""):
        end = time.time() + timeout
        while True:
            s = self.screen()
            if pred(s):
                return s
            if time.time() > end:
                raise AssertionError("timed out: %s\n%s" % (what, "\n".join(self.text(s))))
            time.sleep(0.05)

    def at(self, s, col, row, n):
        return self.text(s)[row - 1][col - 1:col - 1 + n]

    def type(self, keys):
        """Keys as a person types them into the page (Enter as the Enter key)."""
        area = self.driver.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea")
        area.send_keys(keys.replace("\r", Keys.ENTER))

    def reference_form(self):
        """The form a telnet caller on a CP437 terminal gets, through pyte."""
        listener = web_listener(self.board)
        caller = TelnetCaller(listener.port)
        caller.wait_for(lambda: form_shown(caller.screen), what="form (telnet)")
        caller.wait_for(lambda: caller.screen.cursor() == FIELDS[0], what="first field")
        cells = pyte_cells(caller.screen)
        caller.sock.close()
        listener.finish()
        return cells

    def test_a_browser_caller_takes_the_check(self):
        reference = self.reference_form()
        self.open_browser()
        self.listener = web_listener(self.board)
        self.driver.get(self.listener.url)
        s = self.wait_for(lambda s: self.at(s, 5, 11, 4) == "GRP " and (s["x"], s["y"]) == FIELDS[0],
                          what="the form in the browser")
        os.makedirs(ARTIFACTS, exist_ok=True)
        self.driver.save_screenshot(os.path.join(ARTIFACTS, "web_form.png"))
        self.assertIn("\u2554", "".join(self.text(s)), "box corners arrive as the glyphs they are")
        got, want = s["rows"][FORM_ROWS], reference[FORM_ROWS]
        for y, (g, w) in enumerate(zip(got, want)):
            self.assertEqual(g, w, "row %d differs from pyte's" % (y + FORM_ROWS.start + 1))
        for (col, row), text in zip(FIELDS, ANSWERS):
            self.wait_for(lambda s: (s["x"], s["y"]) == (col, row), what="cursor at %d,%d" % (col, row))
            self.type(text + "\r")
            self.wait_for(lambda s: self.at(s, col, row, len(text)) == text.upper(), what="echo")
        self.wait_for(lambda s: (s["x"], s["y"]) == LAST_FIELD, what="the last field")
        self.type("a browser\r")
        self.wait_for(lambda s: "Press A Key" in "\n".join(self.text(s)), what="the closing screen")
        self.type(" ")
        self.wait_for(lambda s: s["closed"], what="the board hanging up")
        out = self.listener.finish()
        self.assertIn("node 1: door ended with exit code 0", out)
        log = self.board.read("door", "ANSWERS.TXT")
        self.assertIn(b"A BROWSER", log)
        self.assertIn(ANSWERS[1].upper().encode(), log)

    def test_the_same_form_whatever_the_boards_character_set(self):
        # utf8: the board sends UTF-8 and the gateway passes it on; auto: the
        # door's probe is answered by the page behind the gateway's CP437.
        reference = self.reference_form()
        self.open_browser()
        for charset in ("utf8", "auto"):
            with self.subTest(charset):
                self.listener = web_listener(self.board, charset)
                self.driver.get(self.listener.url)
                s = self.wait_for(lambda s: (s["x"], s["y"]) == FIELDS[0], what="the form (%s)" % charset)
                self.assertEqual(s["rows"][FORM_ROWS], reference[FORM_ROWS])
                self.driver.get("about:blank")
                self.assertIn("node 1: door ended with exit code 99", self.listener.finish())

    def test_closing_the_tab_drops_the_carrier(self):
        self.open_browser()
        self.listener = web_listener(self.board)
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window("tab")
        self.driver.get(self.listener.url)
        self.wait_for(lambda s: (s["x"], s["y"]) == FIELDS[0], what="the form in the browser")
        self.type("half")
        self.wait_for(lambda s: self.at(s, 15, 11, 4) == "HALF", what="echo")
        self.driver.close()  # the tab goes, and its socket with it
        self.driver.switch_to.window(first)
        out = self.listener.finish()
        self.assertIn("node 1: door ended with exit code 99", out)
        self.assertFalse(os.path.exists(self.board.path("door", "ANSWERS.TXT")))


class DemoServesThePage(unittest.TestCase):
    """scripts/demo.sh --web PORT: the page and the files it loads, over HTTP."""

    def test_requests_that_are_no_page_get_nothing(self):
        board = Board()
        listener = web_listener(board)
        try:
            def ask(request):
                with socket.create_connection(("127.0.0.1", listener.web_port), timeout=10) as c:
                    c.sendall(request)
                    got = b""
                    while True:
                        try:
                            part = c.recv(65536)
                        except ConnectionResetError:  # closed on what we had not read
                            part = b""
                        if not part:
                            return got
                        got += part
            big = ask(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n"
                      + b"x" * 100000)
            self.assertNotIn(b"200 OK", big, "a body past the limit is refused")
            two = ask(b"GET /xterm.css HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n"
                      b"Connection: close\r\n\r\n")
            self.assertTrue(two.startswith(b"HTTP/1.1 200 OK"), two[:80])
            self.assertIn(b"HTTP/1.1 404 Not Found", two)
            self.assertIn(b"HTTP/1.1 405", ask(b"DELETE / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
        finally:
            listener.close()
            board.cleanup()

    def test_demo_web_serves_the_terminal_page(self):
        web, telnet = free_port(), free_port()
        demo = subprocess.Popen(["bash", os.path.join(SOURCE, "scripts", "demo.sh"), "--web", str(web),
                                 "--telnet", str(telnet)], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            line = demo.stdout.readline()
            self.assertIn(b"callers in a browser: http://localhost:%d/" % web, line)
            pages = {}
            for path in ("/", "/xterm.js", "/xterm.css"):
                with urllib.request.urlopen("http://127.0.0.1:%d%s" % (web, path), timeout=10) as r:
                    pages[path] = (r.status, r.headers["Content-Type"], r.read())
            self.assertEqual(pages["/"][0], 200)
            self.assertIn(b'<script src="xterm.js"></script>', pages["/"][2])
            self.assertTrue(pages["/xterm.js"][1].startswith("text/javascript"))
            self.assertIn(b"Terminal", pages["/xterm.js"][2])
            with self.assertRaises(urllib.error.HTTPError) as missing:
                urllib.request.urlopen("http://127.0.0.1:%d/../README.md" % web, timeout=10)
            self.assertEqual(missing.exception.code, 404)
        finally:
            os.killpg(demo.pid, signal.SIGTERM)
            demo.wait(timeout=10)
            demo.stdout.close()


if __name__ == "__main__":
    unittest.main()
