"""Reads an SVG picture of `exlatent fit --plot` with an XML parser and prints
what the tests check as JSON: the page size and, per panel (a group with a
frame), its frame, tick marks, tick and axis labels, bars, points and marked
lines. Exits non-zero if the document does not parse."""

import json
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"


def number(element, name):
    return float(element.get(name))


def text_of(element):
    return "".join(element.itertext())


def panel_facts(group):
    frame = next(r for r in group.iter(SVG + "rect") if r.get("class") == "frame")
    facts = {
        "class": group.get("class"),
        "id": group.get("id"),
        "frame": [number(frame, a) for a in ("x", "y", "width", "height")],
        "x_ticks": [], "x_labels": [], "y_ticks": [], "y_labels": [],
        "title": "", "x_label": "", "y_label": "", "bars": [], "points": [], "thresholds": [], "notes": [],
    }
    for axis in ("x", "y"):
        for ticks in group.iter(SVG + "g"):
            if ticks.get("class") != axis + "-ticks":
                continue
            for line in ticks.iter(SVG + "line"):
                if line.get("class") == "tick":
                    facts[axis + "_ticks"].append(number(line, "x1" if axis == "x" else "y1"))
            for label in ticks.iter(SVG + "text"):
                facts[axis + "_labels"].append([text_of(label), number(label, "x" if axis == "x" else "y")])
    for text in group.iter(SVG + "text"):
        cls = text.get("class")
        if cls == "title":
            facts["title"] = text_of(text)
        elif cls == "x-label":
            facts["x_label"] = text_of(text)
        elif cls == "y-label":
            facts["y_label"] = text_of(text)
        elif cls == "threshold-label":
            facts["notes"].append(text_of(text))
    for bars in group.iter(SVG + "g"):
        if bars.get("class") == "bars":
            facts["bars"] = [[number(r, a) for a in ("x", "y", "width", "height")] for r in bars.iter(SVG + "rect")]
    for points in group.iter(SVG + "g"):
        if points.get("class") == "points":
            facts["points"] = [[c.get("fill"), number(c, "r")] for c in points.iter(SVG + "circle")]
    for line in group.iter(SVG + "line"):
        if line.get("class") == "threshold":
            facts["thresholds"].append(number(line, "x1"))
    return facts


def main():
    root = ET.parse(sys.argv[1]).getroot()
    out = {
        "width": number(root, "width"),
        "height": number(root, "height"),
        "panels": [],
        "legend": [],
        "texts": [text_of(t) for t in root.iter(SVG + "text")],
    }
    for group in root.iter(SVG + "g"):
        if any(r.get("class") == "frame" for r in group.findall(SVG + "rect")):
            out["panels"].append(panel_facts(group))
        if group.get("class") == "legend":
            out["legend"] = [text_of(t) for t in group.iter(SVG + "text")]
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
