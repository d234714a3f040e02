#include "tamsu/session/deferred_sync.hpp"

namespace tamsu::session::sqlite {

DeferredSync::DeferredSync(Connection& conn) : conn_(conn), previous_(2) {
  auto st = conn_.prepare("PRAGMA synchronous;");
  if (st.step()) previous_ = static_cast<int>(st.integer(0));
  if (previous_ > 1) conn_.exec("PRAGMA synchronous=NORMAL;");
}

DeferredSync::~DeferredSync() {
  if (previous_ <= 1) return;
  try {
    conn_.exec(previous_ == 3 ? "PRAGMA synchronous=EXTRA;" : "PRAGMA synchronous=FULL;");
  } catch (const Error&) {
    // Only a closed or broken connection refuses a pragma; nothing to restore then.
  }
}

}  // namespace tamsu::session::sqlite
