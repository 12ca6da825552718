# cython: language_level=3, boundscheck=False, wraparound=False
"""The same add, compiled with Cython."""


def add(unsigned long long a, unsigned long long b):
    return a + b
