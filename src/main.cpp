/*
 * Starts the framework process with the arguments, then runs the app.
 */
#include "framework/app/process.h"
#include "src/lib/shell.h"

int main(int argc, char** argv) {
    velnor::fw::process_start(argc, argv);
    velnor::app::program_entry();
    return 0;
}
