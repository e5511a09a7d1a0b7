#!/usr/bin/env python3
"""An X client that holds a key combination, as another program on the desktop would.

    x_key_holder.py MODIFIERS KEYSYM

MODIFIERS is a "+"-joined list of control, shift, alt, super (or "none"); KEYSYM an X keysym
name such as "v" or "space". Grabs the key on the root window with the modifiers, once for every
state of Caps Lock and Num Lock, prints "held" and keeps the grab until it is ended (SIGTERM).
Prints "refused" and exits 1 when the server refuses a grab.
"""
import signal
import sys

from Xlib import X, XK, display, error


def modifier_bit(d, names):
    """The modifier mask holding one of the keysym names (Alt, Super, Num Lock)."""
    codes = {d.keysym_to_keycode(XK.string_to_keysym(n)) for n in names}
    for index, keycodes in enumerate(d.get_modifier_mapping()):
        if codes & set(keycodes):
            return 1 << index
    return 0


def main():
    mods_arg, keysym_name = sys.argv[1], sys.argv[2]
    d = display.Display()
    root = d.screen().root
    bits = {
        "control": X.ControlMask,
        "shift": X.ShiftMask,
        "alt": modifier_bit(d, ["Alt_L", "Alt_R", "Meta_L"]) or X.Mod1Mask,
        "super": modifier_bit(d, ["Super_L", "Super_R"]) or X.Mod4Mask,
    }
    mask = 0
    for name in mods_arg.split("+"):
        if name != "none":
            mask |= bits[name]
    num_lock = modifier_bit(d, ["Num_Lock"]) or X.Mod2Mask
    keycode = d.keysym_to_keycode(XK.string_to_keysym(keysym_name))
    catcher = error.CatchError(error.BadAccess)
    for extra in (0, X.LockMask, num_lock, X.LockMask | num_lock):
        root.grab_key(keycode, mask | extra, True, X.GrabModeAsync, X.GrabModeAsync, onerror=catcher)
    d.sync()
    if catcher.get_error():
        print("refused", flush=True)
        return 1
    print("held", flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
