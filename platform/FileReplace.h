// Replacing a whole file: the one way the receiver rewrites a file it owns (the message
// queue, the settings, station exports, reports, waterfall snapshots).
//
// The bytes go to a new temporary file beside the target (same folder, so the rename is
// atomic), every byte written (short writes continued, interrupted calls retried), the
// file synced and closed, then renamed over the target and the folder synced. A reader,
// or the disk after a crash, sees the old file or the new one, whole, never a part.
//
// On any failure before the rename the temporary is removed and the target is untouched;
// the caller gets the errno of the step that failed. A folder that cannot be synced after
// the rename is not a failure: the new file is in place (some file systems refuse to sync
// a folder). The temporary is created as open(2) creates a file, so the new file gets
// Mode less the process's umask, whatever the old file's mode was; nothing is written
// through a link of the temporary's name.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tilo {

// Replaces Path by a file holding Bytes: 0, or the errno of the step that failed.
int ReplaceWholeFile(const std::string& Path, std::string_view Bytes, mode_t Mode = 0666);

}  // namespace tilo
