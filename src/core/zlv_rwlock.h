// zlv_rwlock.h
#pragma once

#include "core/zlv_core.h"
