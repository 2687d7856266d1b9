#!/usr/bin/env python3
"""Reads HTML clipboard text (header and body, bytes) from standard input and
prints the offsets its header should hold, computed from the bytes alone:
StartHTML EndHTML StartFragment EndFragment, separated by blanks."""
import sys

data = sys.stdin.buffer.read()
body_start = data.index(b"<")  # the header holds no markup
start_marker = b"<!--StartFragment-->"
end_marker = b"<!--EndFragment-->"
start = data.index(start_marker, body_start) + len(start_marker)
end = data.index(end_marker, body_start)
print(body_start, len(data), start, end)
