// Writes one log line from another shared object.
#include "vorn/linesink.h"

extern "C" __attribute__((visibility("default"))) void linesink_probe_write(const char* text) {
    vorn::log_line(text);
}
