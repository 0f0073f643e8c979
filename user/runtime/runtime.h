// Everything a program of the handheld can call on.
#pragma once

#include <runtime/calls.h>
#include <runtime/command_status.h>
#include <runtime/format.h>
#include <runtime/memory.h>
#include <runtime/string.h>
