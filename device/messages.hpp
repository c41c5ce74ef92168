#pragma once
// Every text the module shows is built here, so the "Tamrix::" prefix, the
// printf rules and the line handling cannot drift between handlers.

#include <string>

namespace vozodud {

// printf-style formatting into a string.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes one diagnostic to standard output: the text, a line end, a flush.
void writeLine(const std::string& text);

// Writes the text as it stands (no line end added), then flushes.
void writeText(const std::string& text);

} // namespace vozodud
