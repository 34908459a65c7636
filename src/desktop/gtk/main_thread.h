// Hands work to the GTK main thread, the only one that may touch widgets and the web view.
#pragma once

#include <functional>

namespace norvan::desktop::gtk {

// Runs `fn` on the main loop's thread: at once when called there, else at the loop's next turn.
void RunOnMain(std::function<void()> fn);

}  // namespace norvan::desktop::gtk
