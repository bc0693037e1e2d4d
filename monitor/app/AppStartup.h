// The desktop program: creates the forms in their order, runs the message loop, shuts down in order.
#pragma once

namespace tarnwick {
int RunDesktop(int argc, char **argv);
}
