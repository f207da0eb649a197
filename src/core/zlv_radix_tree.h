// zlv_radix_tree.h
#pragma once

#include "core/zlv_core.h"
