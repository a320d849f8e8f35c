#pragma once
// All the small utilities at once: text, numbers, IPv4 address texts, GMT times.

#include "core/VUtilities_Address.h"
#include "core/VUtilities_Number.h"
#include "core/VUtilities_Text.h"
#include "core/VUtilities_Time.h"
