// pybind11_add.cpp: the same add, bound with pybind11.
#include <cstdint>
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(pybind11_add, m)
{
    m.def("add", [](std::uint64_t a, std::uint64_t b) { return a + b; }, py::arg("a"), py::arg("b"));
}
