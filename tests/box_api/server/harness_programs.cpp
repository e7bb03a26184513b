// Built into each test program that links the daemon harness, with that program's own paths.

namespace tavrok::box_api::server::testing_support {

const char* daemon_program() { return TAVROK_DAEMON_TEST_PATH; }
const char* fake_runner_program() { return TAVROK_FAKE_RUNNER_PATH; }

}  // namespace tavrok::box_api::server::testing_support
