"""A window that keeps changing and plays a tone: the program to share in
the window-share test. Its sound player runs as its child, so the window's
process tree is what plays.

Usage: tone_window.py <title> <folder for the tone file>
"""
import math
import os
import random
import signal
import struct
import subprocess
import sys
import tkinter
import wave

title, folder = sys.argv[1], sys.argv[2]
tone = os.path.join(folder, "tone.wav")
with wave.open(tone, "wb") as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(48000)
    frames = bytearray()
    for i in range(48000 * 5):
        v = int(0.5 * 32767 * math.sin(2 * math.pi * 440 * i / 48000))
        frames += struct.pack("<hh", v, v)
    w.writeframes(bytes(frames))

player = None


def play():
    global player
    if player is None or player.poll() is not None:
        player = subprocess.Popen(["paplay", tone], stdin=subprocess.DEVNULL)
    root.after(200, play)


root = tkinter.Tk()
root.title(title)
canvas = tkinter.Canvas(root, width=800, height=600, highlightthickness=0, background="#202020")
canvas.pack()
rng = random.Random(1)


def draw():
    # Many small coloured blocks, new every frame: a picture that never repeats.
    canvas.delete("all")
    for _ in range(400):
        x, y = rng.randrange(0, 800, 20), rng.randrange(0, 600, 20)
        canvas.create_rectangle(x, y, x + 20, y + 20, width=0, fill="#%06x" % rng.randrange(1 << 24))
    root.after(33, draw)


def stop(*_):
    if player is not None:
        player.kill()
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
play()
draw()
root.mainloop()
