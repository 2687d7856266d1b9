#!/usr/bin/env python3
# The expected values of the mathematical built-ins, computed independently
# by Python's math module: each argument "name:x[:y]" gives one line, the
# value's repr, or "undef" where the built-in gives none (a domain error or
# a result that is no finite number). pow and exp check nothing: their
# overflow is "inf" and their domain error "nan", as the C library gives.
import math
import sys


def natural_log(x):
    return math.log(x)


def c_log(x):
    # The C library's logarithm, which gives -inf for 0 and NaN below.
    return math.log(x) if x > 0 else -math.inf if x == 0 else math.nan


def log_to_base(x, base=10):
    # The base is truncated to 32 bits as the processor converts a double
    # (out of range: the lowest int), and is not checked.
    whole = int(base) if -2**31 <= base < 2**31 else -2**31
    value = math.log(x) / c_log(whole)
    if not math.isfinite(value):
        raise ValueError("no finite logarithm")
    return value


FUNCTIONS = {
    "sqrt": math.sqrt,
    "exp": math.exp,
    "ln": natural_log,
    "log": log_to_base,
    "pow": math.pow,
    "fmod": math.fmod,
    "sin": math.sin,
    "asin": math.asin,
    "cos": math.cos,
    "acos": math.acos,
    "tan": math.tan,
    "atan": math.atan,
}

UNCHECKED = {"pow", "exp"}

for row in sys.argv[1:]:
    name, *args = row.split(":")
    try:
        print(repr(FUNCTIONS[name](*[float(a) for a in args])))
    except OverflowError:
        print("inf" if name in UNCHECKED else "undef")
    except (ValueError, ZeroDivisionError):
        print("nan" if name in UNCHECKED else "undef")
