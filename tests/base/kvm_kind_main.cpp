// Prints the host's KVM kind ("absent", "paravirtual" or "hardware"); scripts/test uses it
// to decide where the KVM tests run.
#include <cstdio>

#include "base/kvm_kind.hpp"

int main() {
    auto name = base::kvm_kind_name(base::detect_kvm_kind());
    std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
    return 0;
}
