#pragma once
// The desktop program as a whole: its options, its signals, the window and
// the event loop. main() is nothing else; a test harness runs the same with
// a hook once the window has started up.

#include <functional>

namespace torva {

class MainWindow;

// The program's exit status. started (if given) is called once the
// window's start-up is done, before the event loop runs.
int runProgram(int argc, char** argv, const std::function<void(MainWindow&)>& started = {});

}  // namespace torva
