// nanobind_add.cpp: the same add, bound with nanobind.
#include <cstdint>
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(nanobind_add, m)
{
    m.def("add", [](std::uint64_t a, std::uint64_t b) { return a + b; }, nb::arg("a"), nb::arg("b"));
}
