/*
 * Hands control to teacher::run, which ends the process itself.
 */
#include "apps/teacher/run.hpp"

int main() { teacher::run(); }
