#pragma once

#include "app/commandline.h"

class MDIForm1;

// What the frame's first activation does in place of Port/Open when the
// command line named ports or a script, or the port map file had lines that
// were skipped: one message about those lines, then each port named opens in
// its own window, in order, with the settings given and without Select Port
// or the configuration dialog. A port that does not open says why, as
// Port/Open does, and the others still open; when none opened (or none was
// named), Select Port shows as usual.
namespace Startup {

// False when the first activation has nothing to do but Port/Open.
bool needed(const CommandLine::Request &request);
// The frame's first activation: the port map is made beside the window, which
// paints and answers meanwhile, then run() when needed(), else Port/Open.
void begin(MDIForm1 *frame, const CommandLine::Request &request);
// Paths named are looked at beside the window too: one on a disk that does not
// answer within 2 s is refused as such. The settings are applied after the
// open, as Configure applies them.
void run(MDIForm1 *frame, const CommandLine::Request &request);

} // namespace Startup
