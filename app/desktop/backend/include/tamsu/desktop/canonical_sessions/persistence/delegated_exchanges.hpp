#pragma once
// Delegated exchanges: one request an identity of a session handed to
// another. The first recording of an id creates the row; later ones change
// only its status, response message and error. A bridged recording replaces
// the open unbridged ones of the same session, target and request message.

#include <optional>
#include <string_view>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::persistence::delegated_exchanges {

Result<CanonicalDelegatedExchange> create_delegated_exchange_in_db(session::sqlite::Connection& conn,
                                                                   CreateCanonicalDelegatedExchangeRequest request);
Result<std::optional<CanonicalDelegatedExchange>> select_delegated_exchange(session::sqlite::Connection& conn,
                                                                            std::string_view id);

}  // namespace tamsu::desktop::canonical_sessions::persistence::delegated_exchanges
