#include "detect/diag_cause.h"

#include <array>
#include <cstddef>

namespace
{

constexpr std::array<const char *, DIAG_CAUSES> k_names = {
        "none",
        "starting",
        "not-bound",
        "ap-role",
        "wan-link-down",
        "lan-link-down",
        "no-nameserver",
        "dns-timeout",
        "dns-error",
        "dns-non-public-answer",
        "traffic-stalled",
        "gateway-changed",
        "main-ap-not-found",
        "main-ap-unreachable",
        "main-ap-lost-long",
        "main-ap-silent",
        "main-ap-offline",
        "dns-public-answer",
        "main-ap-online",
};

} // namespace

const char *diag_cause_name(int cause)
{
	if (cause < 0 || cause >= DIAG_CAUSES)
		return "unknown";
	return k_names[static_cast<size_t>(cause)];
}
