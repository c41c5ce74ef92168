#pragma once
// LimeSuite writes its own messages ("Reference clock 30.72 MHz", "Filter
// calibrated. ...", its errors) to standard error unless a handler takes
// them. Routed into UHD's logger, under the component "LimeSuite", they obey
// UHD's log settings (UHD_LOG_LEVEL, UHD_LOG_CONSOLE_LEVEL, the log file)
// like every other line of a UHD application.

namespace vozodud {

// Installs the handler, once per process; later calls do nothing.
void routeLimeSuiteLogToUhd();

} // namespace vozodud
