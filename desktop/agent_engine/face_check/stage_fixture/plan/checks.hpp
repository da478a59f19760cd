#pragma once
// Includes a stage below it, as it may, and one above it, which stage_order.py refuses.
#include "base/record.hpp"
#include "service/service.hpp"
