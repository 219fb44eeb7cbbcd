// Writing standard output.  A write error throws a Failure about
// "standard output".
#pragma once

#include <string_view>

void write_output(std::string_view bytes);

// Writes out what is buffered; a command has succeeded only after this.
void finish_output();
