// zlv_times.h
#pragma once

#include "core/zlv_core.h"
