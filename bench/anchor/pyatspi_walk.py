#!/usr/bin/python3
"""The anchor of the semantic tree benchmark: a pyatspi walk of one window reading what the
program's walk reads of every element (role, name, description, accessible id, states,
interfaces, screen extents, the attributes of text fields, and the text of editable text fields that are not
passwords), depth first through the child lists.

    pyatspi_walk.py PID TITLE

For every line "walk" on standard input it walks the window once and prints the elapsed
milliseconds and the number of elements; it ends at the end of its input.
"""
import sys
import time

import pyatspi


def frame_of(pid, title):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None or app.get_process_id() != pid:
            continue
        for frame in app:
            if frame is not None and frame.name == title:
                return frame
    return None


def read(element):
    role = element.getRole()
    element.name
    element.description
    element.accessibleId
    states = element.getState()
    interfaces = pyatspi.listInterfaces(element)
    if role in (pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_TEXT, pyatspi.ROLE_COMBO_BOX):
        element.getAttributes()
    if "Component" in interfaces:
        element.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    if ("EditableText" in interfaces and role != pyatspi.ROLE_PASSWORD_TEXT
            and states.contains(pyatspi.STATE_EDITABLE)):
        text = element.queryText()
        text.getText(0, -1)
    return states


def walk(frame):
    count = 0
    stack = [frame]
    while stack:
        element = stack.pop()
        count += 1
        states = read(element)
        if element.getRole() == pyatspi.ROLE_PASSWORD_TEXT:
            continue
        children = [element.getChildAtIndex(i) for i in range(element.childCount)]
        stack.extend(child for child in reversed(children) if child is not None)
    return count


def main():
    pid, title = int(sys.argv[1]), sys.argv[2]
    frame = frame_of(pid, title)
    if frame is None:
        print("no frame", flush=True)
        return
    for line in sys.stdin:
        if line.strip() != "walk":
            continue
        started = time.perf_counter()
        count = walk(frame)
        print(f"{(time.perf_counter() - started) * 1000:.3f} {count}", flush=True)


main()
