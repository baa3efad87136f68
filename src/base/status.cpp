// Status is header-only; this unit keeps the library non-empty.
#include "base/status.hpp"
