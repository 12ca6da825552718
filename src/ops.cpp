// ops.cpp: add, made from its record by the shared call machinery
#include "ops.hpp"

namespace tarvex {

template class BinaryFunction<Add>;

} // namespace tarvex
