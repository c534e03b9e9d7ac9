/*
 * Starts the shell with generate_context as its factory; never returns.
 */
#include "entry.h"

int main() { varlo::app::run_main(varlo::context::generate_context); }
