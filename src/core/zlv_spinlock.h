// zlv_spinlock.h
#pragma once

#include "core/zlv_core.h"
