# A window of a Tk program: a button, focused first, and an entry. Tk names only WM_DELETE_WINDOW
# among its window manager protocols (it answers no ping), and it asks for the clipboard at
# CurrentTime. It writes to standard output:
#   "ready <window id> <pid>"   once it is on the screen (the caller gives it the keyboard focus)
#   "entry <x> <y>"             the middle of the entry on the screen, where a click focuses it
#   "text <hex of the bytes>"   the entry's whole text, each time it changed
import os
import tkinter

root = tkinter.Tk()
root.title("Tk window")
root.geometry("+60+60")
text = tkinter.StringVar()
button = tkinter.Button(root, text="Send")
entry = tkinter.Entry(root, textvariable=text, width=40)
button.pack(padx=10, pady=10)
entry.pack(padx=10, pady=10)
text.trace_add("write", lambda *_: print("text " + text.get().encode().hex(), flush=True))


def shown(_event):
    if getattr(shown, "said", False):
        return
    shown.said = True
    root.update_idletasks()
    button.focus_force()
    print(f"ready {int(root.wm_frame(), 16)} {os.getpid()}", flush=True)
    x = entry.winfo_rootx() + entry.winfo_width() // 2
    y = entry.winfo_rooty() + entry.winfo_height() // 2
    print(f"entry {x} {y}", flush=True)


root.bind("<Map>", shown)
root.mainloop()
