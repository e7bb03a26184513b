/*
 * Hands its arguments and exit status straight to the fake runner.
 */
#include "fake_runner.hpp"

int main(int argc, char** argv) { return tavrok::backend::testing_support::fake_runner_main(argc, argv); }
