// The usage text, printed by the front end and by every command for an
// argument error.
#pragma once

void print_usage();
