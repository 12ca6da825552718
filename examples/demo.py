"""A short tour of tarvex.add."""

import tarvex

print("add(2, 3)             ->", tarvex.add(2, 3))
print("add(a=2**64 - 1, b=1) ->", tarvex.add(a=2**64 - 1, b=1))
for call in ("tarvex.add(1)", "tarvex.add(1.5, 2)", "tarvex.add(-1, 0)"):
    try:
        eval(call)
    except Exception as error:
        print(f"{call[7:]:<21} -> {type(error).__name__}: {error}")
