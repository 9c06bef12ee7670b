/*
 * Entry point that hands control to startup::run, which never returns.
 */
#include "program/run.h"

int main() { startup::run(); }
