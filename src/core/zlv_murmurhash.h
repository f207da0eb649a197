// zlv_murmurhash.h
#pragma once

#include "core/zlv_core.h"
