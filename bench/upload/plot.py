#!/usr/bin/env python3
"""Draws the upload benchmark's figures as an SVG bar chart: throughput and client CPU per
GiB of the engine, the minimal chunked client and curl -T, read from the table that
bench/upload/run.sh prints. Plain Python: no plotting package needed.
Usage: plot.py RUN_OUTPUT.txt OUT.svg"""
import argparse
import html
import re
import sys

CLIENTS = ["engine", "minimal chunked", "curl -T stream"]
COLOURS = ["#2f6fb5", "#8a9bb0", "#c9a227"]


def read_rows(text):
    rows = {}
    for line in text.splitlines():
        for client in CLIENTS:
            m = re.match(r"\s*" + re.escape(client) + r"\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+(\d+)\s*$", line)
            if m:
                rows[client] = {"seconds": float(m.group(1)), "mibs": float(m.group(2)),
                                "cpu_per_gib": float(m.group(3)), "service_cpu_per_gib": float(m.group(4))}
    missing = [c for c in CLIENTS if c not in rows]
    if missing:
        raise ValueError("no row for " + ", ".join(missing))
    header = re.search(r"upload of (\d+) MiB .*\((\d+) cores\)", text)
    return rows, (header.group(1), header.group(2)) if header else ("?", "?")


def panel(x0, title, unit, values, fmt):
    """One bar group: returns SVG elements for a panel 300 px wide starting at x0."""
    top, height, width = 60, 200, 300
    peak = max(values) * 1.15 or 1.0
    out = ['<text x="%d" y="40" font-size="15" font-weight="bold">%s</text>' % (x0, html.escape(title))]
    out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#444"/>' % (x0, top + height, x0 + width, top + height))
    bar = 70
    for i, v in enumerate(values):
        h = v / peak * height
        x = x0 + 20 + i * (bar + 25)
        out.append('<rect x="%d" y="%.1f" width="%d" height="%.1f" fill="%s"/>' % (x, top + height - h, bar, h, COLOURS[i]))
        out.append('<text x="%d" y="%.1f" font-size="13" text-anchor="middle">%s</text>'
                   % (x + bar // 2, top + height - h - 6, fmt % v))
        out.append('<text x="%d" y="%d" font-size="11" text-anchor="middle">%s</text>'
                   % (x + bar // 2, top + height + 18, html.escape(CLIENTS[i])))
    out.append('<text x="%d" y="%d" font-size="12" fill="#555">%s</text>' % (x0, top + height + 40, html.escape(unit)))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("Usage:")[0].strip())
    parser.add_argument("run_output", help="what bench/upload/run.sh printed")
    parser.add_argument("svg", help="the chart to write")
    args = parser.parse_args()
    try:
        text = open(args.run_output, encoding="utf-8").read()
    except OSError as e:
        parser.exit(1, "plot.py: cannot read %s: %s\n" % (args.run_output, e.strerror))
    try:
        rows, (mib, cores) = read_rows(text)
    except ValueError as e:
        parser.exit(1, "plot.py: %s: %s\n" % (args.run_output, e))
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="700" height="330" font-family="sans-serif">',
             '<rect width="700" height="330" fill="white"/>']
    parts += panel(30, "Throughput (higher is better)", "MiB/s, %s MiB to the file service on loopback, %s cores" % (mib, cores),
                   [rows[c]["mibs"] for c in CLIENTS], "%.1f")
    parts += panel(380, "Client CPU per GiB (lower is better)", "CPU seconds per GiB sent (the engine's digest apart)",
                   [rows[c]["cpu_per_gib"] for c in CLIENTS], "%.2f")
    parts.append("</svg>")
    try:
        with open(args.svg, "w", encoding="utf-8") as f:
            f.write("\n".join(parts) + "\n")
    except OSError as e:
        parser.exit(1, "plot.py: cannot write %s: %s\n" % (args.svg, e.strerror))
    return 0


if __name__ == "__main__":
    sys.exit(main())
