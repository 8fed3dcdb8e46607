// The test executables' precompiled headers: the common set and GoogleTest.
#pragma once
#include "precompiled.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
