"""Reads JSON documents separated by NUL bytes from the file named first and
prints one line per document: the canonical form of the value Python's json
module reads, or "error" when it refuses the document. Texts are given as
the hexadecimal bytes of their Windows-1252 form ("?" for characters the
page lacks), numbers as "%.17g" of their double value, object keys sorted
by those bytes, so that the engine's reading compares line by line."""

import json
import sys


def canon(value):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, (int, float)):
        return "%.17g" % float(value)
    if isinstance(value, str):
        return "s:" + text_bytes(value)
    if isinstance(value, list):
        return "[" + ",".join(canon(item) for item in value) + "]"
    entries = sorted((text_bytes(key), canon(item)) for key, item in value.items())
    return "{" + ",".join(key + ":" + item for key, item in entries) + "}"


def text_bytes(text):
    return text.encode("cp1252", errors="replace").hex()


def main():
    sys.setrecursionlimit(20000)
    with open(sys.argv[1], "rb") as source:
        documents = source.read().split(b"\0")
    for document in documents:
        try:
            print(canon(json.loads(document)))
        except ValueError:
            print("error")


main()
