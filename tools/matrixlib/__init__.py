"""The platform matrix's driver, behind tools/matrix: the table
(platforms.toml) as typed records, one class for each way a row is built
and run, the checks of their own kinds, and the writers of the Makefile's
rules and of the documents' tables.

Its files, each using only those above it:
    commands      where things are, and how a command runs, is logged and
                  is accounted for (build/steps.tsv)
    table         the table's records, read and checked once
    interpreters  making the roots and the interpreters built from source
    ways          one class for each way a row is built and run
    suites        the flavours of the suite, and how deep a run goes
    documents     the tables of the README and docs/packaging.md
    checks        the checks of their own kinds, each served by a way
    bench         the benchmarks of a row
    makefile      build/matrix.mk: the rows' and checks' lists and rules
    cli           tools/matrix's steps
"""
