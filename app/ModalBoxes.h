// Every modal box and question of the program passes here before it is shown: the
// receiver's own prompts (TQtPrompts) and the engine's Qt dialogs (TQtUserInterface).
// Under a display it is shown and waits for its answer. Without one nobody could answer
// it, and a box waiting for ever holds the whole start (the repair question comes before
// the feed, the decoder and the store): it is not shown, the button the box would take
// on Enter answers it, and its text and that answer go to standard error and to the
// system log.
//
// No display means the offscreen and minimal platforms (the program picks offscreen
// itself when no display variable is set) or no GUI application at all. One thread,
// the UI's.
#pragma once

#include <functional>
#include <string>

class QMessageBox;

namespace tilo {

// Whether a box shown now could be seen and answered.
bool BoxesCanBeSeen();

// What decides BoxesCanBeSeen: the platform, or a fixed answer (a program or test that
// drives the dialogs on the offscreen platform itself).
enum class TBoxDisplay { FromPlatform, Shown, NotShown };
// Sets the rule and returns the one it replaces.
TBoxDisplay SetBoxDisplay(TBoxDisplay Display);

// Where the lines of boxes answered without a display go besides standard error (the
// main window's system log); an empty one: standard error only. Returns the one it
// replaces.
using TBoxLog = std::function<void(const std::string& Line)>;
TBoxLog SetBoxLog(TBoxLog Log);

// Without a display: writes Caption (when not empty), the box's text on one line and,
// for a question, the answer given, to standard error ("tilo: " first) and to the box
// log, and answers true: the caller takes the answer it named and shows nothing. Under a
// display: false, nothing written.
bool AnsweredWithoutDisplay(const std::string& Caption, const std::string& Text, const std::string& Answer = {});

// A box whose text is taller than its screen (a repair's report names every table and
// page it could not copy) shows the text's head, and the whole of it in its scrolling
// details, so that its buttons stay on the screen; its default button is kept. Called
// once the box has its text and buttons.
void FitToScreen(QMessageBox& Box);

// Text on one line: each run of line breaks and the blanks after it become one blank.
std::string OneLine(const std::string& Text);

}  // namespace tilo
