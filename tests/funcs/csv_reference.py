"""Reads CSV texts separated by NUL bytes from the file named first and
prints one line per text: the rows Python's csv.reader reads with a comma
as delimiter, empty rows left out, rows joined by ";", fields by "," and
each field as the hexadecimal bytes of its Latin-1 form."""

import csv
import io
import sys


def main():
    with open(sys.argv[1], "rb") as source:
        texts = source.read().decode("latin-1").split("\0")
    for text in texts:
        rows = [row for row in csv.reader(io.StringIO(text, newline=""), delimiter=",") if row]
        print(";".join(",".join(field.encode("latin-1").hex() for field in row) for row in rows))


main()
