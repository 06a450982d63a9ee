#!/usr/bin/env python3
"""Reads a marker file the export wrote, with python's own XML parser and independently of the
writer: prints one JSON object with the format, the frame rate, the sequence length and In/Out
in frames, and every marker (name, note, kind, first and last frame; in Premiere XML its colour
as red, green and blue).

FCPXML is held to the element structure its published DTD requires of what the export writes:
every <asset> holds one or more <media-rep> (with a src) and nothing but those and <metadata>.

    read_marker_file.py <file.xml | file.fcpxml>

Exits 1 with a message when the file does not have the element structure its format requires."""
import json
import sys
import urllib.parse
import xml.etree.ElementTree as ET
from fractions import Fraction


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def need(parent, path):
    found = parent.find(path)
    if found is None:
        fail(f"missing {path} under <{parent.tag}>")
    return found


def xmeml(root):
    if root.get("version") is None:
        fail("xmeml without a version")
    seq = need(root, "sequence")
    rate = need(seq, "rate")
    base = int(need(rate, "timebase").text)
    ntsc = need(rate, "ntsc").text
    if ntsc not in ("TRUE", "FALSE"):
        fail(f"ntsc is {ntsc!r}")
    clip = need(seq, "media/video/track/clipitem")
    need(clip, "file/name")
    if clip.find("file/pathurl") is not None:
        fail("the file names media")
    markers = []
    for m in seq.findall("marker"):
        start, end = int(need(m, "in").text), int(need(m, "out").text)
        read = {
            "name": need(m, "name").text or "",
            "note": need(m, "comment").text or "",
            "kind": "marker",
            "start": start,
            "end": start if end == -1 else end,
        }
        colour = m.find("pproColor")
        if colour is not None:
            # Premiere's packed colour: 0xAABBGGRR written as a decimal number.
            packed = int(colour.text)
            if not 0 <= packed <= 0xFFFFFFFF:
                fail(f"pproColor {packed} is not 32 bits")
            read["rgb"] = [packed & 0xFF, (packed >> 8) & 0xFF, (packed >> 16) & 0xFF]
        markers.append(read)
    return {
        "format": "premiere",
        "name": need(seq, "name").text,
        "timebase": base,
        "ntsc": ntsc == "TRUE",
        "duration": int(need(seq, "duration").text),
        "in": int(need(seq, "in").text),
        "out": int(need(seq, "out").text),
        "audio": clip.find("file/media/audio") is not None,
        "markers": markers,
    }


def seconds(text):
    if not text.endswith("s"):
        fail(f"time {text!r} without its s")
    return Fraction(text[:-1])


def fcpxml(root):
    if root.get("version") is None:
        fail("fcpxml without a version")
    fmt = need(root, "resources/format")
    frame = seconds(fmt.get("frameDuration"))
    asset = need(root, "resources/asset")
    if asset.get("src") is not None:
        fail("the asset has the src attribute of older versions")
    reps = asset.findall("media-rep")
    if not reps:
        fail("an <asset> without the <media-rep> the format requires")
    for child in asset:
        if child.tag not in ("media-rep", "metadata"):
            fail(f"unexpected <{child.tag}> in the asset")
    for rep in reps:
        if rep.get("kind", "original-media") not in ("original-media", "proxy-media"):
            fail(f"media-rep kind {rep.get('kind')!r}")
        src = rep.get("src")
        if not src:
            fail("a media-rep without its src")
        # The export knows no folder: the clip is offline until relinked.
        if "/" in src or ":" in src:
            fail(f"the media-rep names a place: {src!r}")
    clip = need(root, "library/event/project/sequence/spine/asset-clip")
    if clip.get("ref") != asset.get("id") or fmt.get("id") != asset.get("format"):
        fail("the references do not meet")
    markers = []
    for m in clip:
        if m.tag not in ("marker", "chapter-marker"):
            fail(f"unexpected <{m.tag}> in the clip")
        start = seconds(m.get("start")) / frame
        length = seconds(m.get("duration")) / frame
        if start.denominator != 1 or length.denominator != 1:
            fail("a marker off the frame grid")
        kind = "chapter" if m.tag == "chapter-marker" else ("todo" if m.get("completed") is not None else "marker")
        markers.append({
            "name": m.get("value"),
            "note": m.get("note") or "",
            "kind": kind,
            "start": int(start),
            "end": int(start + length),
        })
    return {
        "format": "fcpx",
        "name": asset.get("name"),
        "media": urllib.parse.unquote(reps[0].get("src")),
        "frame": [frame.numerator, frame.denominator],
        "duration": int(seconds(asset.get("duration")) / frame),
        "clip_start": int(seconds(clip.get("start")) / frame),
        "clip_duration": int(seconds(clip.get("duration")) / frame),
        "audio": asset.get("hasAudio") == "1",
        "markers": markers,
    }


def main():
    root = ET.parse(sys.argv[1]).getroot()
    if root.tag == "xmeml":
        out = xmeml(root)
    elif root.tag == "fcpxml":
        out = fcpxml(root)
    else:
        fail(f"root <{root.tag}>")
    print(json.dumps(out, ensure_ascii=False))


main()
