#!/usr/bin/python3
"""Hostile input to the program in a real window: a 1 MiB paste into 编辑框1, bytes a request
line cannot carry, a "#" and control bytes in the address, and an address whose object is over
the fetch's 2048-byte limit. Each gives a defined result, and the window keeps answering.

Run as: /usr/bin/python3 hostile_test.py --tolvane BIN --cipher BIN CASE
It reuses the window tests' session (Xvfb, openbox, AT-SPI, xdotool, xclip) and their
recording loopback resolver."""

import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "gui"))
import gui_test as g  # noqa: E402
import tolvane_harness as h  # noqa: E402


def paste_into_input(session, text):
    # xclip keeps serving the text until the session ends (a paste asks more than once).
    holder = subprocess.Popen(["xclip", "-i", "-selection", "clipboard"], env=session.env,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, preexec_fn=h.die_with_parent)
    holder.stdin.write(text.encode())
    holder.stdin.close()
    session.procs.append(holder)
    h.wait_for(lambda: session.clipboard()[1] == text, 10, "the text on the clipboard")
    session.click_input()
    session.key("ctrl+a")
    session.key("ctrl+v")


def resolve_and_finish(session, want=h.LABEL_DONE):
    session.click_button()
    g.watch_label(session, want, 90)


def end_with_escape(session):
    h.check(session.app.poll() is None, "tolvane ended")
    session.key("Escape")
    h.check(session.wait_exit(10) == 0, "exit code after Esc")


def case_huge_paste(session, recorder):
    """1 MiB pasted into 编辑框1: the request address is far over the fetch's limits, so the
    program fetches nothing, says the address was refused and keeps the clipboard (the paste);
    the window keeps answering. The hidden browser is handed the whole address too and copes."""
    huge = "http://v.example/" + "a" * (1 << 20)
    paste_into_input(session, huge)
    # GTK's single-line entry keeps at most 65534 characters of a paste (its buffer's limit);
    # either way the address is far over what the fetch takes.
    counts = (len(huge), 65534)
    h.wait_for(lambda: session.control("编辑框1").queryText().characterCount in counts, 60,
               "the paste in 编辑框1")
    h.check(session.text_of("编辑框1").startswith("http://v.example/aaaa"), "the paste's start")
    resolve_and_finish(session, h.OUTCOME["refused"])
    h.check(recorder.program_requests() == [], "the program fetched %d times" %
            len(recorder.program_requests()))
    h.check(session.text_of("编辑框2") == "", "编辑框2 not empty")
    code, clip = session.clipboard()
    h.check(code == 0 and clip == huge, "clipboard %d bytes, not the paste" % len(clip))
    end_with_escape(session)


def case_odd_bytes(session, recorder):
    """Quotes, angle brackets, braces, a backslash, a space, a tab, a control byte, Chinese text
    and a fragment in the address: the fetch sends them percent-encoded, without the fragment,
    and the result is the address the resolver framed."""
    typed = "http://v.example/a\"b'c<d>{e}|f\\g^h`i x\tz\x01视频?q=1#frag\"<x>"
    paste_into_input(session, typed)
    h.wait_for(lambda: session.text_of("编辑框1").startswith("http://v.example/a"), 10,
               "the paste in 编辑框1")
    held = session.text_of("编辑框1")  # what the field kept of the paste is what is sent
    print("field holds %r" % held)
    resolve_and_finish(session)
    param = h.request_target(held.split("#", 1)[0])
    lines = [r[0] for r in recorder.program_requests()]
    h.check(lines == ["GET %s%s HTTP/1.0" % (h.RESOLVE_PATH, param)], "fetches %r" % lines)
    address = g.video_address(param)
    h.check(session.text_of("编辑框2") == address, "编辑框2 %r" % session.text_of("编辑框2"))
    code, clip = session.clipboard()
    h.check(code == 0 and clip == address, "clipboard %r" % clip)
    end_with_escape(session)


def case_long_object(session, recorder):
    """An address whose path is 3000 bytes: over the 2048-byte object limit, so the fetch
    refuses it without asking anyone."""
    paste_into_input(session, "http://v.example/" + "b" * 3000)
    h.wait_for(lambda: len(session.text_of("编辑框1")) == 3017, 10, "the paste in 编辑框1")
    resolve_and_finish(session, h.OUTCOME["refused"])
    h.check(recorder.program_requests() == [], "the program fetched")
    h.check(session.text_of("编辑框2") == "", "编辑框2 not empty")
    # The window answers at once after the command: a new countdown starts on the next click.
    session.click_button()
    h.wait_for(lambda: session.caption_of("透明标签1") == h.countdown(9), 30, "a second countdown")
    end_with_escape(session)


CASES = {
    "huge_paste": (case_huge_paste, True),
    "odd_bytes": (case_odd_bytes, True),
    "long_object": (case_long_object, True),
}

if __name__ == "__main__":
    g.entry(CASES)
