// What every program of the family does first, before Qt starts or a file is written.
#pragma once

namespace daskel::platform {

// Under a file-size limit (ulimit -f) a write past it would kill the program with SIGXFSZ
// in the middle of a file; ignored, the write fails with EFBIG and is told like any failed
// write.
void IgnoreFileSizeSignal();

// Without DISPLAY or WAYLAND_DISPLAY (a service, an ssh session) Qt would abort at start:
// the offscreen platform is chosen instead, unless QT_QPA_PLATFORM names one already.
// True when it was chosen here.
bool SelectOffscreenWithoutDisplay();

}  // namespace daskel::platform
