#!/usr/bin/python3
"""The independent side of the crypt built-ins' tests.

Reads requests, one a line, from the file given as argument and writes one
answer line each:
  digest HEX            -> md5 sha1 sha256 of the bytes (hashlib)
  pow DATA MOD EXP      -> pow(data, exp, mod) as big-endian hex of MOD's length
  open KEYHEX ENVHEX    -> the data of a Blowfish envelope and the padding
                           after it, opened with the engine's chained
                           Blowfish as tests/fixtures/crypt writes it out
"""
import hashlib
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
goldens = os.path.join(here, '..', 'fixtures', 'crypt', 'derive_goldens.py')
cipher = {}
exec(open(goldens).read().split('# Published vectors')[0], cipher)


def open_envelope(key, envelope):
    bf = cipher['Blowfish']()
    bf.set_key(key)
    bf.set_iv(envelope[:8])
    length = int.from_bytes(envelope[:4], 'little')
    out = b''
    for i in range(8, len(envelope), 8):
        l, r = bf.decrypt_block(int.from_bytes(envelope[i:i + 4], 'little'),
                                int.from_bytes(envelope[i + 4:i + 8], 'little'))
        out += l.to_bytes(4, 'little') + r.to_bytes(4, 'little')
    return out[:length].hex() + ' ' + out[length:].hex()


for line in open(sys.argv[1]):
    words = line.split()
    if words[0] == 'digest':
        data = bytes.fromhex(words[1] if len(words) > 1 else '')
        print(hashlib.md5(data).hexdigest(), hashlib.sha1(data).hexdigest(), hashlib.sha256(data).hexdigest())
    elif words[0] == 'pow':
        data, mod, exp = (int(w, 16) for w in words[1:4])
        size = (mod.bit_length() + 7) // 8
        print(pow(data, exp, mod).to_bytes(size, 'big').hex())
    elif words[0] == 'open':
        print(open_envelope(bytes.fromhex(words[1]), bytes.fromhex(words[2])))
