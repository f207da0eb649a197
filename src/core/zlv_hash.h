// zlv_hash.h
#pragma once

#include "core/zlv_core.h"
