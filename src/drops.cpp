// Names of the drop reasons, as the management port shows them.
#include "qev/drops.h"

namespace {

constexpr const char* DROP_REASON_NAMES[] = {
#define QEV_DROP_REASON_NAME(reason) #reason,
    QEV_DROP_REASONS(QEV_DROP_REASON_NAME)
#undef QEV_DROP_REASON_NAME
};
static_assert(sizeof DROP_REASON_NAMES / sizeof DROP_REASON_NAMES[0] == DROP_REASON_COUNT);

}  // namespace

const char* drop_reason_name(drop_reason reason) {
    const auto i = static_cast<std::size_t>(reason);
    // Value 0 gives "short_datagram", DROP_REASON_COUNT itself "unknown"; both are string
    // literals, so callers never free them.
    return i < DROP_REASON_COUNT ? DROP_REASON_NAMES[i] : "unknown";
}
