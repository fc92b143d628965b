"""A chat opened by the sysop with Alt-C, typed from both sides, seen on both
screens, and left with Esc."""
import time
import unittest

from test_sysop_hotkeys import SysopSession

SYSOP_COLOUR = b"\x1b[0;1;33m"
CALLER_COLOUR = b"\x1b[0;1;36m"


class Chat(unittest.TestCase):
    def setUp(self):
        self.s = SysopSession()
        self.door = self.s.door

    def tearDown(self):
        self.s.close()

    def caller_types(self, keys):
        for k in keys:
            self.door.type_remote(k)
            end = time.time() + 0.2
            while time.time() < end:
                self.door.pump(0.02)

    def test_both_sides_type_in_their_colours_until_esc(self):
        s, door = self.s, self.door
        door.type_remote("ac")
        door.wait_for(lambda: door.remote.at(15, 11, 2) == "AC", what="half an answer")
        s.press("Alt-C")
        door.wait_remote("The sysop breaks in for a chat")
        door.wait_local("The sysop breaks in for a chat")
        start = len(door.remote.raw)
        for k in "hi":
            s.press(k)
        s.press("\r")
        self.caller_types("yox")
        self.caller_types("\x08")  # the caller takes the x back
        for screen in (door.local, door.remote):
            rows = screen.text().split("\n")
            at = next(i for i, r in enumerate(rows) if "Type away" in r)
            self.assertEqual(rows[at + 2].rstrip(), "hi")
            self.assertEqual(rows[at + 3].rstrip(), "yo")
        self.caller_types("\x1b")  # a lone Esc from the caller ends the chat
        door.wait_for(lambda: b"Chat is over" in door.remote.raw, what="the chat's end")
        sent = bytes(door.remote.raw[start:])
        expected = (SYSOP_COLOUR + b"h" + SYSOP_COLOUR + b"i" + b"\r\n" + SYSOP_COLOUR + b"\r" +
                    CALLER_COLOUR + b"y" + CALLER_COLOUR + b"o" + CALLER_COLOUR + b"x" +
                    b"\x1b[1D " + CALLER_COLOUR + b"\x08")
        self.assertTrue(sent.startswith(expected), sent)
        # The Esc that ended the chat is not sent on.
        self.assertNotIn(CALLER_COLOUR + b"\x1b", sent)

        # The chat wrote over the form: the check draws it again on both
        # sides, the half answer in its field and the cursor after it, and the
        # caller's next keys land there whole.
        for screen in (door.local, door.remote):
            door.wait_for(lambda: screen.at(5, 11, 4) == "GRP " and screen.at(15, 11, 3) == "AC " and
                          screen.cursor() == (17, 11), what="the form drawn again")
            self.assertNotIn("Chat is over", screen.text())
        door.type_remote("me\r")
        door.wait_for(lambda: door.remote.at(15, 11, 5) == "ACME " and
                      door.remote.cursor() == (15, 12), what="the answer finished")
        self.assertEqual(door.local.at(15, 11, 5), "ACME ")

        # The chat is over, the door carries on: its hot keys still work.
        s.press("Alt-H")
        self.assertEqual(door.finish(), 0)

if __name__ == "__main__":
    unittest.main()
