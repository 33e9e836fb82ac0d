// Files: the one file operation whose meaning differs between platforms. One source file per
// platform.
#pragma once

// Puts the file `from` in the place of `to` in one step, replacing a file already there, so a
// reader finds either the old file whole or the new one whole. 0 on success, -1 otherwise
// (`from` is then left where it was).
int fs_replace(const char *from, const char *to);
