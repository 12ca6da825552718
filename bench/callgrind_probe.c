/* callgrind_probe.c: zero and dump callgrind's counters from Python; no-ops outside valgrind. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <valgrind/callgrind.h>

/* Three Python functions wrap valgrind's client requests, so a script can zero the counters, run
   the code it measures and dump the counts under a label. */
static PyObject *zero(PyObject *self, PyObject *unused)
{
    CALLGRIND_ZERO_STATS;
    Py_RETURN_NONE;
}

static PyObject *dump(PyObject *self, PyObject *label)
{
    const char *text = PyUnicode_AsUTF8(label);
    /* Null comes with an exception already set, as for a label that is not a str, so nothing is
       dumped. */
    if (text == NULL)
        return NULL;
    CALLGRIND_DUMP_STATS_AT(text);
    Py_RETURN_NONE;
}

static PyObject *running(PyObject *self, PyObject *unused)
{
    return PyBool_FromLong(RUNNING_ON_VALGRIND);
}

static PyMethodDef methods[] = {
    {"zero", zero, METH_NOARGS, NULL},
    {"dump", dump, METH_O, NULL},
    {"running", running, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyModuleDef definition = {PyModuleDef_HEAD_INIT, "callgrind_probe", NULL, 0, methods};

PyMODINIT_FUNC PyInit_callgrind_probe(void) { return PyModule_Create(&definition); }
