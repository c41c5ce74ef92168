#pragma once
// LimeSuite's Streamer.h uses LIME_API without including what defines it.
#include <LimeSuiteConfig.h>
#include <Streamer.h>
