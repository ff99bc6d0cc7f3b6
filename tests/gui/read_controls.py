#!/usr/bin/python3
"""What a screen reader is told about the running window, through AT-SPI.

Finds the application by name on the accessibility bus, then checks the
role, name and description of each control and presses the button through
its action, as a screen reader user would.  Exit status 0 when all hold.
"""
import sys
import time

import pyatspi

EXPECTED = [
    ("text", "Remote proxy url", "host:port:user:password"),
    ("text", "Shadowsocks urls", "One ss:// URL per line"),
    ("push button", "Start proxy", ""),
    ("text", "Messages", "Newest line first"),
]


def find_application(name, timeout=20.0):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.name == name and app.childCount > 0:
                return app
        time.sleep(0.2)
    return None


def walk(node):
    yield node
    for child in node:
        if child is not None:
            yield from walk(child)


def window_names(app):
    return [w.name for w in app if w is not None]


# By role, not the role's name: at-spi2-core 2.56 calls a push button
# "button", 2.46 "push button".
ROLES = {pyatspi.ROLE_TEXT: "text", pyatspi.ROLE_PUSH_BUTTON: "push button"}


def controls(app):
    out = []
    for node in walk(app):
        role = ROLES.get(node.getRole())
        if role:
            out.append((role, node.name, node.description, node))
    return out


def main():
    app = find_application(sys.argv[1] if len(sys.argv) > 1 else "hollowgate")
    if app is None:
        print("FAIL: the application is not on the accessibility bus")
        return 1
    failures = []
    # Qt shows a plain top-level widget as a filler; its name is the title.
    titles = window_names(app)
    if "Hollowgate [proxy stopped]" not in titles:
        failures.append(f"window names {titles}")
    found = controls(app)
    seen = [(role, name, description) for role, name, description, _ in found]
    for want in EXPECTED:
        print(("ok   " if want in seen else "FAIL ") + " | ".join(want))
        if want not in seen:
            failures.append(f"no {want}; the reader finds {seen}")
    # Pressed through its action, the button starts the proxy.
    buttons = [node for role, name, _, node in found if role == "push button" and name == "Start proxy"]
    if buttons:
        action = buttons[0].queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        press = next((i for i, n in enumerate(names) if n in ("press", "Press", "click")), 0)
        action.doAction(press)
        until = time.monotonic() + 10
        while time.monotonic() < until:
            if "Hollowgate [proxy started]" in window_names(app):
                print("ok   the button's action started the proxy")
                break
            time.sleep(0.2)
        else:
            failures.append("the button's action did not start the proxy")
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
