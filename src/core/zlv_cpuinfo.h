// zlv_cpuinfo.h
#pragma once

#include "core/zlv_core.h"
