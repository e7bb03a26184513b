// Stands in for a recorded daemon that no longer answers: it waits for signals and nothing else.
// With TAVROK_STUB_IGNORE_TERM set it ignores SIGTERM, as a wedged daemon would.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

int main() {
    if (std::getenv("TAVROK_STUB_IGNORE_TERM") != nullptr) ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
}
