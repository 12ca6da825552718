// boundary.hpp: the interpreter boundary, as the other subsystems use it
#pragma once

// The boundary's files, from the bottom up; each includes only those below it.
#include "boundary_api.hpp"
#include "boundary_text.hpp"
#include "boundary_ref.hpp"
#include "boundary_failure.hpp"
#include "boundary_errors.hpp"
#include "boundary_strings.hpp"
#include "boundary_failure_type.hpp"
#include "boundary_guard.hpp"
